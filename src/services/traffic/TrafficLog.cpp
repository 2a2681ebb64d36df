#include "services/traffic/TrafficLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/platform/Paths.hpp"

namespace orlinth {

namespace fs = std::filesystem;

fs::path defaultTrafficLogPath() {
    auto state = paths::stateHome();
    return state.empty() ? state : state / "orlinth" / "traffic.jsonl";
}

TrafficLogSettings TrafficLogSettings::load(const PreferenceValues& values) {
    TrafficLogSettings settings;
    settings.enabled = values.boolean("trafficLogEnabled").value_or(settings.enabled);
    settings.captureBodies = values.boolean("trafficCaptureBodies").value_or(settings.captureBodies);
    return settings;
}

void TrafficLogSettings::store(PreferenceTransaction& transaction) const {
    transaction.set("trafficLogEnabled", PreferenceValue::boolean(enabled))
        .set("trafficCaptureBodies", PreferenceValue::boolean(captureBodies));
}

fs::path rotatedTrafficLogPath(const fs::path& path) {
    return fs::path(path.string() + ".1");
}

namespace {

// The writer gathers records for up to this long after the first of a run,
// or until this many wait.
constexpr auto gatherTime = std::chrono::milliseconds(20);
constexpr std::size_t gatherLimit = 256;

std::optional<std::uint64_t> sequenceOf(std::string_view line) {
    auto json = JSON::parse(line, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    auto record = TrafficRecord::fromJSON(json);
    if (!record) return std::nullopt;
    return record->seq;
}

// Reads exactly `length` bytes at `offset`.
bool readAt(int fd, char* into, std::size_t length, off_t offset) {
    while (length > 0) {
        auto n = ::pread(fd, into, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// The sequence number of the last readable record of `path`; nothing when
// there is none. Scanned backwards from the end in blocks, each byte read
// once: a line is read (and parsed) only when it is within the line bound,
// so the lines before the last record are never parsed and a log without
// line feeds costs one pass.
std::optional<std::uint64_t> lastSequence(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::optional<std::uint64_t> found;
    constexpr off_t blockSize = 64 * 1024;
    std::string block(static_cast<std::size_t>(blockSize), '\0');
    std::string line;
    // The end of the line being looked for: the byte after it.
    off_t lineEnd = status.st_size;
    auto tryLine = [&](off_t begin) {
        const off_t length = lineEnd - begin;
        if (length <= 0 || static_cast<std::uint64_t>(length) > trafficLogLineLimit) return;
        line.resize(static_cast<std::size_t>(length));
        if (readAt(fd, line.data(), line.size(), begin)) found = sequenceOf(line);
    };
    for (off_t position = status.st_size; position > 0 && !found;) {
        const off_t length = std::min(blockSize, position);
        position -= length;
        if (!readAt(fd, block.data(), static_cast<std::size_t>(length), position)) break;
        for (off_t i = length; i > 0 && !found; --i) {
            if (block[static_cast<std::size_t>(i - 1)] != '\n') continue;
            tryLine(position + i);
            lineEnd = position + i - 1;
        }
        if (!found && position == 0) tryLine(0);
    }
    ::close(fd);
    return found;
}

// Takes each line of `path` as a record; corrupt, foreign and over-long lines
// are counted. Reads in blocks; an over-long line is passed over, never held.
void readFileInto(const fs::path& path, TrafficLogContents& contents) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return;
    }
    auto take = [&](std::string_view line) {
        if (line.empty()) return;
        auto json = JSON::parse(line, nullptr, false);
        if (json.is_discarded()) {
            ++contents.skippedLines;
            return;
        }
        auto record = TrafficRecord::fromJSON(json);
        if (!record) {
            ++contents.skippedLines;
            return;
        }
        contents.droppedRecords += record->droppedBefore;
        contents.records.push_back(std::move(record).value());
    };
    std::string line;
    bool overlong = false;
    std::string block(64 * 1024, '\0');
    for (;;) {
        auto n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view rest(block.data(), static_cast<std::size_t>(n));
        while (!rest.empty()) {
            auto newline = rest.find('\n');
            auto piece = rest.substr(0, newline);
            if (!overlong && line.size() + piece.size() > trafficLogLineLimit) {
                overlong = true;
                line.clear();
                line.shrink_to_fit();
            }
            if (!overlong) line.append(piece);
            if (newline == std::string_view::npos) break;
            rest.remove_prefix(newline + 1);
            if (overlong)
                ++contents.skippedLines;
            else
                take(line);
            line.clear();
            overlong = false;
        }
    }
    // The last line, without its line feed.
    if (overlong)
        ++contents.skippedLines;
    else
        take(line);
    ::close(fd);
}

}  // namespace

TrafficLog::TrafficLog(Options options, ErrorHandler onError)
    : options_(std::move(options)), onError_(std::move(onError)) {
    auto last = lastSequence(options_.path);
    if (!last) last = lastSequence(rotatedTrafficLogPath(options_.path));
    nextSequence_ = last.value_or(0) + 1;
    writer_ = std::thread([this] { run(); });
}

TrafficLog::~TrafficLog() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
    closeFile();
}

TrafficLogSettings TrafficLog::settings() const {
    return TrafficLogSettings{enabled_.load(), captureBodies_.load()};
}

void TrafficLog::setSettings(TrafficLogSettings settings) {
    enabled_ = settings.enabled;
    captureBodies_ = settings.captureBodies;
}

void TrafficLog::submit(TrafficRecord record) {
    const bool writing = enabled_.load(std::memory_order_relaxed);
    if (!writing && observerCount_.load(std::memory_order_relaxed) == 0) return;
    std::shared_lock observing(observersLock_);
    bool queued = false;
    bool wakeWriter = false;
    if (writing) {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        if (queue_.size() >= options_.queueCapacity) {
            ++droppedSinceWritten_;
            dropped_.fetch_add(1, std::memory_order_relaxed);
        } else {
            record.seq = nextSequence_++;
            record.droppedBefore = droppedSinceWritten_;
            droppedSinceWritten_ = 0;
            // Copied only when an observer needs it after the queue took it.
            if (observers_.empty())
                queue_.push_back(std::move(record));
            else
                queue_.push_back(record);
            ++submitted_;
            queued = true;
            // The writer sleeps until a queue gets its first record, then
            // gathers for a moment unless the batch is full.
            wakeWriter = queue_.size() == 1 || queue_.size() == gatherLimit;
        }
    }
    if (wakeWriter) wake_.notify_one();
    if (observers_.empty()) return;
    if (!queued) {
        record.seq = 0;
        record.droppedBefore = 0;
    }
    for (const auto& [key, observer] : observers_) observer(record);
}

std::uint64_t TrafficLog::addObserver(Observer observer) {
    std::unique_lock guard(observersLock_);
    const auto key = nextObserverKey_++;
    observers_.emplace_back(key, std::move(observer));
    observerCount_ = observers_.size();
    return key;
}

void TrafficLog::removeObserver(std::uint64_t key) {
    std::unique_lock guard(observersLock_);
    std::erase_if(observers_, [key](const auto& entry) { return entry.first == key; });
    observerCount_ = observers_.size();
}

void TrafficLog::flush() {
    std::unique_lock guard(lock_);
    const auto target = submitted_;
    if (completed_ >= target) return;
    flushTarget_ = std::max(flushTarget_, target);
    wake_.notify_all();
    drained_.wait(guard, [&] { return completed_ >= target; });
}

void TrafficLog::run() {
    std::deque<TrafficRecord> batch;
    for (;;) {
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty() && stopping_) return;
            // Records come in runs: one wake-up and one write per run rather
            // than per record (the event loops then do not wake this thread
            // for every request).
            wake_.wait_for(guard, gatherTime, [&] {
                return stopping_ || queue_.size() >= gatherLimit || flushTarget_ > completed_;
            });
            batch.swap(queue_);
        }
        // Serialised here, off the event loops.
        std::string lines;
        for (const auto& record : batch) {
            auto line = record.toJSONLine();
            if (line.size() >= trafficLogLineLimit) {
                // Longer than a reader takes: the record without its bodies.
                auto bare = record;
                bare.requestBody.reset();
                bare.responseBody.reset();
                line = bare.toJSONLine();
            }
            lines += line;
            lines += '\n';
        }
        writeLine(lines);
        const auto count = batch.size();
        batch.clear();
        {
            std::lock_guard guard(lock_);
            completed_ += count;
        }
        drained_.notify_all();
    }
}

std::string TrafficLog::lastError() const {
    std::lock_guard guard(lock_);
    return lastError_;
}

void TrafficLog::report(std::string message) {
    {
        std::lock_guard guard(lock_);
        if (message == lastError_) return;
        lastError_ = message;
    }
    if (!message.empty() && onError_) onError_(message);
}

namespace {

// A unique name next to `name` in the folder `folder` for a file moved aside.
bool moveAside(int folder, const std::string& name, std::string& asideName) {
    const auto stamp = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
    for (int n = 1; n <= 100; ++n) {
        asideName = name + ".aside-" + stamp + "-" + std::to_string(n);
        if (::renameat2(folder, name.c_str(), folder, asideName.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EINVAL) {
            // A file system without the no-replace rename: look first.
            struct stat existing {};
            if (::fstatat(folder, asideName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) continue;
            return ::renameat(folder, name.c_str(), folder, asideName.c_str()) == 0;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

bool TrafficLog::openFile() {
    // Without a user folder there is no log (never one relative to the
    // working directory).
    if (!options_.path.is_absolute()) return false;
    std::error_code error;
    const auto folderPath = options_.path.parent_path();
    const auto name = options_.path.filename().string();
    fs::create_directories(folderPath, error);
    int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        report("流量记录目录 " + folderPath.string() + " 无法打开：" + std::strerror(errno));
        return false;
    }
    struct stat folderStatus {};
    if (::fstat(folder, &folderStatus) != 0 || folderStatus.st_uid != ::geteuid()) {
        ::close(folder);
        report("流量记录目录 " + folderPath.string() + " 不属于当前用户，不写流量记录");
        return false;
    }
    ::fchmod(folder, 0700);
    // Never through a link, never into a file that is not the user's own:
    // whatever else holds the name is moved aside and a new file started.
    for (int attempt = 0; attempt < 4 && fd_ < 0; ++attempt) {
        int fd = ::openat(folder, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        int openError = errno;
        struct stat status {};
        if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
            status.st_nlink == 1) {
            fd_ = fd;
            break;
        }
        if (fd >= 0) {
            ::close(fd);
        } else if (openError != ELOOP) {
            report("流量记录文件 " + options_.path.string() + " 无法打开：" + std::strerror(openError));
            break;
        }
        std::string asideName;
        if (!moveAside(folder, name, asideName)) {
            report("流量记录文件 " + options_.path.string() + " 不是当前用户自己的文件，且无法移开：" +
                   std::strerror(errno));
            break;
        }
        report("流量记录文件 " + options_.path.string() + " 不是当前用户自己的文件，已移到 " +
               (folderPath / asideName).string() + "，改写新文件");
    }
    ::close(folder);
    if (fd_ < 0) return false;
    ::fchmod(fd_, 0600);
    struct stat status {};
    fileSize_ = ::fstat(fd_, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    // A last line left unfinished (a writer that died mid-line) is ended, so
    // the next record starts a line of its own.
    char last = '\n';
    if (fileSize_ > 0 && ::pread(fd_, &last, 1, static_cast<off_t>(fileSize_ - 1)) == 1 && last != '\n' &&
        ::write(fd_, "\n", 1) == 1)
        ++fileSize_;
    report({});
    return true;
}

void TrafficLog::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TrafficLog::writeLine(const std::string& lines) {
    // A log removed or replaced meanwhile (traffic clear) is started anew.
    if (fd_ >= 0) {
        struct stat onDisk {};
        struct stat open {};
        if (::lstat(options_.path.c_str(), &onDisk) != 0 || ::fstat(fd_, &open) != 0 ||
            onDisk.st_ino != open.st_ino || onDisk.st_dev != open.st_dev || open.st_nlink != 1)
            closeFile();
    }
    if (fd_ < 0 && !openFile()) {
        writeFailures_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (fileSize_ > 0 && fileSize_ + lines.size() > options_.rotationBytes) {
        closeFile();
        std::error_code error;
        fs::rename(options_.path, rotatedTrafficLogPath(options_.path), error);
        if (!openFile()) {
            writeFailures_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    std::size_t written = 0;
    while (written < lines.size()) {
        auto n = ::write(fd_, lines.data() + written, lines.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writeFailures_.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    fileSize_ += written;
}

TrafficLogContents readTrafficLog(const fs::path& path) {
    TrafficLogContents contents;
    readFileInto(rotatedTrafficLogPath(path), contents);
    readFileInto(path, contents);
    return contents;
}

bool clearTrafficLog(const fs::path& path, std::string& error) {
    for (const auto& file : {rotatedTrafficLogPath(path), path}) {
        std::error_code code;
        fs::remove(file, code);
        if (code) {
            error = file.string() + "：" + code.message();
            return false;
        }
    }
    return true;
}

}  // namespace orlinth

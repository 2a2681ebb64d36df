#include "services/traffic/TrafficLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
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

// The sequence number of the last readable record of `path`; nothing when
// there is none. Read backwards from the end, so a long last line (captured
// bodies) is read whole and the lines before it are never parsed.
std::optional<std::uint64_t> lastSequence(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    file.seekg(0, std::ios::end);
    std::streamoff position = file.tellg();
    auto sequenceOf = [](std::string_view line) -> std::optional<std::uint64_t> {
        auto json = JSON::parse(line, nullptr, false);
        if (json.is_discarded()) return std::nullopt;
        auto record = TrafficRecord::fromJSON(json);
        if (!record) return std::nullopt;
        return record->seq;
    };
    // `pending` holds the bytes from `position` up to the first line already
    // tried; its first line may still be missing its beginning.
    std::string pending;
    constexpr std::streamoff chunkSize = 64 * 1024;
    while (position > 0) {
        const auto chunk = std::min(chunkSize, position);
        position -= chunk;
        std::string bytes(static_cast<std::size_t>(chunk), '\0');
        file.seekg(position);
        if (!file.read(bytes.data(), chunk)) return std::nullopt;
        pending.insert(0, bytes);
        for (auto newline = pending.rfind('\n'); newline != std::string::npos;
             newline = pending.rfind('\n')) {
            auto line = std::string_view(pending).substr(newline + 1);
            if (!line.empty())
                if (auto sequence = sequenceOf(line)) return sequence;
            pending.resize(newline);
        }
    }
    if (!pending.empty()) return sequenceOf(pending);
    return std::nullopt;
}

void readFileInto(const fs::path& path, TrafficLogContents& contents) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return;
    std::ifstream file(path, std::ios::binary);
    if (!file) return;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty()) continue;
        auto json = JSON::parse(line, nullptr, false);
        if (json.is_discarded()) {
            ++contents.skippedLines;
            continue;
        }
        auto record = TrafficRecord::fromJSON(json);
        if (!record) {
            ++contents.skippedLines;
            continue;
        }
        contents.droppedRecords += record->droppedBefore;
        contents.records.push_back(std::move(record).value());
    }
}

}  // namespace

TrafficLog::TrafficLog(Options options) : options_(std::move(options)) {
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
        }
    }
    if (queued) wake_.notify_one();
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
    drained_.wait(guard, [&] { return completed_ >= target; });
}

void TrafficLog::run() {
    std::deque<TrafficRecord> batch;
    for (;;) {
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty() && stopping_) return;
            batch.swap(queue_);
        }
        // Serialised here, off the event loops.
        std::string lines;
        for (const auto& record : batch) {
            lines += record.toJSON().dump(-1, ' ', false, JSON::error_handler_t::replace);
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

bool TrafficLog::openFile() {
    // Without a user folder there is no log (never one relative to the
    // working directory).
    if (!options_.path.is_absolute()) return false;
    std::error_code error;
    const auto folder = options_.path.parent_path();
    fs::create_directories(folder, error);
    ::chmod(folder.c_str(), 0700);
    fd_ = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    ::fchmod(fd_, 0600);
    struct stat status {};
    fileSize_ = ::fstat(fd_, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    return true;
}

void TrafficLog::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TrafficLog::writeLine(const std::string& lines) {
    // A log removed meanwhile (traffic clear) is started anew.
    if (fd_ >= 0) {
        struct stat onDisk {};
        struct stat open {};
        if (::stat(options_.path.c_str(), &onDisk) != 0 || ::fstat(fd_, &open) != 0 ||
            onDisk.st_ino != open.st_ino || onDisk.st_dev != open.st_dev)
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

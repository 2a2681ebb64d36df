/*
 * Keeps preferences as typed JSON entries and rewrites the whole document on each effective
 * change. Reading decodes the file without a lock and falls back to empty values. An update takes
 * the lock, reads, lets the caller's change produce a transaction, applies it to a copy and swaps
 * the encoded result in by rename. Entries that cannot be decoded travel through as raw JSON, so
 * encoding and decoding must stay in step. The lock is held from before the read until update()
 * returns, which is what makes the cleanup and the naming of files along the way free of races
 * between updaters.
 */
#include "core/platform/FilePreferenceStore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/platform/Paths.hpp"

namespace orlinth {
namespace {

// This prefix both names new temporary files and selects leftovers for deletion, so nothing worth
// keeping may start with it; the prefix for files set aside does not.
constexpr std::string_view temporaryPrefix = "preferences.json.tmp-";
constexpr std::string_view corruptPrefix = "preferences.json.corrupt-";

// Sole owner of a descriptor, with -1 meaning none. reset() may be repeated and runs again in the
// destructor, so an early return leaks nothing.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the result of close(2) (write errors may surface here).
    int close() {
        int result = ::close(fd_);
        // Forgotten even when close(2) fails: the number may already belong to another file, and
        // the destructor must not close it again.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// ---- base64 and UTF-8 ----

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four characters of 6 bits each, filling a short last
// group with '='. For "M", n is 0x4D0000, whose top sextets are 19 and 16, giving "TQ=="; "Ma"
// gives "TWE=" and "Man" gives "TWFu".
std::string base64Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(data[i]) << 16) |
                     (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += base64Alphabet[(n >> 18) & 63];
        out += base64Alphabet[(n >> 12) & 63];
        out += base64Alphabet[(n >> 6) & 63];
        out += base64Alphabet[n & 63];
    }
    if (std::size_t rest = data.size() - i; rest > 0) {
        unsigned n = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += base64Alphabet[(n >> 18) & 63];
        out += base64Alphabet[(n >> 12) & 63];
        out += rest == 2 ? base64Alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict inverse of base64Encode: line breaks, spaces and lengths that are not a multiple of four
// yield nothing, while empty text yields an empty string.
std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int padding = 0;
        // Padding counts only at the very end of the text. An '=' anywhere else reaches sextet(),
        // which returns -1 and rejects the input. "TQ==" has padding 2, so just the first of the
        // three bytes is emitted.
        if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        unsigned n = 0;
        for (int j = 0; j < 4; ++j) {
            int value = j >= 4 - padding ? 0 : sextet(text[i + j]);
            if (value < 0) return std::nullopt;
            n = (n << 6) | static_cast<unsigned>(value);
        }
        out += static_cast<char>((n >> 16) & 0xFF);
        if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0, size = text.size();
    while (i < size) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length;
        // Range allowed for the second byte; some lead bytes narrow it. 0xE0 and 0xF0 raise the
        // lower end to exclude overlong forms, 0xED lowers the upper end to exclude surrogates,
        // and 0xF4 stops at U+10FFFF. ED A0 80 would be U+D800 and fails because A0 is above 9F.
        unsigned char low = 0x80, high = 0xBF;
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Checked before the following bytes are touched, so a sequence cut off at the end is
        // rejected without reading past the text.
        if (i + length > size) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (int j = 2; j < length; ++j)
            if (bytes[i + j] < 0x80 || bytes[i + j] > 0xBF) return false;
        i += length;
    }
    return true;
}

// ---- values on disk ----

nlohmann::ordered_json encodeValue(const PreferenceValue& value) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    switch (value.kind()) {
        case PreferenceValue::Kind::bytes:
            entry["type"] = "bytes";
            // JSON strings hold Unicode text, so only valid UTF-8 can be stored readably; other
            // bytes need base64 to come back unchanged.
            if (isValidUTF8(value.data()))
                entry["text"] = value.data();
            else
                entry["base64"] = base64Encode(value.data());
            break;
        case PreferenceValue::Kind::string:
            entry["type"] = "string";
            entry["value"] = value.data();
            break;
        case PreferenceValue::Kind::boolean:
            entry["type"] = "boolean";
            entry["value"] = value.booleanValue();
            break;
        case PreferenceValue::Kind::integer:
            entry["type"] = "integer";
            entry["value"] = value.integerValue();
            break;
        case PreferenceValue::Kind::unrecognised:
            // Written back as it was read, without a wrapper, so an update does not destroy
            // entries this code does not understand.
            return nlohmann::ordered_json(value.raw());
    }
    return entry;
}

// Never fails: an entry with a missing member, a wrong type or an unknown type name is wrapped
// whole as unrecognised, and encodeValue later returns it as it was.
PreferenceValue decodeValue(const nlohmann::json& entry) {
    auto unrecognised = [&] { return PreferenceValue::unrecognised(entry); };
    if (!entry.is_object()) return unrecognised();
    auto type = entry.find("type");
    if (type == entry.end() || !type->is_string()) return unrecognised();
    const auto& name = type->get_ref<const std::string&>();
    auto member = [&](const char* key) -> const nlohmann::json* {
        auto found = entry.find(key);
        return found == entry.end() ? nullptr : &*found;
    };
    if (name == "bytes") {
        // "text" wins when both members are present. Base64 that does not decode falls through to
        // unrecognised, which preserves the entry.
        if (const auto* text = member("text"); text && text->is_string())
            return PreferenceValue::bytes(text->get<std::string>());
        if (const auto* encoded = member("base64"); encoded && encoded->is_string()) {
            if (auto data = base64Decode(encoded->get_ref<const std::string&>()))
                return PreferenceValue::bytes(std::move(*data));
        }
        return unrecognised();
    }
    const auto* value = member("value");
    if (!value) return unrecognised();
    if (name == "string" && value->is_string()) return PreferenceValue::string(value->get<std::string>());
    if (name == "boolean" && value->is_boolean()) return PreferenceValue::boolean(value->get<bool>());
    if (name == "integer") {
        // The parser stores non-negative integers as unsigned and negative ones as signed, so -5
        // takes this branch and 42 the next. Values above 9223372036854775807 do not fit the
        // signed type and stay unrecognised instead of wrapping.
        if (value->is_number_integer() && !value->is_number_unsigned())
            return PreferenceValue::integer(value->get<std::int64_t>());
        if (value->is_number_unsigned() &&
            value->get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return PreferenceValue::integer(static_cast<std::int64_t>(value->get<std::uint64_t>()));
    }
    return unrecognised();
}

// ---- files ----

enum class ReadOutcome { ok, missing, failed };

// Separates a file that does not exist, which is a normal first run, from one that cannot be read.
// errorNumber is set only when the outcome is not ok.
ReadOutcome readWholeFile(const std::filesystem::path& path, std::string& contents, int& errorNumber) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        errorNumber = errno;
        return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
    }
    contents.clear();
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            errorNumber = errno;
            return ReadOutcome::failed;
        }
        if (count == 0) break;
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    return ReadOutcome::ok;
}

// write(2) may accept only part of the data, so the rest is offered again until none is left. On
// false, errno still holds the reason for the caller.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t count = ::write(fd, data.data(), data.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// Creates the missing folders of `directory`, each user-only.
bool createDirectories(const std::filesystem::path& directory, std::filesystem::path& failedPath,
                       int& errorNumber) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return true;
        failedPath = directory;
        errorNumber = ENOTDIR;
        return false;
    }
    // Parents are created first. Comparing the path with its own parent ends the recursion at the
    // root, whose parent is itself.
    if (directory.has_parent_path() && directory.parent_path() != directory &&
        !createDirectories(directory.parent_path(), failedPath, errorNumber))
        return false;
    // EEXIST is accepted because another process may have created the folder since the stat above.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        failedPath = directory;
        errorNumber = errno;
        return false;
    }
    return true;
}

// UTC in the form YYYYMMDDTHHMMSSZ. The resolution is one second, so a caller needing unique names
// has to resolve clashes itself.
std::string utcTimestamp() {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

bool isBlankText(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

FilePreferenceStore::FilePreferenceStore(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

std::filesystem::path FilePreferenceStore::domainDirectory(std::string_view domain) {
    // The name must stay a direct child of the configuration root: rejecting a leading dot also
    // covers "." and "..", and rejecting '/' prevents deeper paths.
    if (domain.empty() || domain.front() == '.' || domain.find('/') != std::string_view::npos ||
        domain.find('\0') != std::string_view::npos)
        throw std::invalid_argument("invalid preference domain name");
    auto root = paths::configHome();
    // No absolute configuration root: an empty path, which the store refuses.
    return root.empty() ? root : root / std::string(domain);
}

std::string FilePreferenceStore::encodeDocument(const PreferenceValues& values) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values.map()) document[key] = encodeValue(value);
    // The replace handler substitutes invalid UTF-8 in keys and strings, where the default handler
    // would throw in the middle of an update.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<PreferenceValues> FilePreferenceStore::decodeDocument(std::string_view text) {
    // An empty or blank file counts as a document without settings, so it is not reported or moved
    // aside as corrupt.
    if (isBlankText(text)) return PreferenceValues();
    // With exceptions turned off, a syntax error comes back as a discarded value.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    PreferenceValues values;
    for (const auto& [key, entry] : document.items()) values.map().insert_or_assign(key, decodeValue(entry));
    return values;
}

PreferenceValues FilePreferenceStore::read() const {
    if (!directory_.is_absolute()) return {};
    std::string contents;
    int errorNumber = 0;
    auto outcome = readWholeFile(documentPath(), contents, errorNumber);
    if (outcome == ReadOutcome::missing) return {};
    if (outcome == ReadOutcome::ok) {
        if (auto values = decodeDocument(contents)) return std::move(*values);
    }
    // exchange() lets just one caller per store print the message, even when several threads read
    // at once.
    if (!reportedUnreadable_.exchange(true)) {
        std::fprintf(stderr, "orlinth：偏好设置文件 %s 无法读取，暂按空设置处理。\n", documentPath().c_str());
    }
    return {};
}

// Success is std::monostate, also when nothing had to be written. The folder and the lock file are
// created before the change is consulted, so they can appear even if it declines.
PreferenceStoreStatus FilePreferenceStore::update(const Change& change) {
    auto failure = [](std::filesystem::path path, std::string operation, int errorNumber) {
        return PreferenceStoreError{std::move(path), std::move(operation), errorNumber};
    };

    // Never a folder relative to wherever the process happens to run.
    if (!directory_.is_absolute()) return failure(directory_, "locate", 0);
    std::filesystem::path failedPath;
    int errorNumber = 0;
    if (!createDirectories(directory_, failedPath, errorNumber))
        return failure(failedPath, "mkdir", errorNumber);

    // The lock has its own file because the document is replaced by rename: a lock on the old
    // document would not exclude a writer that opened the new one. Closing the descriptor at any
    // return releases it.
    auto lockPath = directory_ / lockName;
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.valid()) return failure(lockPath, "open", errno);
    // A writer holds the lock only while it writes; one that is stopped must
    // not hang every other writer for good.
    auto deadline = std::chrono::steady_clock::now() + lockTimeout_;
    auto pause = std::chrono::microseconds(500);
    // A blocking flock has no time limit, hence the polling with pauses of 500 microseconds, 1 ms,
    // then 2 ms each. The deadline is tested after a failed attempt, so even a timeout of zero
    // tries once.
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return failure(lockPath, "flock", errno);
        if (std::chrono::steady_clock::now() >= deadline) return failure(lockPath, "flock", EWOULDBLOCK);
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
    }

    // Under the lock: the current document, as the last writer left it. One
    // that cannot be decoded reads as empty, like it does for readers.
    auto document = documentPath();
    PreferenceValues current;
    std::string contents;
    auto outcome = readWholeFile(document, contents, errorNumber);
    // Treating an unreadable file as empty here would let the write below replace settings that
    // still exist.
    if (outcome == ReadOutcome::failed) return failure(document, "read", errorNumber);
    bool documentExists = outcome == ReadOutcome::ok;
    bool documentCorrupt = false;
    if (documentExists) {
        if (auto values = decodeDocument(contents))
            current = std::move(*values);
        else
            documentCorrupt = true;
    }

    // Runs with the lock held, so it should be quick and must not update the same folder: that
    // inner call would wait for this lock until its timeout. Declining leaves even a corrupt
    // document in place.
    auto transaction = change(current);
    if (!transaction) return std::monostate{};

    if (documentCorrupt) {
        // Never overwrite what cannot be read: keep it aside first.
        auto base = std::string(corruptPrefix) + utcTimestamp();
        auto aside = directory_ / base;
        // rename(2) would silently replace an existing file, so a taken name gets "-1", then "-2"
        // and so on.
        for (int n = 1; ::access(aside.c_str(), F_OK) == 0; ++n)
            aside = directory_ / (base + "-" + std::to_string(n));
        if (::rename(document.c_str(), aside.c_str()) != 0) return failure(document, "rename", errno);
        std::fprintf(stderr, "orlinth：无法读取的偏好设置文件已另存为 %s，将写入新的设置。\n", aside.c_str());
        // The document is gone from its place now, which matters to the test for an unchanged
        // result below.
        documentExists = false;
    }

    // Temporary files of writers that died before their rename.
    if (DIR* listing = ::opendir(directory_.c_str())) {
        while (dirent* entry = ::readdir(listing)) {
            std::string_view name(entry->d_name);
            // With the lock held, no other updater has a temporary file in use. The sweep has to
            // precede mkostemp, or it would delete this update's own file.
            if (name.starts_with(temporaryPrefix)) ::unlinkat(::dirfd(listing), entry->d_name, 0);
        }
        ::closedir(listing);
    }

    PreferenceValues next = current;
    transaction->applyTo(next);
    // Equal values need no rewrite, and an empty result does not create a document. Removing the
    // last key of an existing document does differ, and writes "{}".
    if (next == current && (documentExists || next.empty())) return std::monostate{};

    auto encoded = encodeDocument(next);
    std::string temporaryTemplate = (directory_ / (std::string(temporaryPrefix) + "XXXXXX")).string();
    // mkostemp replaces the six X characters in place, so the string holds the real name only
    // after this call.
    FileDescriptor temporary(::mkostemp(temporaryTemplate.data(), O_CLOEXEC));
    if (!temporary.valid()) return failure(directory_, "mkstemp", errno);
    std::filesystem::path temporaryPath = temporaryTemplate;
    auto abandon = [&](const char* operation) {
        // Saved first, because closing and unlinking may overwrite errno.
        int saved = errno;
        temporary.reset();
        ::unlink(temporaryPath.c_str());
        return failure(temporaryPath, operation, saved);
    };
    if (::fchmod(temporary.get(), 0600) != 0) return abandon("fchmod");
    if (!writeAll(temporary.get(), encoded)) return abandon("write");
    // Content goes to disk before the rename, so that a crash cannot leave the document's name on
    // unfinished data.
    if (::fsync(temporary.get()) != 0) return abandon("fsync");
    if (temporary.close() != 0) return abandon("close");

    // The lock is still held here, so a hook that blocks also holds up other writers.
    if (beforeRename_) beforeRename_(temporaryPath);

    if (::rename(temporaryPath.c_str(), document.c_str()) != 0) return abandon("rename");

    FileDescriptor folder(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the rename itself durable. EINVAL is tolerated for file systems
    // that cannot sync a directory. On a failure here the new document is already in place and
    // visible to readers.
    if (folder.valid() && ::fsync(folder.get()) != 0 && errno != EINVAL)
        return failure(directory_, "fsync", errno);
    return std::monostate{};
}

}  // namespace orlinth

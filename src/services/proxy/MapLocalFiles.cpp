#include "services/proxy/MapLocalFiles.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "core/model/Text.hpp"

namespace orlinth::MapLocalFiles {

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.release();
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

int OpenFile::release() {
    int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
}

namespace {

constexpr int openFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `name` below the folder open at `folder`, never resolving outside it.
// Where the kernel has no openat2 (or a filter refuses it), the real paths
// of folder and file are compared instead.
int openBeneath(int folder, const std::string& folderPath, const std::string& name) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(openFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long descriptor = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    if (descriptor >= 0) return static_cast<int>(descriptor);
    if (errno == EXDEV || errno == ELOOP) {
        errno = ENOENT;
        return -1;
    }
    if (errno != ENOSYS && errno != EPERM) return -1;

    char realFolder[PATH_MAX];
    char realFile[PATH_MAX];
    if (!::realpath(folderPath.c_str(), realFolder)) return -1;
    const std::string candidate = folderPath + "/" + name;
    if (!::realpath(candidate.c_str(), realFile)) return -1;
    std::string_view base(realFolder);
    std::string_view file(realFile);
    const bool inside = base == "/"
                            ? file.size() > 1
                            : file.size() > base.size() && file.starts_with(base) && file[base.size()] == '/';
    if (!inside) {
        errno = ENOENT;
        return -1;
    }
    return ::open(realFile, openFlags);
}

Lookup failure(int error, std::string path, std::string_view name) {
    Lookup lookup;
    lookup.path = std::move(path);
    if (error == EACCES || error == EPERM) {
        lookup.status = 403;
        lookup.message = forbiddenMessage(name);
    } else {
        lookup.status = 404;
        lookup.message = notFoundMessage(name);
    }
    return lookup;
}

// The open descriptor as a lookup: a regular file is served; anything
// else is not found.
Lookup served(OpenFile file, std::string path, std::string_view name) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return failure(errno, std::move(path), name);
    if (!S_ISREG(status.st_mode)) return failure(ENOENT, std::move(path), name);
    Lookup lookup;
    lookup.status = 200;
    lookup.path = std::move(path);
    lookup.file = std::move(file);
    lookup.size = static_cast<std::uint64_t>(status.st_size);
    lookup.modified = status.st_mtim.tv_sec;
    return lookup;
}

std::unordered_map<std::string, std::string> readMimeTable() {
    std::unordered_map<std::string, std::string> table;
    std::ifstream file("/etc/mime.types");
    std::string line;
    while (std::getline(file, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string type;
        if (!(words >> type) || type.find('/') == std::string::npos) continue;
        std::string extension;
        // The first type that names an extension keeps it.
        while (words >> extension) table.emplace(text::asciiLowercased(extension), type);
    }
    return table;
}

const std::unordered_map<std::string, std::string>& mimeTable() {
    static const auto table = readMimeTable();
    return table;
}

bool isTextType(std::string_view type) {
    return type.starts_with("text/") || type == "application/javascript" || type == "application/json" ||
           type == "application/xml" || type == "image/svg+xml" || type == "application/manifest+json";
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct ByteRange {
    bool satisfiable = true;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// One range of a "bytes=" field; nothing when the field is malformed or
// names several ranges (the whole file is served then).
std::optional<ByteRange> parseRange(std::string_view field, std::uint64_t size) {
    std::string value = text::trimmed(field);
    std::string_view ranges(value);
    if (ranges.size() < 6 || text::asciiLowercased(ranges.substr(0, 6)) != "bytes=") return std::nullopt;
    ranges.remove_prefix(6);
    while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
    while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
    if (ranges.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto firstText = ranges.substr(0, dash);
    const auto lastText = ranges.substr(dash + 1);
    ByteRange range;
    if (firstText.empty()) {
        // The last n bytes.
        auto count = parseNumber(lastText);
        if (!count) return std::nullopt;
        if (*count == 0 || size == 0) {
            range.satisfiable = false;
            return range;
        }
        range.first = size - std::min(*count, size);
        range.last = size - 1;
        return range;
    }
    auto first = parseNumber(firstText);
    if (!first) return std::nullopt;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!lastText.empty()) {
        auto parsed = parseNumber(lastText);
        if (!parsed || *parsed < *first) return std::nullopt;
        last = std::min(*parsed, last);
    }
    if (*first >= size) {
        range.satisfiable = false;
        return range;
    }
    range.first = *first;
    range.last = last;
    return range;
}

}  // namespace

std::string notFoundMessage(std::string_view name) {
    return "本地映射的文件不存在：" + std::string(name);
}

std::string forbiddenMessage(std::string_view name) {
    return "本地映射的文件没有读取权限：" + std::string(name);
}

std::optional<std::string> relativeName(std::string_view pathAfterMatch) {
    std::string decoded;
    decoded.reserve(pathAfterMatch.size());
    for (std::size_t i = 0; i < pathAfterMatch.size(); ++i) {
        char c = pathAfterMatch[i];
        if (c == '%') {
            if (i + 2 >= pathAfterMatch.size()) return std::nullopt;
            int high = hexValue(pathAfterMatch[i + 1]);
            int low = hexValue(pathAfterMatch[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            char byte = static_cast<char>(high * 16 + low);
            // An encoded separator is never a separator here, and never a name.
            if (byte == '/' || byte == '\\' || byte == '\0') return std::nullopt;
            decoded += byte;
            i += 2;
        } else {
            if (c == '\\') return std::nullopt;
            decoded += c;
        }
    }
    // The match may end before or after the separator.
    std::string_view rest(decoded);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // What is left must not be an absolute path.
    if (rest.starts_with('/')) return std::nullopt;
    std::string name;
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        auto segment = rest.substr(start, end - start);
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") {
            if (!name.empty()) name += '/';
            name += segment;
        }
        start = end + 1;
    }
    // A folder path (empty, or ending with a separator) names its index.
    if (rest.empty() || rest.ends_with('/')) name += name.empty() ? "index.html" : "/index.html";
    return name;
}

Lookup open(const MapLocalRule& rule, std::string_view url) {
    const std::string localPath = text::trimmed(rule.localPath);
    OpenFile root(::open(localPath.c_str(), openFlags));
    // The rule's own path is named as it is: the user wrote it.
    if (!root) return failure(errno, localPath, localPath);
    struct stat status {};
    if (::fstat(root.get(), &status) != 0) return failure(errno, localPath, localPath);
    if (!S_ISDIR(status.st_mode)) return served(std::move(root), localPath, localPath);

    const std::string after = rule.pathAfterMatch(url);
    auto name = relativeName(after);
    if (!name) return failure(ENOENT, {}, after);
    std::string path = localPath;
    if (!path.ends_with('/')) path += '/';
    path += *name;
    OpenFile file(openBeneath(root.get(), localPath, *name));
    if (!file) return failure(errno, path, *name);
    // A folder inside names its index.
    struct stat inner {};
    if (::fstat(file.get(), &inner) == 0 && S_ISDIR(inner.st_mode)) {
        const std::string index = *name + "/index.html";
        OpenFile indexFile(openBeneath(root.get(), localPath, index));
        if (!indexFile) return failure(errno, path + "/index.html", index);
        return served(std::move(indexFile), path + "/index.html", index);
    }
    return served(std::move(file), std::move(path), *name);
}

std::string contentType(std::string_view fileName) {
    constexpr std::string_view fallback = "application/octet-stream";
    const auto slash = fileName.rfind('/');
    const auto base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == base.size()) return std::string(fallback);
    const auto& table = mimeTable();
    auto found = table.find(text::asciiLowercased(base.substr(dot + 1)));
    if (found == table.end()) return std::string(fallback);
    std::string type = found->second;
    if (isTextType(type)) type += "; charset=utf-8";
    return type;
}

std::string httpDate(std::time_t time) {
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(buffer, length);
}

std::optional<std::time_t> parseHTTPDate(std::string_view text) {
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    std::string value = text::trimmed(text);
    if (value.size() != 29 || value[3] != ',' || value[4] != ' ' || value[7] != ' ' || value[11] != ' ' ||
        value[16] != ' ' || value[19] != ':' || value[22] != ':' || value.substr(25) != " GMT")
        return std::nullopt;
    auto number = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int result = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (value[i] < '0' || value[i] > '9') return std::nullopt;
            result = result * 10 + (value[i] - '0');
        }
        return result;
    };
    auto month = std::find(std::begin(months), std::end(months), std::string_view(value).substr(8, 3));
    auto day = number(5, 2);
    auto year = number(12, 4);
    auto hour = number(17, 2);
    auto minute = number(20, 2);
    auto second = number(23, 2);
    if (month == std::end(months) || !day || !year || !hour || !minute || !second) return std::nullopt;
    std::tm parts{};
    parts.tm_year = *year - 1900;
    parts.tm_mon = static_cast<int>(month - std::begin(months));
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    return ::timegm(&parts);
}

Answer answer(const RequestHead& request, std::uint64_t size, std::time_t modified, std::string type) {
    Answer result;
    result.head.version = request.version;
    const bool isHead = request.method == "HEAD";
    const bool readsFile = isHead || request.method == "GET";
    const std::string lastModified = httpDate(modified);
    auto finish = [&](unsigned status) {
        result.head.status = status;
        result.head.reason = std::string(standardReasonPhrase(status));
    };

    if (readsFile) {
        if (auto since = headers::first(request.headers, "If-Modified-Since")) {
            auto date = parseHTTPDate(*since);
            if (date && modified <= *date) {
                finish(304);
                result.head.headers = {{"Last-Modified", lastModified}};
                result.sendBody = false;
                return result;
            }
        }
    }
    result.head.headers = {
        {"Content-Type", std::move(type)}, {"Last-Modified", lastModified}, {"Accept-Ranges", "bytes"}};
    std::optional<ByteRange> range;
    if (readsFile) {
        if (auto field = headers::first(request.headers, "Range")) {
            range = parseRange(*field, size);
            // A range that holds for another version of the file is not used.
            if (auto condition = headers::first(request.headers, "If-Range");
                condition && text::trimmed(*condition) != lastModified)
                range.reset();
        }
    }
    if (range && !range->satisfiable) {
        finish(416);
        result.head.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
        result.head.headers.push_back({"Content-Length", "0"});
        result.sendBody = false;
        return result;
    }
    if (range) {
        finish(206);
        result.offset = range->first;
        result.length = range->last - range->first + 1;
        result.head.headers.push_back({"Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                            std::to_string(range->last) + "/" +
                                                            std::to_string(size)});
    } else {
        finish(200);
        result.length = size;
    }
    result.head.headers.push_back({"Content-Length", std::to_string(result.length)});
    result.sendBody = !isHead && result.length > 0;
    return result;
}

}  // namespace orlinth::MapLocalFiles

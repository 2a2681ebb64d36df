#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/model/MapLocalRule.hpp"
#include "services/proxy/HTTPMessage.hpp"

// Serving a map-local rule's file: finding the file a URL names (never
// outside the rule's folder), its content type, and the answer's head
// (conditional requests, single byte ranges).
namespace orlinth::MapLocalFiles {

// An open file, closed with the object.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int descriptor) : descriptor_(descriptor) {}
    OpenFile(OpenFile&& other) noexcept : descriptor_(other.release()) {}
    OpenFile& operator=(OpenFile&& other) noexcept;
    ~OpenFile();
    int get() const { return descriptor_; }
    int release();
    explicit operator bool() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

// What a rule's local path holds for one URL: the regular file to serve
// (status 200), or 404 / 403 with the engine's text.
struct Lookup {
    unsigned status = 404;
    std::string message;
    // The file's path (also for a failure, when one was named).
    std::string path;
    OpenFile file;
    std::uint64_t size = 0;
    std::time_t modified = 0;
};

// The rule's local path when it is a file; else the file inside that folder
// that the URL's path after the match names ("index.html" for a folder).
// A name that leaves the folder (a ".." segment, an encoded "/" or "\", an
// absolute path, a symbolic link leading out) is 404, as is anything but a
// regular file; a file that cannot be read for want of rights is 403.
Lookup open(const MapLocalRule& rule, std::string_view url);

// The relative name inside a folder that `pathAfterMatch` (the URL's path
// after the rule's match) stands for, or nothing when it would leave the
// folder or cannot be decoded.
std::optional<std::string> relativeName(std::string_view pathAfterMatch);

// The content type of a file name by its extension, from the system's MIME
// table (/etc/mime.types); "application/octet-stream" when unknown. Text
// types (and JavaScript and JSON) say "charset=utf-8".
std::string contentType(std::string_view fileName);

// "Sun, 06 Nov 1994 08:49:37 GMT"; and back (only that form; nothing when
// the text is not one).
std::string httpDate(std::time_t time);
std::optional<std::time_t> parseHTTPDate(std::string_view text);

// The answer to one request for a file of `size` bytes last changed at
// `modified`: 200 with the whole file, 304 when "If-Modified-Since" is not
// older than the file, 206 for one satisfiable byte range ("bytes=a-b",
// "bytes=a-", "bytes=-n"; several ranges or a malformed one get the whole
// file), 416 for a range past the end. The head has the content type, length,
// "Last-Modified", "Accept-Ranges" and "Content-Range" as they apply; no
// connection fields. `sendBody` is false for HEAD and for 304 and 416.
struct Answer {
    ResponseHead head;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool sendBody = true;
};
Answer answer(const RequestHead& request, std::uint64_t size, std::time_t modified, std::string contentType);

// The engine's texts.
std::string notFoundMessage(std::string_view name);
std::string forbiddenMessage(std::string_view name);

}  // namespace orlinth::MapLocalFiles

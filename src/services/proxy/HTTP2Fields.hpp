#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "services/proxy/HTTPMessage.hpp"

namespace orlinth {

// Fields that HTTP/2 does not carry: they concern an HTTP/1 connection only
// ("Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
// "Upgrade", "TE").
bool isHTTP1ConnectionField(std::string_view name);

// The HTTP/2 form of HTTP/1 fields: names in lower case, without the fields
// above and those a Connection field names ("Content-Length" stays).
std::vector<HTTPHeaderField> http2Fields(const HeaderList& fields);

// ALPN protocol lists in wire form: HTTP/2 first, and HTTP/1.1 alone.
inline constexpr unsigned char alpnHTTP2AndHTTP11[] = {2,   'h', '2', 8,   'h', 't',
                                                       't', 'p', '/', '1', '.', '1'};
inline constexpr unsigned char alpnHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Copies the first `length` bytes of the body still to be sent (`body` from
// `offset` on) to `out` for a DATA frame and moves `offset` past them. The
// bytes sent are dropped once they are as many as those left (and at least
// 64 KiB), so that a body appended to while it is sent never grows beyond
// twice what waits.
inline void takeBodyBytes(std::string& body, std::size_t& offset, std::uint8_t* out, std::size_t length) {
    std::memcpy(out, body.data() + offset, length);
    offset += length;
    if (offset == body.size()) {
        body.clear();
        offset = 0;
    } else if (offset >= 64 * 1024 && offset >= body.size() - offset) {
        body.erase(0, offset);
        offset = 0;
    }
}

// Whether ALPN settled on "h2" on this TLS connection.
bool negotiatedHTTP2(const SSL* ssl);

// nghttp2's view of a name and a value (which must outlive it).
nghttp2_nv nameValue(const std::string& name, const std::string& value);

// Submits `trailers` (HTTP/1 fields, converted as above) to end stream `id`;
// true when they were taken (the DATA that goes before must then not end the
// stream). Callable from a data source's read callback.
bool submitTrailers(nghttp2_session* session, std::int32_t id, const HeaderList& trailers);

}  // namespace orlinth

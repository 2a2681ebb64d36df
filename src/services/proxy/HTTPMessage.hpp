#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/HTTPHeader.hpp"

namespace orlinth {

// An ordered list of (name, value) pairs whose names compare without regard to
// letter case. Names keep the case in which they were written.
using HeaderList = std::vector<HTTPHeaderField>;

namespace headers {

bool namesEqual(std::string_view a, std::string_view b);
// The value of the first pair with that name.
std::optional<std::string_view> first(const HeaderList& list, std::string_view name);
bool contains(const HeaderList& list, std::string_view name);
// Whether any pair of that name lists `token` in its comma-separated value
// (letter case ignored), as the Connection and Upgrade fields do.
bool hasToken(const HeaderList& list, std::string_view name, std::string_view token);
// Removes every pair of that name.
void remove(HeaderList& list, std::string_view name);
// Removes every pair of that name, then appends the pair at the end.
void replaceOrAdd(HeaderList& list, std::string_view name, std::string_view value);

}  // namespace headers

// The head of a request: method name, request target, version (10 or 11).
struct RequestHead {
    std::string method;
    std::string target;
    unsigned version = 11;
    HeaderList headers;

    friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

struct ResponseHead {
    unsigned version = 11;
    unsigned status = 200;
    std::string reason;
    HeaderList headers;

    friend bool operator==(const ResponseHead&, const ResponseHead&) = default;
};

// The reason phrase the IANA status code registry gives a code; empty for
// any code it does not name.
std::string_view standardReasonPhrase(unsigned status);

// HTTP/1 wire forms of heads, ending with the empty line. Carriage returns and
// line feeds inside names, values, targets and reasons are dropped so that no
// text can add lines to a head.
std::string serialize(const RequestHead& head);
std::string serialize(const ResponseHead& head);
void appendSerialized(std::string& out, const ResponseHead& head);

// A request that asks to switch protocols: an "Upgrade" field that its
// "Connection" field names.
bool isUpgradeRequest(const RequestHead& head);

// "Content-Length" and "Transfer-Encoding": the engine writes these itself
// on each connection, from what it parsed.
bool isFramingField(std::string_view name);

// The fields of a message that concern only the connection it came on: the
// framing fields, "Connection" and every field it names, "Keep-Alive",
// "Proxy-Connection", "TE" and, unless `keepUpgrade` (a protocol switch),
// "Upgrade".
class ConnectionFields {
public:
    ConnectionFields(const HeaderList& list, bool keepUpgrade);
    bool contains(std::string_view name) const;

private:
    // The names the Connection fields list.
    std::vector<std::string> named_;
    bool keepUpgrade_;
};
// Removes those fields.
void removeConnectionFields(HeaderList& list, bool keepUpgrade);

// Whether the last transfer coding of the message is "chunked".
bool isChunkedTransferEncoding(const HeaderList& list);

// The size line of one chunk: hexadecimal size, CR LF.
std::string chunkSizeLine(std::size_t size);

// Chunked transfer coding of one piece (nothing for an empty piece) and of the
// last chunk with optional trailer fields.
void appendChunk(std::string& out, std::string_view data);
void appendLastChunk(std::string& out, const HeaderList& trailers);

}  // namespace orlinth

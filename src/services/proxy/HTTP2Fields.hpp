#pragma once

#include <string_view>
#include <vector>

#include "services/proxy/HTTPMessage.hpp"

namespace orlinth {

// Fields that HTTP/2 does not carry: they concern an HTTP/1 connection only
// ("Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
// "Upgrade", "TE").
bool isHTTP1ConnectionField(std::string_view name);

// The HTTP/2 form of HTTP/1 fields: names in lower case, without the fields
// above and those a Connection field names ("Content-Length" stays).
std::vector<HTTPHeaderField> http2Fields(const HeaderList& fields);

}  // namespace orlinth

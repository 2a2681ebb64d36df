#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "services/proxy/HTTPMessage.hpp"

namespace orlinth {

// The answers that the engine writes itself, as complete HTTP/1 messages.
// Every one of them but the CONNECT acceptance says "Connection: close"; the
// client connection is closed once it has been written.
namespace EngineAnswers {

// The engine's error answer: HTTP/1.1, the diagnostic header in its error
// form, a plain-text body of the message and a line feed.
std::string errorResponse(unsigned status, std::string_view message);

// The answer that accepts a CONNECT, in the request's HTTP version.
std::string connectAccepted(unsigned version);

// 204 to a CORS preflight: the CORS fields, then the diagnostic headers.
std::string corsPreflightResponse(unsigned version, const HeaderList& corsHeaders,
                                  const HeaderList& proxyDebugHeaders);

// A mock rule's answer. A status that cannot stand in a status line (outside
// 100...999) is written as 200, like a status text that cannot be read.
std::string mockResponse(unsigned version, std::int64_t status, std::string_view body,
                         const HeaderList& corsHeaders, const HeaderList& proxyDebugHeaders);

// 502 with "Bad Gateway: " + message, still carrying the diagnostic headers.
std::string badGatewayResponse(std::string_view message, const HeaderList& proxyDebugHeaders);

// Interim answer to "Expect: 100-continue".
inline constexpr std::string_view continueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace EngineAnswers

}  // namespace orlinth

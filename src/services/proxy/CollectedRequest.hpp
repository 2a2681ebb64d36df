#pragma once

#include <string>

#include "services/proxy/CollectedBodyBudget.hpp"
#include "services/proxy/HTTPMessage.hpp"

namespace orlinth {

// One complete client request: its head, the whole body (without any chunked
// framing) and the trailer fields of a chunked body.
struct CollectedRequest {
    RequestHead head;
    std::string body;
    HeaderList trailers;
    // Whether the client lets the connection serve another request after
    // this one (HTTP/1.1 without "Connection: close").
    bool keepAlive = false;
    // The body's share of the budget for collected bodies, given back with
    // the request.
    BodyCharge bodyCharge;
};

}  // namespace orlinth

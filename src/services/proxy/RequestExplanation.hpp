#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/model/JSON.hpp"
#include "core/model/ProxyConfiguration.hpp"
#include "core/model/Result.hpp"
#include "services/upstream/UpstreamRoute.hpp"

namespace orlinth {

// What the engine would do with one request, decided without sending
// anything by the engine's own rule code: the same rule context
// (`ForwardRequestContext::make`, with the head a client sends for that URL)
// and the same choice between the engine's answers.
//
// An "http" URL is taken as a plain proxy request in absolute form; an
// "https" URL as a request decrypted on a CONNECT to its host and port, when
// interception applies to it (port 443, interception on, the application
// allowed), else as a tunnel that no rule sees.
struct RequestExplanationInput {
    std::string url;
    std::string method = "GET";
    std::optional<std::string> app;
    // Where a request for a target goes next (the running proxy's upstream
    // router); none: "upstream" is null.
    std::function<UpstreamRoute(const RouteTarget&)> route;
};

// Fails with a message when the URL is not an absolute "http" or "https" URL.
Result<JSON, std::string> explainRequest(const ProxyConfiguration& configuration,
                                         const RequestExplanationInput& input);

}  // namespace orlinth

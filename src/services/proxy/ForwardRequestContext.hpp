#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/HTTPHeader.hpp"
#include "core/model/MockRule.hpp"
#include "core/model/ProxyConfiguration.hpp"
#include "core/model/Result.hpp"
#include "services/proxy/Destination.hpp"
#include "services/proxy/HTTPMessage.hpp"

namespace orlinth {

// Everything the engine needs to answer one complete client request, decided
// once from one configuration snapshot: where the request goes, the head sent
// upstream, the response headers to add, whether the proxy answers itself,
// and the diagnostic headers.
struct ForwardRequestContext {
    Destination destination;
    bool upstreamUsesTLS = false;
    RequestHead forwardHead;
    // Matched header rules of the response stage, in configuration order.
    std::vector<HTTPHeader> responseHeaders;
    HeaderList corsHeaders;
    // The diagnostic headers; empty for a request out of scope.
    HeaderList proxyDebugHeaders;
    bool shouldHandleCORSPreflight = false;
    std::optional<MockRule> mockRule;

    // Fails with the user-facing description (a destination or forward-rule
    // error), which the caller answers with 400.
    static Result<ForwardRequestContext, std::string> make(
        const RequestHead& head, const ProxyConfiguration& configuration, bool isHTTPS,
        const std::optional<std::string>& originalHost, std::optional<std::uint16_t> originalPort,
        const std::optional<std::string>& sourceAppName,
        const std::optional<std::string>& sourceAppDiagnostics);

    // The URL every rule matches against: an absolute-form target unchanged,
    // else scheme "://" host-header value, then the path and query.
    static std::string requestURL(const RequestHead& head, const Destination& destination, bool isHTTPS);
    // The request target to send upstream for a client's target.
    static std::string pathAndQuery(std::string_view target);
    // The upstream header list: Host first (unless a field overrides it), the
    // client's end-to-end headers, the rule fields, "Connection: close".
    static HeaderList rewrittenHeaders(const HeaderList& clientHeaders, const Destination& destination,
                                       const std::vector<HTTPHeaderField>& ruleFields);
};

}  // namespace orlinth

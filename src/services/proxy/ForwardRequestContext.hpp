#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/CORSRule.hpp"
#include "core/model/HTTPHeader.hpp"
#include "core/model/MapLocalRule.hpp"
#include "core/model/MockRule.hpp"
#include "core/model/ProxyConfiguration.hpp"
#include "core/model/RequestForwardRule.hpp"
#include "core/model/Result.hpp"
#include "services/proxy/Destination.hpp"
#include "services/proxy/HTTPMessage.hpp"
#include "services/upstream/UpstreamRoute.hpp"

namespace orlinth {

class RequestBodySource;

// Everything the engine needs to answer one complete client request, decided
// once from one configuration snapshot: where the request goes, the head sent
// upstream, the response headers to add, whether the proxy answers itself,
// and the diagnostic headers.
struct ForwardRequestContext {
    Destination destination;
    bool upstreamUsesTLS = false;
    // The forward rule takes its TLS target's certificate as it is.
    bool upstreamInsecure = false;
    // Further roots upstream TLS trusts besides the system's (the
    // configuration's `upstreamCAFile`); empty: the system's only.
    std::string upstreamCAFile;
    RequestHead forwardHead;
    // Matched header rules of the response stage, in configuration order,
    // and their parsed fields (in the same order), applied to the response.
    std::vector<HTTPHeader> responseHeaders;
    std::vector<HTTPHeaderField> responseHeaderFields;
    HeaderList corsHeaders;
    // The diagnostic headers; empty for a request out of scope.
    HeaderList proxyDebugHeaders;
    bool shouldHandleCORSPreflight = false;
    std::optional<MockRule> mockRule;
    // The map-local rule that answers from a local file (when no mock does).
    std::optional<MapLocalRule> mapLocalRule;
    // The throttle rule that slows this exchange, whatever answers it.
    std::optional<ThrottleRule> throttleRule;

    // What the rules decided, for the traffic log and `orlinthctl explain`:
    // the URL the rules matched (`matchedURL`), whether the request was in scope, the
    // forward match that routed it, and the matched request-stage header
    // rules and CORS rules, in configuration order.
    std::string matchedURL;
    bool inScope = false;
    std::optional<RequestForwardMatch> forwardMatch;
    std::vector<HTTPHeader> requestHeaderRules;
    std::vector<CORSRule> corsRules;
    // Where the request goes next (an upstream proxy or straight to the
    // destination), decided after the rules; absent: straight, no router.
    std::optional<UpstreamRoute> route;
    // The target the route is asked for.
    RouteTarget routeTarget() const;

    // How the engine answers: a CORS preflight first, then a mock response,
    // then a local file, else forwarding upstream.
    enum class AnswerKind { corsPreflight, mock, mapLocal, upstream };
    AnswerKind answerKind() const {
        if (shouldHandleCORSPreflight) return AnswerKind::corsPreflight;
        if (mockRule) return AnswerKind::mock;
        if (mapLocalRule) return AnswerKind::mapLocal;
        return AnswerKind::upstream;
    }
    // The URL the request goes to upstream: scheme, destination, request target.
    std::string forwardedURL() const;
    // Adds the framing of the request's body to the upstream head (the
    // client's own framing was dropped): the client's length for a body it
    // announced by its length, chunked coding for a chunked one (streamed as
    // it comes, with its trailer fields). A request whose client announced a
    // body framing gets one even when the body is empty.
    void frameBody(const RequestHead& clientHead, const RequestBodySource& body);

    // Fails with the user-facing description (a destination or forward-rule
    // error), which the caller answers with 400. The request is in scope when
    // the source application's name or its executable name is selected.
    static Result<ForwardRequestContext, std::string> make(
        const RequestHead& head, const ProxyConfiguration& configuration, bool isHTTPS,
        const std::optional<std::string>& originalHost, std::optional<std::uint16_t> originalPort,
        const std::optional<std::string>& sourceAppName,
        const std::optional<std::string>& sourceAppDiagnostics,
        const std::optional<std::string>& sourceAppExecutableName = std::nullopt);

    // The URL every rule matches against: an absolute-form target unchanged,
    // else scheme "://" host-header value, then the path and query.
    static std::string requestURL(const RequestHead& head, const Destination& destination, bool isHTTPS);
    // The request target to send upstream for a client's target.
    static std::string pathAndQuery(std::string_view target);
    // The same two with the target already parsed (`parsed` is
    // `AbsoluteRequestTarget::parse(target)`): the request path parses it once.
    static std::string pathAndQuery(std::string_view target,
                                    const std::optional<AbsoluteRequestTarget>& parsed);
    static std::string requestURL(const RequestHead& head, const Destination& destination, bool isHTTPS,
                                  const std::optional<AbsoluteRequestTarget>& parsed);
    // The upstream header list: Host first (unless a field overrides it), the
    // client's end-to-end headers (and its "Upgrade" field when it switches
    // protocols), the rule fields, then "Connection: Upgrade" for a protocol
    // switch or else "Connection: keep-alive".
    static HeaderList rewrittenHeaders(const HeaderList& clientHeaders, const Destination& destination,
                                       const std::vector<HTTPHeaderField>& ruleFields);

    // Whether a client asks to switch protocols in a way that is passed on:
    // an "Upgrade" field named by its "Connection" field, other than h2c.
    static bool switchesProtocols(const HeaderList& clientHeaders);

    // "header=request:Name1,Name2[url=...,methods=...,sourceApps=...]", or
    // nothing for a rule without (parseable) header names. `fields`, when
    // given, are the rule's already parsed fields.
    static std::optional<std::string> headerRuleDescription(
        const HTTPHeader& rule, const std::vector<HTTPHeaderField>* fields = nullptr);

    // What a rule matched, for the diagnostic headers.
    struct Diagnosis {
        bool inScope = false;
        const RequestForwardMatch* forwardMatch = nullptr;
        // Both stages, configuration order, each with its parsed fields.
        std::vector<std::pair<const HTTPHeader*, std::vector<HTTPHeaderField>>> headerRules;
        std::vector<const CORSRule*> corsRules;
        const MockRule* mockRule = nullptr;
        const MapLocalRule* mapLocalRule = nullptr;
        const ThrottleRule* throttleRule = nullptr;
        std::optional<std::string> sourceAppName;
        std::optional<std::string> sourceAppDiagnostics;
        std::string selectedApps;
    };
    // "x-orlinth-rule" (cut to 2048 characters) and, with a forward match,
    // "X-Orlinth-Forwarding" (cut to 1024); nothing out of scope. A forward
    // rule that does not verify its TLS target adds "insecureUpstream" to the
    // first and "insecureUpstream=true" to the second.
    static HeaderList diagnosticHeaders(const Diagnosis& diagnosis);

    // The answer's text for an absolute-form target whose scheme is neither
    // http nor https.
    static std::string unsupportedSchemeMessage(std::string_view scheme);
    // Carriage returns, line feeds and tabs become spaces; then trimmed.
    static std::string clean(std::string_view text);
    // A text from outside the configuration (an application's name from its
    // desktop entry, a process's command) as one entry's value: invalid
    // UTF-8 becomes U+FFFD, control characters spaces (then trimmed), and
    // "%" and the entry separator ";" are written "%25" and "%3B".
    static std::string safeEntryValue(std::string_view text);
    // The first `count` user-perceived characters of `text`.
    static std::string prefixCharacters(std::string_view text, std::size_t count);

    static constexpr std::size_t ruleHeaderLimit = 2048;
    static constexpr std::size_t forwardingHeaderLimit = 1024;
};

}  // namespace orlinth

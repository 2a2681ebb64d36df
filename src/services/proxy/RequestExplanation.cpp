#include "services/proxy/RequestExplanation.hpp"

#include "core/model/SourceAppPolicy.hpp"
#include "core/model/Text.hpp"
#include "services/proxy/ForwardRequestContext.hpp"
#include "services/proxy/MapLocalFiles.hpp"
#include "services/proxy/RequestTarget.hpp"
#include "services/proxy/UpstreamResponseHandler.hpp"

namespace orlinth {

namespace {

JSON headersJSON(const HeaderList& list) {
    JSON array = JSON::array();
    for (const auto& field : list) array.push_back(JSON{{"name", field.name}, {"value", field.value}});
    return array;
}

JSON headerRuleJSON(const HTTPHeader& rule) {
    JSON json{{"id", rule.id.string()}, {"headersText", rule.headersText}};
    auto description = ForwardRequestContext::headerRuleDescription(rule);
    json["description"] = description ? JSON(*description) : JSON(nullptr);
    return json;
}

std::string scopeReason(const ProxyConfiguration& configuration, const std::optional<std::string>& app,
                        bool inScope) {
    auto tokens = SourceAppPolicy::tokens(configuration.sourceApps);
    if (tokens.empty()) return "未选择来源 App：所有请求都适用规则。";
    if (!app || app->empty()) return "来源 App 未识别：按所选 App 处理，规则适用。";
    if (inScope) return "来源 App " + *app + " 在所选 App 中。";
    return "来源 App " + *app + " 不在所选 App 中：不适用任何规则，请求照常转发。";
}

std::string invalidURL(const std::string& url) {
    return "URL 无效：" + url + "。需要完整的 http 或 https URL。";
}

}  // namespace

namespace {

// "upstream": where the request goes next and why.
JSON upstreamJSON(const RequestExplanationInput& input, const RouteTarget& target) {
    if (!input.route) return nullptr;
    auto route = input.route(target);
    JSON notes = JSON::array();
    for (const auto& note : route.notes) notes.push_back(note);
    JSON steps = JSON::array();
    for (const auto& step : route.steps) steps.push_back(step.proxy ? step.proxy->authority() : "DIRECT");
    return JSON{{"route", route.describe()},
                {"steps", std::move(steps)},
                {"reason", std::string(routeReasonName(route.reason))},
                {"source", route.source},
                {"notes", std::move(notes)}};
}

}  // namespace

Result<JSON, std::string> explainRequest(const ProxyConfiguration& configuration,
                                         const RequestExplanationInput& input) {
    auto target = AbsoluteRequestTarget::parse(input.url);
    if (!target || !target->hasAuthority || target->host.empty()) return invalidURL(input.url);
    const std::string scheme = text::asciiLowercased(target->scheme);
    if (scheme != "http" && scheme != "https") return invalidURL(input.url);
    const bool isHTTPS = scheme == "https";

    JSON out;
    out["request"] = JSON{
        {"method", input.method}, {"url", input.url}, {"app", input.app ? JSON(*input.app) : JSON(nullptr)}};

    RequestHead head;
    head.method = input.method;
    head.version = 11;
    std::optional<std::string> originalHost;
    std::optional<std::uint16_t> originalPort;
    if (isHTTPS) {
        // The client's CONNECT names the host and port; the decrypted request
        // carries only the path and query.
        std::uint16_t port = 443;
        if (target->port && !target->port->empty()) {
            auto parsed = parsePortNumber(*target->port);
            if (!parsed) return invalidURL(input.url);
            port = *parsed;
        }
        const Destination connectTarget{target->host, port};
        const bool portIntercepted = configuration.interceptsPort(port);
        const bool intercepted = configuration.interceptHTTPS && portIntercepted &&
                                 configuration.allowsHTTPSInterceptionSourceApp(input.app);
        if (!intercepted) {
            out["answer"] = "tunnel";
            out["inScope"] = false;
            out["scope"] =
                !portIntercepted
                    ? "端口 " + std::to_string(port) + " 不在拦截端口（" + configuration.interceptPorts +
                          "）中：按隧道透传，规则不可见。可用 orlinthctl intercept-ports set 添加。"
                    : std::string("此来源 App 的 HTTPS 不拦截：按隧道透传，规则不可见。");
            out["destination"] = JSON{{"host", connectTarget.host}, {"port", port}, {"tls", true}};
            RouteTarget tunnelTarget{"https", connectTarget.host, port,
                                     "https://" + connectTarget.hostHeaderValue() + "/"};
            out["upstream"] = upstreamJSON(input, tunnelTarget);
            return out;
        }
        head.target = ForwardRequestContext::pathAndQuery(input.url);
        head.headers = {{"Host", connectTarget.hostHeaderValue()}};
        originalHost = connectTarget.host;
        originalPort = port;
    } else {
        head.target = input.url;
        std::string authority =
            target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
        if (target->port && !target->port->empty()) authority += ":" + *target->port;
        head.headers = {{"Host", authority}};
    }

    auto made = ForwardRequestContext::make(head, configuration, isHTTPS, originalHost, originalPort,
                                            input.app, std::nullopt);
    if (!made) {
        out["answer"] = "error";
        out["status"] = 400;
        out["error"] = made.error();
        out["diagnostic"] = "proxy=active; matched=error";
        out["forwarding"] = nullptr;
        return out;
    }
    const ForwardRequestContext& context = made.value();
    switch (context.answerKind()) {
        case ForwardRequestContext::AnswerKind::corsPreflight:
            out["answer"] = "corsPreflight";
            break;
        case ForwardRequestContext::AnswerKind::mock:
            out["answer"] = "mock";
            break;
        case ForwardRequestContext::AnswerKind::mapLocal:
            out["answer"] = "mapLocal";
            break;
        case ForwardRequestContext::AnswerKind::upstream:
            out["answer"] = "upstream";
            break;
    }
    out["inScope"] = context.inScope;
    out["scope"] = scopeReason(configuration, input.app, context.inScope);
    out["requestURL"] = context.matchedURL;
    out["destination"] = JSON{{"host", context.destination.host},
                              {"port", context.destination.port},
                              {"tls", context.upstreamUsesTLS}};
    if (context.upstreamUsesTLS)
        out["destination"]["verify"] = context.upstreamInsecure         ? "none"
                                       : context.upstreamCAFile.empty() ? "system"
                                                                        : "system+" + context.upstreamCAFile;
    out["forwardedURL"] = context.forwardedURL();
    out["upstream"] = context.answerKind() == ForwardRequestContext::AnswerKind::upstream
                          ? upstreamJSON(input, context.routeTarget())
                          : JSON(nullptr);
    if (context.forwardMatch) {
        const auto& match = *context.forwardMatch;
        std::string ruleTarget = match.target.scheme + "://" +
                                 Destination{match.target.host, match.target.port}.hostHeaderValue() +
                                 match.target.pathPrefix;
        out["forwardRule"] = JSON{{"matchText", match.matchText}, {"target", ruleTarget}};
        if (match.insecureUpstream) out["forwardRule"]["insecureUpstream"] = true;
    } else {
        out["forwardRule"] = nullptr;
    }

    JSON requestRules = JSON::array();
    for (const auto& rule : context.requestHeaderRules) requestRules.push_back(headerRuleJSON(rule));
    JSON responseRules = JSON::array();
    for (const auto& rule : context.responseHeaders) responseRules.push_back(headerRuleJSON(rule));
    out["headerRules"] = JSON{{"request", std::move(requestRules)}, {"response", std::move(responseRules)}};
    out["upstreamRequestHeaders"] = headersJSON(context.forwardHead.headers);
    // What the engine adds to an upstream answer, in the order it adds them.
    ResponseHead added;
    mergeResponseHeaders(added, context.responseHeaderFields, context.corsHeaders, context.proxyDebugHeaders);
    out["addedResponseHeaders"] = headersJSON(added.headers);

    JSON corsRules = JSON::array();
    for (const auto& rule : context.corsRules) corsRules.push_back(rule.urlContains);
    out["cors"] = JSON{{"rules", std::move(corsRules)},
                       {"preflight", context.shouldHandleCORSPreflight},
                       {"headers", headersJSON(context.corsHeaders)}};
    if (context.mockRule) {
        const auto& rule = *context.mockRule;
        out["mock"] = JSON{{"id", rule.id.string()},
                           {"urlContains", rule.urlContains},
                           {"status", rule.statusCode()},
                           {"body", rule.responseBody}};
    } else {
        out["mock"] = nullptr;
    }
    if (context.mapLocalRule) {
        const auto& rule = *context.mapLocalRule;
        // The file the request would get now, as the engine looks it up.
        auto lookup = MapLocalFiles::open(rule, context.matchedURL);
        out["mapLocal"] = JSON{{"id", rule.id.string()},
                               {"urlContains", rule.urlContains},
                               {"localPath", rule.localPath},
                               {"file", lookup.path.empty() ? JSON(nullptr) : JSON(lookup.path)},
                               {"status", lookup.status}};
        if (lookup.status != 200) out["mapLocal"]["error"] = lookup.message;
    } else {
        out["mapLocal"] = nullptr;
    }
    if (context.throttleRule) {
        const auto& rule = *context.throttleRule;
        out["throttle"] = JSON{{"id", rule.id.string()},
                               {"urlContains", rule.urlContains},
                               {"latencyMs", rule.latencyMs},
                               {"downloadKiBps", rule.downloadKiBps},
                               {"uploadKiBps", rule.uploadKiBps}};
    } else {
        out["throttle"] = nullptr;
    }
    out["diagnosticHeaders"] = headersJSON(context.proxyDebugHeaders);
    auto diagnostic = headers::first(context.proxyDebugHeaders, "x-orlinth-rule");
    auto forwarding = headers::first(context.proxyDebugHeaders, "X-Orlinth-Forwarding");
    out["diagnostic"] = diagnostic ? JSON(std::string(*diagnostic)) : JSON(nullptr);
    out["forwarding"] = forwarding ? JSON(std::string(*forwarding)) : JSON(nullptr);
    return out;
}

}  // namespace orlinth

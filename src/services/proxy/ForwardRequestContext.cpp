#include "services/proxy/ForwardRequestContext.hpp"

#include <array>
#include <set>

#include <boost/url/parse.hpp>

namespace orlinth {

namespace {

std::string lowercasedASCII(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

constexpr std::array<std::string_view, 8> hopByHopNames = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection", "te",
    "trailer",    "upgrade",
};

}  // namespace

std::string ForwardRequestContext::pathAndQuery(std::string_view target) {
    auto parsed = boost::urls::parse_uri(target);
    if (parsed) {
        std::string path(parsed->encoded_path());
        if (path.empty()) path = "/";
        if (parsed->has_query() && !parsed->encoded_query().empty()) {
            path += "?";
            path += parsed->encoded_query();
        }
        return path;
    }
    return target.empty() ? std::string("/") : std::string(target);
}

std::string ForwardRequestContext::requestURL(const RequestHead& head, const Destination& destination,
                                              bool isHTTPS) {
    if (boost::urls::parse_uri(head.target)) return head.target;
    return std::string(isHTTPS ? "https" : "http") + "://" + destination.hostHeaderValue() +
           pathAndQuery(head.target);
}

HeaderList ForwardRequestContext::rewrittenHeaders(const HeaderList& clientHeaders,
                                                   const Destination& destination,
                                                   const std::vector<HTTPHeaderField>& ruleFields) {
    std::set<std::string> overridden;
    for (const auto& field : ruleFields) overridden.insert(lowercasedASCII(field.name));

    HeaderList result;
    result.reserve(clientHeaders.size() + ruleFields.size() + 2);
    if (!overridden.contains("host")) result.push_back({"Host", destination.hostHeaderValue()});
    for (const auto& field : clientHeaders) {
        auto name = lowercasedASCII(field.name);
        if (name == "host" || overridden.contains(name)) continue;
        if (std::find(hopByHopNames.begin(), hopByHopNames.end(), name) != hopByHopNames.end()) continue;
        result.push_back(field);
    }
    for (const auto& field : ruleFields) headers::replaceOrAdd(result, field.name, field.value);
    headers::replaceOrAdd(result, "Connection", "close");
    return result;
}

Result<ForwardRequestContext, std::string> ForwardRequestContext::make(
    const RequestHead& head, const ProxyConfiguration& configuration, bool isHTTPS,
    const std::optional<std::string>& originalHost, std::optional<std::uint16_t> originalPort,
    const std::optional<std::string>& /*sourceAppName*/,
    const std::optional<std::string>& /*sourceAppDiagnostics*/) {
    ForwardRequestContext context;

    if (isHTTPS && originalHost) {
        context.destination = Destination{*originalHost, originalPort.value_or(443)};
    } else {
        auto destination = Destination::fromRequestHead(head, isHTTPS ? 443 : 80);
        if (!destination) return destination.error().description();
        context.destination = std::move(destination.value());
    }

    std::string path = pathAndQuery(head.target);

    if (configuration.rewriteToLocalhost) {
        context.destination = Destination{"127.0.0.1", configuration.targetPort};
        context.upstreamUsesTLS = false;
    } else {
        context.upstreamUsesTLS = isHTTPS;
    }

    context.forwardHead.method = head.method;
    context.forwardHead.version = head.version;
    context.forwardHead.target = std::move(path);
    context.forwardHead.headers = rewrittenHeaders(head.headers, context.destination, {});
    return context;
}

}  // namespace orlinth

#include "services/proxy/ForwardRequestContext.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "core/model/CORSRule.hpp"
#include "core/model/SourceAppPolicy.hpp"
#include "core/model/Text.hpp"
#include "services/proxy/RequestBody.hpp"
#include "services/proxy/RequestTarget.hpp"

namespace orlinth {

namespace {

// Fields for the proxy, not the origin.
constexpr std::array<std::string_view, 3> proxyFieldNames = {"proxy-authenticate", "proxy-authorization",
                                                             "trailer"};

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string ForwardRequestContext::unsupportedSchemeMessage(std::string_view scheme) {
    return "不支持的请求协议：" + std::string(scheme) + "（只支持 http 和 https）";
}

std::string ForwardRequestContext::clean(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    return text::trimmed(out);
}

std::string ForwardRequestContext::safeEntryValue(std::string_view text) {
    const std::string valid = text::validUTF8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        if (byte < 0x20 || byte == 0x7f) {
            out += ' ';
        } else if (byte == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
            // U+0080 to U+009F, the second set of control characters.
            out += ' ';
            ++i;
        } else if (byte == ';') {
            out += "%3B";
        } else if (byte == '%') {
            out += "%25";
        } else {
            out += valid[i];
        }
    }
    return text::trimmed(out);
}

std::string ForwardRequestContext::prefixCharacters(std::string_view text, std::size_t count) {
    if (text.size() <= count) return std::string(text);  // never more characters than bytes
    if (isASCII(text)) {
        // One character per byte, except that CR LF is one.
        std::size_t characters = 0;
        std::size_t i = 0;
        while (i < text.size() && characters < count) {
            i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            ++characters;
        }
        return std::string(text.substr(0, i));
    }
    const std::string valid = text::validUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator) return valid.substr(0, std::min(valid.size(), count));
    UText* utext = utext_openUTF8(nullptr, valid.data(), static_cast<std::int64_t>(valid.size()), &status);
    if (U_FAILURE(status)) return valid.substr(0, std::min(valid.size(), count));
    iterator->setText(utext, status);
    std::size_t end = valid.size();
    if (U_SUCCESS(status)) {
        iterator->first();
        std::size_t characters = 0;
        std::int32_t boundary = 0;
        while (characters < count && (boundary = iterator->next()) != icu::BreakIterator::DONE) ++characters;
        // Boundaries of a UTF-8 UText are byte offsets.
        if (characters == count && boundary != icu::BreakIterator::DONE)
            end = static_cast<std::size_t>(boundary);
    }
    iterator.reset();
    utext_close(utext);
    return valid.substr(0, end);
}

std::string ForwardRequestContext::pathAndQuery(std::string_view target) {
    return pathAndQuery(target, AbsoluteRequestTarget::parse(target));
}

std::string ForwardRequestContext::pathAndQuery(std::string_view target,
                                                const std::optional<AbsoluteRequestTarget>& parsed) {
    if (parsed) {
        std::string path = parsed->path.empty() ? std::string("/") : parsed->path;
        if (parsed->query && !parsed->query->empty()) {
            path += "?";
            path += *parsed->query;
        }
        return path;
    }
    return target.empty() ? std::string("/") : std::string(target);
}

std::string ForwardRequestContext::requestURL(const RequestHead& head, const Destination& destination,
                                              bool isHTTPS) {
    return requestURL(head, destination, isHTTPS, AbsoluteRequestTarget::parse(head.target));
}

std::string ForwardRequestContext::requestURL(const RequestHead& head, const Destination& destination,
                                              bool isHTTPS,
                                              const std::optional<AbsoluteRequestTarget>& parsed) {
    if (parsed) return head.target;
    return std::string(isHTTPS ? "https" : "http") + "://" + destination.hostHeaderValue() +
           pathAndQuery(head.target, parsed);
}

RouteTarget ForwardRequestContext::routeTarget() const {
    RouteTarget target;
    target.scheme = upstreamUsesTLS ? "https" : "http";
    target.host = destination.host;
    target.port = destination.port;
    target.url = forwardedURL();
    return target;
}

std::string ForwardRequestContext::forwardedURL() const {
    return std::string(upstreamUsesTLS ? "https" : "http") + "://" + destination.hostHeaderValue() +
           forwardHead.target;
}

HeaderList ForwardRequestContext::rewrittenHeaders(const HeaderList& clientHeaders,
                                                   const Destination& destination,
                                                   const std::vector<HTTPHeaderField>& ruleFields) {
    std::set<std::string> overridden;
    for (const auto& field : ruleFields) overridden.insert(text::asciiLowercased(field.name));

    // A protocol switch (a WebSocket handshake, say) keeps its "Upgrade"
    // field; h2c is never offered upstream.
    const bool upgrading = switchesProtocols(clientHeaders);

    const ConnectionFields connectionFields(clientHeaders, upgrading);
    HeaderList result;
    result.reserve(clientHeaders.size() + ruleFields.size() + 2);
    if (!overridden.contains("host")) result.push_back({"Host", destination.hostHeaderValue()});
    for (const auto& field : clientHeaders) {
        auto name = text::asciiLowercased(field.name);
        if (name == "host" || overridden.contains(name) || connectionFields.contains(name)) continue;
        if (std::find(proxyFieldNames.begin(), proxyFieldNames.end(), name) != proxyFieldNames.end())
            continue;
        result.push_back(field);
    }
    for (const auto& field : ruleFields) headers::replaceOrAdd(result, field.name, field.value);
    // The upstream connection stays open for later requests, unless it
    // switches protocols.
    headers::replaceOrAdd(result, "Connection", upgrading ? "Upgrade" : "keep-alive");
    return result;
}

void ForwardRequestContext::frameBody(const RequestHead& clientHead, const RequestBodySource& body) {
    auto& fields = forwardHead.headers;
    const auto length = body.knownLength();
    if (!body.present() && !headers::contains(clientHead.headers, "Content-Length") &&
        !headers::contains(clientHead.headers, "Transfer-Encoding"))
        return;
    if (!length || isChunkedTransferEncoding(clientHead.headers) || !body.trailers().empty()) {
        // A chunked body goes on chunked as it comes (its trailer fields
        // with it); a body of unknown length has no other framing.
        fields.push_back({"Transfer-Encoding", "chunked"});
    } else {
        fields.push_back({"Content-Length", std::to_string(*length)});
    }
}

bool ForwardRequestContext::switchesProtocols(const HeaderList& clientHeaders) {
    RequestHead head;
    head.headers = clientHeaders;
    return isUpgradeRequest(head) && !headers::hasToken(clientHeaders, "Upgrade", "h2c");
}

std::optional<std::string> ForwardRequestContext::headerRuleDescription(
    const HTTPHeader& rule, const std::vector<HTTPHeaderField>* fields) {
    std::optional<std::vector<HTTPHeaderField>> parsed;
    if (!fields) {
        auto result = rule.parsedHeaderFields();
        if (!result) return std::nullopt;
        parsed = std::move(result).value();
        fields = &*parsed;
    }
    std::vector<std::string> names;
    for (const auto& field : *fields) {
        if (!field.name.empty()) names.push_back(field.name);
    }
    if (names.empty()) return std::nullopt;

    std::vector<std::string> conditions;
    if (auto url = text::trimmed(rule.rules.urlContains); !url.empty())
        conditions.push_back("url=" + clean(url));
    if (auto methods = text::trimmed(rule.rules.methods); !methods.empty()) {
        conditions.push_back("methods=" + clean(methods));
    }
    if (auto apps = text::trimmed(rule.rules.sourceApps); !apps.empty()) {
        conditions.push_back("sourceApps=" + clean(apps));
    }

    std::string description = "header=";
    description += rule.stage == HeaderInjectionStage::response ? "response" : "request";
    description += ":" + joined(names, ",");
    if (!conditions.empty()) description += "[" + joined(conditions, ",") + "]";
    return description;
}

HeaderList ForwardRequestContext::diagnosticHeaders(const Diagnosis& diagnosis) {
    if (!diagnosis.inScope) return {};

    std::vector<std::string> items;
    for (const auto& [rule, fields] : diagnosis.headerRules) {
        if (auto description = headerRuleDescription(*rule, &fields))
            items.push_back(std::move(*description));
    }
    if (diagnosis.forwardMatch) {
        items.push_back("forward=" + clean(diagnosis.forwardMatch->matchText));
        if (diagnosis.forwardMatch->insecureUpstream) items.push_back("insecureUpstream");
    }
    for (const CORSRule* rule : diagnosis.corsRules) items.push_back("cors=" + clean(rule->urlContains));
    if (diagnosis.mockRule) items.push_back("mock=" + clean(diagnosis.mockRule->urlContains));
    if (diagnosis.mapLocalRule) items.push_back("mapLocal=" + clean(diagnosis.mapLocalRule->urlContains));
    if (diagnosis.throttleRule)
        items.push_back("throttle=" + clean(diagnosis.throttleRule->diagnosticText()));

    std::vector<std::string> entries{"proxy=active"};
    if (items.empty()) {
        entries.push_back("matched=none");
    } else {
        for (auto& item : items) entries.push_back(std::move(item));
    }

    auto tokens = SourceAppPolicy::tokens(diagnosis.selectedApps);
    // A resolved name is shown with the diagnostics of its resolution (which
    // process, found how), so that a wrong attribution can be traced.
    const bool hasDiagnostics = diagnosis.sourceAppDiagnostics && !diagnosis.sourceAppDiagnostics->empty();
    if (diagnosis.sourceAppName && !diagnosis.sourceAppName->empty()) {
        entries.push_back("app=" + safeEntryValue(*diagnosis.sourceAppName));
        if (hasDiagnostics)
            entries.push_back("diagnostic=" + safeEntryValue(*diagnosis.sourceAppDiagnostics));
    } else if (tokens.empty()) {
        entries.push_back("app=all");
    } else {
        entries.push_back("app=unresolved");
        if (hasDiagnostics)
            entries.push_back("diagnostic=" + safeEntryValue(*diagnosis.sourceAppDiagnostics));
    }
    if (!tokens.empty()) entries.push_back("selectedApps=" + joined(tokens, ","));

    HeaderList result;
    result.push_back({"x-orlinth-rule", prefixCharacters(joined(entries, "; "), ruleHeaderLimit)});
    if (diagnosis.forwardMatch) {
        result.push_back(
            {"X-Orlinth-Forwarding",
             prefixCharacters(
                 std::string("forwarded=rule; ") +
                     (diagnosis.forwardMatch->insecureUpstream ? "insecureUpstream=true; " : "") +
                     "matchedRule=" + clean(diagnosis.forwardMatch->matchText),
                 forwardingHeaderLimit)});
    }
    return result;
}

Result<ForwardRequestContext, std::string> ForwardRequestContext::make(
    const RequestHead& head, const ProxyConfiguration& configuration, bool isHTTPS,
    const std::optional<std::string>& originalHost, std::optional<std::uint16_t> originalPort,
    const std::optional<std::string>& sourceAppName, const std::optional<std::string>& sourceAppDiagnostics,
    const std::optional<std::string>& sourceAppExecutableName) {
    ForwardRequestContext context;
    const std::string& method = head.method;

    // An absolute-form target names its scheme: "https" goes upstream over
    // verified TLS (port 443 by default), like a forward rule's https
    // target; schemes other than http and https are refused.
    bool targetUsesTLS = false;
    const auto absolute = AbsoluteRequestTarget::parse(head.target);
    if (absolute) {
        const std::string scheme = text::asciiLowercased(absolute->scheme);
        if (scheme != "http" && scheme != "https") return unsupportedSchemeMessage(absolute->scheme);
        targetUsesTLS = scheme == "https";
    }

    if (isHTTPS && originalHost) {
        context.destination = Destination{*originalHost, originalPort.value_or(443)};
    } else {
        auto destination = Destination::fromRequestHead(head, isHTTPS || targetUsesTLS ? 443 : 80, absolute);
        if (!destination) return destination.error().description();
        context.destination = std::move(destination.value());
    }

    const std::string url = requestURL(head, context.destination, isHTTPS, absolute);
    std::string path = pathAndQuery(head.target, absolute);

    const auto* compiled = configuration.compiledForwardRules.get();
    auto matched = compiled ? compiled->firstMatch(url, method)
                            : firstForwardMatch(configuration.forwardRuleGroups, url, method);
    if (!matched) return matched.error().description();
    std::optional<RequestForwardMatch> forwardMatch = std::move(matched.value());

    const bool inScope =
        SourceAppPolicy::allows(sourceAppName, sourceAppExecutableName, configuration.sourceApps);
    context.inScope = inScope;

    if (inScope && forwardMatch) {
        const auto& target = forwardMatch->target;
        context.upstreamUsesTLS = target.usesTLS();
        context.upstreamInsecure = forwardMatch->insecureUpstream && context.upstreamUsesTLS;
        path = target.forwardedPath(forwardMatch->relativePathAndQuery);
        context.destination = Destination{target.host, target.port};
    } else {
        forwardMatch.reset();
        if (configuration.rewriteToLocalhost) {
            context.destination = Destination{"127.0.0.1", configuration.targetPort};
            context.upstreamUsesTLS = false;
        } else {
            context.upstreamUsesTLS = isHTTPS || targetUsesTLS;
        }
    }

    context.upstreamCAFile = configuration.upstreamCAFile;

    Diagnosis diagnosis;
    diagnosis.inScope = inScope;
    diagnosis.forwardMatch = forwardMatch ? &*forwardMatch : nullptr;
    diagnosis.sourceAppName = sourceAppName;
    diagnosis.sourceAppDiagnostics = sourceAppDiagnostics;
    diagnosis.selectedApps = configuration.sourceApps;

    std::vector<HTTPHeaderField> requestFields;
    if (inScope) {
        for (const auto& rule : configuration.cors.rules) {
            if (rule.matches(url)) {
                diagnosis.corsRules.push_back(&rule);
                context.corsRules.push_back(rule);
            }
        }
        if (!diagnosis.corsRules.empty()) {
            context.corsHeaders = CORSConfiguration::responseHeaders(head.headers);
            context.shouldHandleCORSPreflight = method == "OPTIONS";
        }

        diagnosis.mockRule = firstMockResponse(configuration.mockRules, url, method);
        if (diagnosis.mockRule) {
            context.mockRule = *diagnosis.mockRule;
        } else {
            diagnosis.mapLocalRule = firstMapLocal(configuration.mapLocalRules, url, method);
            if (diagnosis.mapLocalRule) context.mapLocalRule = *diagnosis.mapLocalRule;
        }
        diagnosis.throttleRule = firstThrottle(configuration.throttleRules, url);
        if (diagnosis.throttleRule) context.throttleRule = *diagnosis.throttleRule;

        // `HTTPHeader::applies`, with each rule's text parsed only once.
        const HeaderMatchContext matchContext{url, method, sourceAppName};
        for (const auto& rule : configuration.additionalHeaders) {
            if (!rule.isEnabled || !rule.rules.matches(matchContext)) continue;
            auto fields = rule.parsedHeaderFields();
            if (!fields) continue;
            // The engine frames each message itself.
            std::erase_if(fields.value(),
                          [](const HTTPHeaderField& field) { return isFramingField(field.name); });
            if (fields->empty()) continue;
            auto& target =
                rule.stage == HeaderInjectionStage::response ? context.responseHeaderFields : requestFields;
            target.insert(target.end(), fields->begin(), fields->end());
            if (rule.stage == HeaderInjectionStage::response) {
                context.responseHeaders.push_back(rule);
            } else {
                context.requestHeaderRules.push_back(rule);
            }
            diagnosis.headerRules.emplace_back(&rule, std::move(fields).value());
        }
    }

    context.proxyDebugHeaders = diagnosticHeaders(diagnosis);

    context.forwardHead.method = method;
    context.forwardHead.version = head.version;
    context.forwardHead.target = std::move(path);
    context.forwardHead.headers = rewrittenHeaders(head.headers, context.destination, requestFields);
    context.matchedURL = url;
    context.forwardMatch = std::move(forwardMatch);
    return context;
}

}  // namespace orlinth

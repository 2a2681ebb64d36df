#include "core/model/RequestForwardRule.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "core/model/Text.hpp"

namespace orlinth {

namespace {

constexpr std::string_view kExcludePrefix = "excludeFilter://";

RequestForwardRuleError invalidTarget(int lineNumber) {
    return {RequestForwardRuleError::Kind::invalidTarget, lineNumber};
}

RequestForwardRuleError invalidLine(int lineNumber) {
    return {RequestForwardRuleError::Kind::invalidLine, lineNumber};
}

}  // namespace

std::string RequestForwardRuleError::description() const {
    const std::string line = std::to_string(lineNumber);
    switch (kind) {
        case Kind::invalidLine:
            return "请求转发规则第 " + line + " 行格式无效，应为：匹配文本 目标URL。";
        case Kind::invalidTarget:
            return "请求转发规则第 " + line + " 行目标地址无效，仅支持 http/https URL。";
    }
    return {};
}

// MARK: RequestForwardTarget

Result<RequestForwardTarget, RequestForwardRuleError> RequestForwardTarget::parse(std::string_view rawText,
                                                                                  int lineNumber) {
    auto parsed = boost::urls::parse_uri(boost::core::string_view(rawText.data(), rawText.size()));
    if (!parsed) return invalidTarget(lineNumber);
    const boost::urls::url_view& url = *parsed;

    RequestForwardTarget target;
    target.scheme = text::lowercased(std::string_view(url.scheme().data(), url.scheme().size()));
    // WebSocket targets ("ws", "wss") name the same transports as "http" and
    // "https": a handshake forwarded there is an HTTP request like any other.
    if (target.scheme != "http" && target.scheme != "https" && target.scheme != "ws" &&
        target.scheme != "wss")
        return invalidTarget(lineNumber);

    // The host as written; an IPv6 literal without its brackets.
    if (!url.has_authority()) return invalidTarget(lineNumber);
    auto host = url.encoded_host_address();
    if (host.empty()) return invalidTarget(lineNumber);
    target.host.assign(host.data(), host.size());

    target.port = target.usesTLS() ? 443 : 80;
    auto port = url.port();
    if (url.has_port() && !port.empty()) {
        // RFC 3986 allows any number of digits; only values up to 65535 are ports.
        std::uint32_t value = 0;
        for (char c : port) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return invalidTarget(lineNumber);
        }
        target.port = static_cast<std::uint16_t>(value);
    }

    auto path = url.encoded_path();
    target.pathPrefix.assign(path.data(), path.size());
    return target;
}

std::string RequestForwardTarget::forwardedPath(std::string_view relativePathAndQuery) const {
    const std::string_view r = relativePathAndQuery;
    std::string normalized;
    if (r.empty()) {
        normalized = "/";
    } else if (r.front() == '/' || r.front() == '?') {
        normalized = r;
    } else {
        normalized = "/" + std::string(r);
    }
    const std::string& p = pathPrefix;
    if (p.empty()) return normalized;
    if (normalized == "/") {
        if (r.empty()) return p;
        return p.back() == '/' ? p : p + "/";
    }
    if (p.back() == '/' && normalized.front() == '/') return p + normalized.substr(1);
    return p + normalized;
}

// MARK: RequestForwardRule

Result<std::optional<RequestForwardRule>, RequestForwardRuleError> RequestForwardRule::fromEntry(
    const ForwardRuleEntry& entry, int lineNumber) {
    if (entry.isEmptyDraft()) return std::optional<RequestForwardRule>();
    std::string matchText = entry.trimmedMatchText();
    std::string targetURL = entry.trimmedTargetURL();
    if (matchText.empty() || targetURL.empty()) return invalidLine(lineNumber);
    auto target = RequestForwardTarget::parse(targetURL, lineNumber);
    if (!target) return target.error();
    return std::optional<RequestForwardRule>(
        RequestForwardRule{std::move(matchText), std::move(target).value(), entry.methodTokens(),
                           entry.excludeFilters(), lineNumber, entry.insecureUpstream});
}

Result<std::optional<RequestForwardRule>, RequestForwardRuleError> RequestForwardRule::fromLegacyLine(
    std::string_view line, int lineNumber) {
    std::string trimmedLine = text::trimmed(line);
    if (trimmedLine.empty() || trimmedLine.front() == '#') return std::optional<RequestForwardRule>();
    std::vector<std::string> tokens = whistleTokens(trimmedLine);
    if (tokens.size() < 2) return invalidLine(lineNumber);
    auto target = RequestForwardTarget::parse(tokens[1], lineNumber);
    if (!target) return target.error();
    std::vector<std::string> exclusions;
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        std::string_view token = tokens[i];
        if (token.substr(0, kExcludePrefix.size()) != kExcludePrefix) continue;
        std::string value = text::trimmed(token.substr(kExcludePrefix.size()));
        if (!value.empty()) exclusions.push_back(std::move(value));
    }
    return std::optional<RequestForwardRule>(RequestForwardRule{
        std::move(tokens[0]), std::move(target).value(), {}, std::move(exclusions), lineNumber, false});
}

std::optional<RequestForwardMatch> RequestForwardRule::match(std::string_view url,
                                                             std::string_view method) const {
    auto occurrence = text::findIgnoringCase(url, matchText);
    if (!occurrence) return std::nullopt;
    if (!methods.empty()) {
        std::string requested = text::uppercased(text::trimmed(method));
        if (std::find(methods.begin(), methods.end(), requested) == methods.end()) return std::nullopt;
    }
    for (const auto& filter : excludeFilters) {
        if (text::containsIgnoringCase(url, filter)) return std::nullopt;
    }
    return RequestForwardMatch{target, std::string(url.substr(occurrence->second)),
                               static_cast<long>(text::characterCount(matchText)), matchText,
                               insecureUpstream && target.usesTLS()};
}

// MARK: Groups

Result<std::vector<RequestForwardRule>, RequestForwardRuleError> ForwardRuleGroup::parsedRules() const {
    std::vector<RequestForwardRule> compiled;
    int position = 0;
    for (const auto& entry : rules) {
        if (entry.isEmptyDraft()) continue;
        auto rule = RequestForwardRule::fromEntry(entry, ++position);
        if (!rule) return rule.error();
        if (*rule) compiled.push_back(std::move(**rule));
    }
    if (position > 0) return compiled;

    std::vector<std::string> lines = text::splitLinesDroppingEmpty(rulesText);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        auto rule = RequestForwardRule::fromLegacyLine(lines[index], static_cast<int>(index + 1));
        if (!rule) return rule.error();
        if (*rule) compiled.push_back(std::move(**rule));
    }
    return compiled;
}

Result<std::optional<RequestForwardMatch>, RequestForwardRuleError> firstForwardMatch(
    const std::vector<ForwardRuleGroup>& groups, std::string_view url, std::string_view method) {
    return CompiledForwardRules(groups).firstMatch(url, method);
}

CompiledForwardRules::CompiledForwardRules(const std::vector<ForwardRuleGroup>& groups) {
    for (const auto& group : groups) {
        if (group.isEnabled) groups_.push_back(group.parsedRules());
    }
}

Result<std::optional<RequestForwardMatch>, RequestForwardRuleError> CompiledForwardRules::firstMatch(
    std::string_view url, std::string_view method) const {
    std::optional<RequestForwardMatch> best;
    for (const auto& rules : groups_) {
        if (!rules) return rules.error();
        for (const auto& rule : *rules) {
            auto candidate = rule.match(url, method);
            if (!candidate) continue;
            const long bar = best ? best->matchLength : 0;
            if (candidate->matchLength > bar) best = std::move(candidate);
        }
    }
    return best;
}

Result<std::optional<RequestForwardTarget>, RequestForwardRuleError> firstForwardTarget(
    const std::vector<ForwardRuleGroup>& groups, std::string_view url, std::string_view method) {
    auto match = firstForwardMatch(groups, url, method);
    if (!match) return match.error();
    if (!*match) return std::optional<RequestForwardTarget>();
    return std::optional<RequestForwardTarget>((*match)->target);
}

}  // namespace orlinth

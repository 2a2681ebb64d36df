#include "core/model/MockRule.hpp"

#include <algorithm>
#include <charconv>

#include "core/model/JSONDecoder.hpp"
#include "core/model/Text.hpp"

namespace orlinth {

std::string MockRule::trimmedURL() const {
    return text::trimmed(urlContains);
}

std::vector<std::string> MockRule::methodTokens() const {
    return text::methodTokens(methods);
}

std::int64_t MockRule::statusCode() const {
    constexpr std::int64_t fallback = 200;
    std::string digits = text::trimmed(statusCodeText);
    std::string_view view(digits);
    bool negative = false;
    if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
        negative = view.front() == '-';
        view.remove_prefix(1);
    }
    if (view.empty() || !std::all_of(view.begin(), view.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return fallback;
    }
    // Read with the sign so that the most negative 64-bit value still fits.
    std::string signedText = (negative ? "-" : "") + std::string(view);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return fallback;
    return value;
}

bool MockRule::isEmptyDraft() const {
    return trimmedURL().empty() && methodTokens().empty() && text::isBlank(responseBody);
}

bool MockRule::matches(std::string_view url, std::string_view method) const {
    if (!isEnabled) return false;
    std::string needle = trimmedURL();
    if (needle.empty() || !text::containsIgnoringCase(url, needle)) return false;
    std::vector<std::string> allowed = methodTokens();
    if (allowed.empty()) return true;
    std::string requested = text::uppercased(text::trimmed(method));
    return std::find(allowed.begin(), allowed.end(), requested) != allowed.end();
}

JSON MockRule::toJSON() const {
    JSON json = JSON::object();
    json["id"] = id.string();
    json["urlContains"] = urlContains;
    json["methods"] = methods;
    json["statusCodeText"] = statusCodeText;
    json["responseBody"] = responseBody;
    json["isEnabled"] = isEnabled;
    return json;
}

Result<MockRule, std::string> MockRule::fromJSON(const JSON& json) {
    try {
        detail::StrictObjectReader reader(json, "MockRule");
        MockRule rule;
        if (!reader.uuid("id", rule.id) || !reader.string("urlContains", rule.urlContains) ||
            !reader.string("methods", rule.methods) ||
            !reader.string("statusCodeText", rule.statusCodeText) ||
            !reader.string("responseBody", rule.responseBody) ||
            !reader.boolean("isEnabled", rule.isEnabled)) {
            return reader.error;
        }
        return rule;
    } catch (const std::exception& error) {
        return std::string("MockRule: ") + error.what();
    }
}

const MockRule* firstMockResponse(const std::vector<MockRule>& rules, std::string_view url,
                                  std::string_view method) {
    for (const auto& rule : rules) {
        if (rule.matches(url, method)) return &rule;
    }
    return nullptr;
}

}  // namespace orlinth

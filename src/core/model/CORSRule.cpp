/*
 * Decides by substring whether a URL gets CORS treatment and builds the response header fields for
 * it. A configuration matches as soon as one enabled rule does, whatever the rule order. The
 * header builder is separate: it looks at the request's fields and not at the rules, so the caller
 * has to ask `matches` first. Decoding from JSON reports problems as error text, and exceptions
 * derived from `std::exception` are turned into such text too.
 */
#include "core/model/CORSRule.hpp"

#include "core/model/JSONDecoder.hpp"
#include "core/model/Text.hpp"

namespace orlinth {

namespace {

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The first field of that name (names compared without letter case).
const HTTPHeaderField* firstField(const std::vector<HTTPHeaderField>& fields, std::string_view name) {
    for (const auto& field : fields) {
        if (equalsIgnoringASCIICase(field.name, name)) return &field;
    }
    return nullptr;
}

}  // namespace

bool CORSRule::isEmptyDraft() const {
    return text::isBlank(urlContains);
}

std::string CORSRule::normalizedRule() const {
    return text::trimmed(urlContains);
}

bool CORSRule::matches(std::string_view url) const {
    if (!isEnabled) return false;
    std::string needle = normalizedRule();
    // The empty test comes first because an empty needle is contained in every string, so a blank
    // rule would otherwise match all URLs.
    return !needle.empty() && text::containsIgnoringCase(url, needle);
}

JSON CORSRule::toJSON() const {
    JSON json = JSON::object();
    json["id"] = id.string();
    json["urlContains"] = urlContains;
    json["isEnabled"] = isEnabled;
    return json;
}

Result<CORSRule, std::string> CORSRule::fromJSON(const JSON& json) {
    try {
        detail::StrictObjectReader reader(json, "CORSRule");
        CORSRule rule;
        // The chain stops at the first member that fails, so `reader.error` describes that one.
        if (!reader.uuid("id", rule.id) || !reader.string("urlContains", rule.urlContains) ||
            !reader.boolean("isEnabled", rule.isEnabled)) {
            return reader.error;
        }
        return rule;
    } catch (const std::exception& error) {
        return std::string("CORSRule: ") + error.what();
    }
}

const CORSConfiguration& CORSConfiguration::defaultConfiguration() {
    static const CORSConfiguration empty;
    return empty;
}

CORSConfiguration CORSConfiguration::fromLegacy(bool isEnabled, std::string_view urlText) {
    CORSConfiguration configuration;
    std::string url = text::trimmed(urlText);
    // A blank text gives no rule at all, even when `isEnabled` is true; a disabled one with text
    // is kept as a disabled rule.
    if (!url.empty()) configuration.rules.push_back({Uuid::random(), std::move(url), isEnabled});
    return configuration;
}

bool CORSConfiguration::matches(std::string_view url) const {
    for (const auto& rule : rules) {
        if (rule.matches(url)) return true;
    }
    return false;
}

std::vector<HTTPHeaderField> CORSConfiguration::responseHeaders(
    const std::vector<HTTPHeaderField>& requestHeaders) {
    auto valueOr = [&](std::string_view name, std::string_view fallback) {
        const HTTPHeaderField* field = firstField(requestHeaders, name);
        return field ? field->value : std::string(fallback);
    };
    // The request's origin is echoed because browsers refuse "*" together with credentials; "*" is
    // used just when no Origin field was sent. `Vary` keeps caches from serving one origin's
    // answer to another. The asked method and headers are echoed likewise, and the max age is in
    // seconds, so a preflight may be cached for up to a day.
    return {
        {"Access-Control-Allow-Origin", valueOr("Origin", "*")},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods",
         valueOr("Access-Control-Request-Method", "GET, POST, PUT, PATCH, DELETE, OPTIONS")},
        {"Access-Control-Allow-Headers",
         valueOr("Access-Control-Request-Headers",
                 "Origin, Content-Type, Accept, Authorization, X-Requested-With")},
        {"Access-Control-Max-Age", "86400"},
        {"Vary", "Origin"},
    };
}

JSON CORSConfiguration::toJSON() const {
    JSON json = JSON::object();
    json["rules"] = encodeArray(rules);
    return json;
}

Result<CORSConfiguration, std::string> CORSConfiguration::fromJSON(const JSON& json) {
    try {
        detail::StrictObjectReader reader(json, "CORSConfiguration");
        const JSON* rules = reader.member("rules");
        if (!rules) return reader.error;
        auto decoded = decodeArray<CORSRule>(*rules);
        if (!decoded) return "CORSConfiguration: \"rules\": " + decoded.error();
        return CORSConfiguration{std::move(decoded).value()};
    } catch (const std::exception& error) {
        return std::string("CORSConfiguration: ") + error.what();
    }
}

}  // namespace orlinth

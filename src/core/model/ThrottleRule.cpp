#include "core/model/ThrottleRule.hpp"

#include "core/model/JSONDecoder.hpp"
#include "core/model/Text.hpp"

namespace orlinth {

std::string ThrottleRule::trimmedURL() const {
    return text::trimmed(urlContains);
}

bool ThrottleRule::isEmptyDraft() const {
    return changesNothing() && trimmedURL().empty();
}

bool ThrottleRule::matches(std::string_view url) const {
    if (!isEnabled || changesNothing()) return false;
    std::string needle = trimmedURL();
    return needle.empty() || text::containsIgnoringCase(url, needle);
}

std::string ThrottleRule::diagnosticText() const {
    std::string needle = trimmedURL();
    return needle.empty() ? std::string("*") : needle;
}

JSON ThrottleRule::toJSON() const {
    JSON json = JSON::object();
    json["id"] = id.string();
    json["urlContains"] = urlContains;
    json["latencyMs"] = latencyMs;
    json["downloadKiBps"] = downloadKiBps;
    json["uploadKiBps"] = uploadKiBps;
    json["isEnabled"] = isEnabled;
    return json;
}

Result<ThrottleRule, std::string> ThrottleRule::fromJSON(const JSON& json) {
    try {
        detail::StrictObjectReader reader(json, "ThrottleRule");
        ThrottleRule rule;
        if (!reader.uuid("id", rule.id) || !reader.string("urlContains", rule.urlContains) ||
            !reader.integer("latencyMs", rule.latencyMs) ||
            !reader.integer("downloadKiBps", rule.downloadKiBps) ||
            !reader.integer("uploadKiBps", rule.uploadKiBps) ||
            !reader.boolean("isEnabled", rule.isEnabled)) {
            return reader.error;
        }
        return rule;
    } catch (const std::exception& error) {
        return std::string("ThrottleRule: ") + error.what();
    }
}

const ThrottleRule* firstThrottle(const std::vector<ThrottleRule>& rules, std::string_view url) {
    for (const auto& rule : rules) {
        if (rule.matches(url)) return &rule;
    }
    return nullptr;
}

const ThrottleRule* firstThrottleForEverything(const std::vector<ThrottleRule>& rules) {
    for (const auto& rule : rules) {
        if (rule.isEnabled && !rule.changesNothing() && rule.matchesEverything()) return &rule;
    }
    return nullptr;
}

}  // namespace orlinth

#include "core/model/MapLocalRule.hpp"

#include <algorithm>

#include "core/model/JSONDecoder.hpp"
#include "core/model/Text.hpp"

namespace orlinth {

std::string MapLocalRule::trimmedURL() const {
    return text::trimmed(urlContains);
}

std::vector<std::string> MapLocalRule::methodTokens() const {
    return text::methodTokens(methods);
}

bool MapLocalRule::isEmptyDraft() const {
    return trimmedURL().empty() && methodTokens().empty() && text::isBlank(localPath);
}

bool MapLocalRule::matches(std::string_view url, std::string_view method) const {
    if (!isEnabled) return false;
    std::string needle = trimmedURL();
    if (needle.empty() || text::isBlank(localPath) || !text::containsIgnoringCase(url, needle)) return false;
    std::vector<std::string> allowed = methodTokens();
    if (allowed.empty()) return true;
    std::string requested = text::uppercased(text::trimmed(method));
    return std::find(allowed.begin(), allowed.end(), requested) != allowed.end();
}

std::string MapLocalRule::pathAfterMatch(std::string_view url) const {
    std::string needle = trimmedURL();
    if (needle.empty()) return {};
    auto found = text::findIgnoringCase(url, needle);
    if (!found) return {};
    // A match that reaches into the query leaves no path.
    const std::size_t pathEnd = std::min(url.find_first_of("?#"), url.size());
    if (found->second >= pathEnd) return {};
    return std::string(url.substr(found->second, pathEnd - found->second));
}

JSON MapLocalRule::toJSON() const {
    JSON json = JSON::object();
    json["id"] = id.string();
    json["urlContains"] = urlContains;
    json["methods"] = methods;
    json["localPath"] = localPath;
    json["isEnabled"] = isEnabled;
    return json;
}

Result<MapLocalRule, std::string> MapLocalRule::fromJSON(const JSON& json) {
    try {
        detail::StrictObjectReader reader(json, "MapLocalRule");
        MapLocalRule rule;
        if (!reader.uuid("id", rule.id) || !reader.string("urlContains", rule.urlContains) ||
            !reader.string("methods", rule.methods) || !reader.string("localPath", rule.localPath) ||
            !reader.boolean("isEnabled", rule.isEnabled)) {
            return reader.error;
        }
        return rule;
    } catch (const std::exception& error) {
        return std::string("MapLocalRule: ") + error.what();
    }
}

const MapLocalRule* firstMapLocal(const std::vector<MapLocalRule>& rules, std::string_view url,
                                  std::string_view method) {
    for (const auto& rule : rules) {
        if (rule.matches(url, method)) return &rule;
    }
    return nullptr;
}

}  // namespace orlinth

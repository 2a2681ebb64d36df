/*
 * Converts the configuration snapshot to and from JSON and to and from the configuration the
 * application runs. Text passes through decode, which only parses, and then fromJSON, which checks
 * the members in a fixed order and stops at the first failure, so the error describes one problem.
 * Settings that toJSON leaves out at their defaults are optional in fromJSON and keep their
 * initial values there, which lets a written snapshot be read back unchanged in those members.
 */
#include "core/configuration/OrlinthConfigurationSnapshot.hpp"

#include <cmath>
#include <limits>

namespace orlinth {
namespace {

// The returned pointer refers into `json` and is valid only as long as that value lives
// unmodified. `error` is written only when the member is absent; a member that is present but null
// is found here and left to the caller's type check.
const JSON* requiredMember(const JSON& json, const char* key, std::string& error) {
    auto found = json.find(key);
    if (found == json.end()) {
        error = std::string("缺少成员 ") + key + "。";
        return nullptr;
    }
    return &*found;
}

// For example, key "sourceApps" with "字符串" gives "成员 sourceApps 应为字符串。".
std::string wrongType(const char* key, const char* expected) {
    return std::string("成员 ") + key + " 应为" + expected + "。";
}

// `out` is assigned only after the whole array has decoded, so on failure it keeps its earlier
// content and `error` says why.
template <class T>
bool readRules(const JSON& json, const char* key, std::vector<T>& out, std::string& error) {
    const JSON* member = requiredMember(json, key, error);
    if (!member) return false;
    if (!member->is_array()) {
        error = wrongType(key, "数组");
        return false;
    }
    auto decoded = decodeArray<T>(*member);
    if (!decoded) {
        error = std::string("成员 ") + key + " 无效（" + decoded.error() + "）。";
        return false;
    }
    out = std::move(decoded).value();
    return true;
}

}  // namespace

// The schema version and the application identifier have no counterpart in a configuration and
// keep the snapshot's initial values. A rule list added to the snapshot must be copied here and in
// configuration(), or it is lost on the way.
OrlinthConfigurationSnapshot OrlinthConfigurationSnapshot::fromConfiguration(
    const ProxyConfiguration& configuration) {
    OrlinthConfigurationSnapshot snapshot;
    snapshot.forwardRuleGroups = configuration.forwardRuleGroups;
    snapshot.headerRules = configuration.additionalHeaders;
    snapshot.corsRules = configuration.cors.rules;
    snapshot.mockRules = configuration.mockRules;
    snapshot.sourceApps = configuration.sourceApps;
    snapshot.interceptPorts = configuration.interceptPorts;
    snapshot.upstreamCAFile = configuration.upstreamCAFile;
    snapshot.mapLocalRules = configuration.mapLocalRules;
    snapshot.throttleRules = configuration.throttleRules;
    return snapshot;
}

ProxyConfiguration OrlinthConfigurationSnapshot::configuration(std::uint16_t listenPort) const {
    ProxyConfiguration configuration;
    configuration.listenPort = listenPort;
    // A snapshot holds no target port and no switches, so the port comes from the default
    // configuration and the switches below are constants, the same ones the repository writes.
    configuration.targetPort = ProxyConfiguration::defaultConfiguration().targetPort;
    configuration.additionalHeaders = headerRules;
    configuration.rewriteToLocalhost = false;
    configuration.configureSystemProxy = true;
    configuration.interceptHTTPS = true;
    configuration.cors = CORSConfiguration{corsRules};
    configuration.forwardRuleGroups = forwardRuleGroups;
    configuration.mockRules = mockRules;
    configuration.sourceApps = sourceApps;
    configuration.interceptPorts = interceptPorts;
    configuration.upstreamCAFile = upstreamCAFile;
    configuration.mapLocalRules = mapLocalRules;
    configuration.throttleRules = throttleRules;
    return configuration;
}

JSON OrlinthConfigurationSnapshot::toJSON() const {
    JSON json = JSON::object();
    json["schemaVersion"] = schemaVersion;
    json["appIdentifier"] = appIdentifier;
    json["forwardRuleGroups"] = encodeArray(forwardRuleGroups);
    json["headerRules"] = encodeArray(headerRules);
    json["corsRules"] = encodeArray(corsRules);
    json["mockRules"] = encodeArray(mockRules);
    json["sourceApps"] = sourceApps;
    // Members from here on appear only when they differ from their defaults, so a snapshot that
    // does not use them has none of these keys.
    if (interceptPorts != InterceptPorts::defaultText) json["interceptPorts"] = interceptPorts;
    if (!upstreamCAFile.empty()) json["upstreamCAFile"] = upstreamCAFile;
    if (!mapLocalRules.empty()) json["mapLocalRules"] = encodeArray(mapLocalRules);
    if (!throttleRules.empty()) json["throttleRules"] = encodeArray(throttleRules);
    return json;
}

Result<OrlinthConfigurationSnapshot, OrlinthSnapshotDecodingError> OrlinthConfigurationSnapshot::fromJSON(
    const JSON& json) {
    if (!json.is_object()) return OrlinthSnapshotDecodingError{"顶层应为 JSON 对象。"};
    OrlinthConfigurationSnapshot snapshot;
    std::string error;

    const JSON* version = requiredMember(json, "schemaVersion", error);
    if (!version) return OrlinthSnapshotDecodingError{error};
    // The unsigned test must come first because is_number_integer is also true for unsigned
    // values. 1 is parsed as unsigned, -1 goes to the next branch, and a value above the signed
    // 64-bit maximum is refused instead of wrapping in the cast.
    if (version->is_number_unsigned()) {
        if (version->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return OrlinthSnapshotDecodingError{wrongType("schemaVersion", "整数")};
        snapshot.schemaVersion = static_cast<std::int64_t>(version->get<std::uint64_t>());
    } else if (version->is_number_integer()) {
        snapshot.schemaVersion = version->get<std::int64_t>();
    } else if (version->is_number_float()) {
        // A number written with a fraction part of zero is still an integer.
        double value = version->get<double>();
        // The limit lies below 2^63, about 9.22e18, so the cast stays in range. 2.0 is accepted as
        // 2, while 1.5 fails the first test and 1e19 the second.
        if (!(std::trunc(value) == value && std::fabs(value) < 9.0e18))
            return OrlinthSnapshotDecodingError{wrongType("schemaVersion", "整数")};
        snapshot.schemaVersion = static_cast<std::int64_t>(value);
    } else {
        return OrlinthSnapshotDecodingError{wrongType("schemaVersion", "整数")};
    }

    const JSON* identifier = requiredMember(json, "appIdentifier", error);
    if (!identifier) return OrlinthSnapshotDecodingError{error};
    if (!identifier->is_string()) return OrlinthSnapshotDecodingError{wrongType("appIdentifier", "字符串")};
    snapshot.appIdentifier = identifier->get<std::string>();

    // The chain stops at the first list that fails, so `error` still holds that list's message.
    if (!readRules(json, "forwardRuleGroups", snapshot.forwardRuleGroups, error) ||
        !readRules(json, "headerRules", snapshot.headerRules, error) ||
        !readRules(json, "corsRules", snapshot.corsRules, error) ||
        !readRules(json, "mockRules", snapshot.mockRules, error))
        return OrlinthSnapshotDecodingError{error};

    const JSON* sourceApps = requiredMember(json, "sourceApps", error);
    if (!sourceApps) return OrlinthSnapshotDecodingError{error};
    if (!sourceApps->is_string()) return OrlinthSnapshotDecodingError{wrongType("sourceApps", "字符串")};
    snapshot.sourceApps = sourceApps->get<std::string>();

    // These two may be missing, but a present member must be a string: an explicit null is an
    // error, not a default.
    for (auto [key, member] : {std::pair{"interceptPorts", &snapshot.interceptPorts},
                               std::pair{"upstreamCAFile", &snapshot.upstreamCAFile}}) {
        auto found = json.find(key);
        if (found == json.end()) continue;
        if (!found->is_string()) return OrlinthSnapshotDecodingError{wrongType(key, "字符串")};
        *member = found->get<std::string>();
    }
    // Without the contains test, readRules would report an absent member as missing. When present,
    // the list is held to the same rules as the required ones.
    if (json.contains("mapLocalRules") && !readRules(json, "mapLocalRules", snapshot.mapLocalRules, error))
        return OrlinthSnapshotDecodingError{error};
    if (json.contains("throttleRules") && !readRules(json, "throttleRules", snapshot.throttleRules, error))
        return OrlinthSnapshotDecodingError{error};
    return snapshot;
}

Result<OrlinthConfigurationSnapshot, OrlinthSnapshotDecodingError> OrlinthConfigurationSnapshot::decode(
    std::string_view data) {
    JSON json;
    // parse_error derives from JSON::exception, so its handler has to come first; in the other
    // order the byte position would never reach the message.
    try {
        json = JSON::parse(data);
    } catch (const JSON::parse_error& error) {
        return OrlinthSnapshotDecodingError{"不是有效的 JSON（第 " + std::to_string(error.byte) +
                                            " 个字节附近）。"};
    } catch (const JSON::exception&) {
        return OrlinthSnapshotDecodingError{"不是有效的 JSON。"};
    }
    return fromJSON(json);
}

}  // namespace orlinth

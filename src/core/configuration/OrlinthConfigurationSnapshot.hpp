#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration/OrlinthDefaults.hpp"
#include "core/model/CORSRule.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "core/model/JSON.hpp"
#include "core/model/MockRule.hpp"
#include "core/model/ProxyConfiguration.hpp"
#include "core/model/Result.hpp"

namespace orlinth {

// Bytes that are not a complete configuration snapshot. The description is the
// user-facing text.
struct OrlinthSnapshotDecodingError {
    std::string detail;

    std::string description() const { return "配置快照无法读取：" + detail; }
    friend bool operator==(const OrlinthSnapshotDecodingError&,
                           const OrlinthSnapshotDecodingError&) = default;
};

// The portable form of the rule configuration: what is stored, exported and
// imported.
struct OrlinthConfigurationSnapshot {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::string appIdentifier = std::string(OrlinthDefaults::appIdentifier);
    std::vector<ForwardRuleGroup> forwardRuleGroups;
    std::vector<HTTPHeader> headerRules;
    std::vector<CORSRule> corsRules;
    std::vector<MockRule> mockRules;
    std::string sourceApps;
    // Settings added later, optional in the JSON form (written only when
    // they differ from their defaults, so a snapshot without them reads and
    // writes as before).
    std::string interceptPorts = std::string(InterceptPorts::defaultText);
    std::string upstreamCAFile;
    // Rule kinds added later, optional in the JSON form like the settings
    // above (written only when not empty).
    std::vector<MapLocalRule> mapLocalRules;
    std::vector<ThrottleRule> throttleRules;

    // Schema version 1, the fixed identifier and the configuration's rules.
    static OrlinthConfigurationSnapshot fromConfiguration(const ProxyConfiguration& configuration);
    // The configuration the application runs with these rules.
    ProxyConfiguration configuration(std::uint16_t listenPort) const;

    // The seven members in field order, then "interceptPorts" and
    // "upstreamCAFile" when they are not the defaults, and
    // "mapLocalRules" and "throttleRules" when they are not empty.
    JSON toJSON() const;
    // All seven members are required with their types; "interceptPorts" and
    // "upstreamCAFile" may be missing but must be strings when present,
    // "mapLocalRules" and "throttleRules" may be missing but must be valid
    // arrays when present;
    // other members are ignored.
    static Result<OrlinthConfigurationSnapshot, OrlinthSnapshotDecodingError> fromJSON(const JSON& json);
    static Result<OrlinthConfigurationSnapshot, OrlinthSnapshotDecodingError> decode(std::string_view data);

    friend bool operator==(const OrlinthConfigurationSnapshot&,
                           const OrlinthConfigurationSnapshot&) = default;
};

}  // namespace orlinth

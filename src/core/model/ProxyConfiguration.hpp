#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/CORSRule.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "core/model/InterceptPorts.hpp"
#include "core/model/MapLocalRule.hpp"
#include "core/model/MockRule.hpp"
#include "core/model/RequestForwardRule.hpp"
#include "core/model/ThrottleRule.hpp"

namespace orlinth {

struct ProxyConfiguration {
    std::uint16_t listenPort = 9090;
    std::uint16_t targetPort = 3000;
    std::vector<HTTPHeader> additionalHeaders;
    bool rewriteToLocalhost = false;
    bool configureSystemProxy = true;
    bool interceptHTTPS = true;
    CORSConfiguration cors;
    std::vector<ForwardRuleGroup> forwardRuleGroups;
    std::vector<MockRule> mockRules;
    std::string sourceApps;
    // URLs served from local files (after the mocks).
    std::vector<MapLocalRule> mapLocalRules;
    // Slow-network rules: added latency and paced bodies.
    std::vector<ThrottleRule> throttleRules;
    // The ports whose CONNECTs are decrypted (`InterceptPorts` text).
    std::string interceptPorts = std::string(InterceptPorts::defaultText);
    // A PEM file of further trusted roots for upstream TLS, besides the
    // system's; empty: the system's roots only.
    std::string upstreamCAFile;
    // `forwardRuleGroups` compiled, in the snapshots of a configuration
    // store; empty in any copy (the rules are then compiled per lookup).
    CompiledForwardRulesSlot compiledForwardRules;

    // Computed once per process on first use, then reused unchanged.
    static const ProxyConfiguration& defaultConfiguration();

    bool requiresSourceAppMatching() const;
    // `executableName`: the process's executable name when the resolver knows
    // it; a selection token may match either name (SourceAppPolicy::allows).
    bool allowsSourceApp(const std::optional<std::string>& sourceAppName,
                         const std::optional<std::string>& executableName = std::nullopt) const;
    bool allowsHTTPSInterceptionSourceApp(
        const std::optional<std::string>& sourceAppName,
        const std::optional<std::string>& executableName = std::nullopt) const;

    // Whether a CONNECT to `port` is decrypted (when interception is on and
    // the application is selected). A list that does not parse counts as
    // the default, 443 only.
    bool interceptsPort(std::uint16_t port) const;

    friend bool operator==(const ProxyConfiguration&, const ProxyConfiguration&) = default;
};

}  // namespace orlinth

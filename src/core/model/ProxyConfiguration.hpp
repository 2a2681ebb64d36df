#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/CORSRule.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "core/model/MockRule.hpp"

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

    friend bool operator==(const ProxyConfiguration&, const ProxyConfiguration&) = default;
};

}  // namespace orlinth

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/configuration/OrlinthConfigurationError.hpp"
#include "core/configuration/OrlinthConfigurationSnapshot.hpp"
#include "core/model/Result.hpp"

namespace orlinth::OrlinthConfigurationValidator {

// Normalization before anything is stored: text fields trimmed, empty drafts
// dropped, derived text rebuilt, enabled rules that cannot work rejected.
// Each function keeps the order and the identifiers of the elements it keeps,
// and either returns a complete result or fails with the first error (a
// validation error, or the header parser's error for an enabled header rule).

Result<OrlinthConfigurationSnapshot, OrlinthConfigurationError> normalizedSnapshot(
    const OrlinthConfigurationSnapshot& snapshot);
Result<ProxyConfiguration, OrlinthConfigurationError> normalizedConfiguration(
    const ProxyConfiguration& configuration);
Result<std::vector<ForwardRuleGroup>, OrlinthConfigurationError> normalizedForwardRuleGroups(
    const std::vector<ForwardRuleGroup>& groups);
Result<std::vector<HTTPHeader>, OrlinthConfigurationError> normalizedHeaders(
    const std::vector<HTTPHeader>& headers);
std::vector<CORSRule> normalizedCORSRules(const std::vector<CORSRule>& rules);
Result<std::vector<MockRule>, OrlinthConfigurationError> normalizedMockRules(
    const std::vector<MockRule>& rules);
// Trimmed; empty drafts dropped; an enabled rule with a match needs an
// absolute local path (the file itself is looked at when a request comes).
Result<std::vector<MapLocalRule>, OrlinthConfigurationError> normalizedMapLocalRules(
    const std::vector<MapLocalRule>& rules);
// Trimmed; empty drafts dropped; figures within their bounds (also for a
// disabled rule: a figure out of bounds is never meant).
Result<std::vector<ThrottleRule>, OrlinthConfigurationError> normalizedThrottleRules(
    const std::vector<ThrottleRule>& rules);
std::string normalizedSourceApps(std::string_view sourceApps);

}  // namespace orlinth::OrlinthConfigurationValidator

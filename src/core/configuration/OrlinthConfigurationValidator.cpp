#include "core/configuration/OrlinthConfigurationValidator.hpp"

#include "core/model/SourceAppPolicy.hpp"
#include "core/model/Text.hpp"

namespace orlinth::OrlinthConfigurationValidator {

Result<OrlinthConfigurationSnapshot, OrlinthConfigurationError> normalizedSnapshot(
    const OrlinthConfigurationSnapshot& snapshot) {
    if (snapshot.schemaVersion != OrlinthConfigurationSnapshot::currentSchemaVersion)
        return OrlinthConfigurationError(
            OrlinthConfigurationValidationError::invalidSnapshot(snapshot.schemaVersion));

    auto forwardRuleGroups = normalizedForwardRuleGroups(snapshot.forwardRuleGroups);
    if (!forwardRuleGroups) return forwardRuleGroups.error();
    auto headerRules = normalizedHeaders(snapshot.headerRules);
    if (!headerRules) return headerRules.error();
    auto corsRules = normalizedCORSRules(snapshot.corsRules);
    auto mockRules = normalizedMockRules(snapshot.mockRules);
    if (!mockRules) return mockRules.error();
    auto mapLocalRules = normalizedMapLocalRules(snapshot.mapLocalRules);
    if (!mapLocalRules) return mapLocalRules.error();
    auto throttleRules = normalizedThrottleRules(snapshot.throttleRules);
    if (!throttleRules) return throttleRules.error();

    auto interceptPorts = InterceptPorts::parse(snapshot.interceptPorts);
    if (!interceptPorts)
        return OrlinthConfigurationError(
            OrlinthConfigurationValidationError::invalidInterceptPorts(interceptPorts.error()));
    // The file itself is checked when it is set and read when it is used:
    // a file removed later must not make every other edit fail.
    std::string upstreamCAFile = text::trimmed(snapshot.upstreamCAFile);
    if (!upstreamCAFile.empty() && upstreamCAFile.front() != '/')
        return OrlinthConfigurationError(
            OrlinthConfigurationValidationError::invalidUpstreamCAFile(upstreamCAFile));

    OrlinthConfigurationSnapshot normalized;
    normalized.forwardRuleGroups = std::move(forwardRuleGroups).value();
    normalized.headerRules = std::move(headerRules).value();
    normalized.corsRules = std::move(corsRules);
    normalized.mockRules = std::move(mockRules).value();
    normalized.mapLocalRules = std::move(mapLocalRules).value();
    normalized.throttleRules = std::move(throttleRules).value();
    normalized.sourceApps = normalizedSourceApps(snapshot.sourceApps);
    normalized.interceptPorts = interceptPorts->text();
    normalized.upstreamCAFile = std::move(upstreamCAFile);
    return normalized;
}

Result<ProxyConfiguration, OrlinthConfigurationError> normalizedConfiguration(
    const ProxyConfiguration& configuration) {
    auto snapshot = normalizedSnapshot(OrlinthConfigurationSnapshot::fromConfiguration(configuration));
    if (!snapshot) return snapshot.error();
    return snapshot->configuration(configuration.listenPort);
}

Result<std::vector<ForwardRuleGroup>, OrlinthConfigurationError> normalizedForwardRuleGroups(
    const std::vector<ForwardRuleGroup>& groups) {
    std::vector<ForwardRuleGroup> result;
    result.reserve(groups.size());
    for (ForwardRuleGroup group : groups) {
        group.name = text::trimmed(group.name);
        // Every entry is trimmed and kept, empty drafts included.
        bool allEmptyDrafts = true;
        for (auto& entry : group.rules) {
            entry.matchText = text::trimmed(entry.matchText);
            entry.targetURL = text::trimmed(entry.targetURL);
            entry.methods = text::trimmed(entry.methods);
            entry.excludeFilter = text::trimmed(entry.excludeFilter);
            if (!entry.isEmptyDraft()) allEmptyDrafts = false;
        }
        // The rule lines of the filled entries, else the trimmed text.
        group.rulesText = group.normalizedRulesText();
        if (allEmptyDrafts && group.rulesText.empty()) continue;
        if (group.isEnabled) {
            auto compiled = group.parsedRules();
            if (!compiled)
                return OrlinthConfigurationError(
                    OrlinthConfigurationValidationError::invalidForwardRule(compiled.error()));
        }
        result.push_back(std::move(group));
    }
    return result;
}

Result<std::vector<HTTPHeader>, OrlinthConfigurationError> normalizedHeaders(
    const std::vector<HTTPHeader>& headers) {
    std::vector<HTTPHeader> result;
    result.reserve(headers.size());
    for (HTTPHeader header : headers) {
        header.headersText = text::trimmed(header.headersText);
        header.rules.urlContains = text::trimmed(header.rules.urlContains);
        header.rules.methods = text::trimmed(header.rules.methods);
        header.rules.sourceApps.clear();
        if (header.headersText.empty()) continue;
        auto fields = header.parsedHeaderFields();
        if (header.isEnabled && !fields) return OrlinthConfigurationError(fields.error());
        if (fields && !fields->empty()) {
            header.name = fields->front().name;
            header.value = fields->front().value;
        } else {
            header.name.clear();
            header.value.clear();
        }
        result.push_back(std::move(header));
    }
    return result;
}

std::vector<CORSRule> normalizedCORSRules(const std::vector<CORSRule>& rules) {
    std::vector<CORSRule> result;
    result.reserve(rules.size());
    for (CORSRule rule : rules) {
        rule.urlContains = text::trimmed(rule.urlContains);
        if (rule.urlContains.empty()) continue;
        result.push_back(std::move(rule));
    }
    return result;
}

Result<std::vector<MockRule>, OrlinthConfigurationError> normalizedMockRules(
    const std::vector<MockRule>& rules) {
    std::vector<MockRule> result;
    result.reserve(rules.size());
    for (MockRule rule : rules) {
        rule.urlContains = text::trimmed(rule.urlContains);
        rule.methods = text::trimmed(rule.methods);
        rule.statusCodeText = text::trimmed(rule.statusCodeText);
        // The response body is kept exactly as written.
        if (rule.isEmptyDraft()) continue;
        if (rule.isEnabled) {
            if (rule.urlContains.empty()) continue;
            auto status = rule.statusCode();
            if (status < 100 || status > 599)
                return OrlinthConfigurationError(OrlinthConfigurationValidationError::invalidMock());
        }
        result.push_back(std::move(rule));
    }
    return result;
}

Result<std::vector<MapLocalRule>, OrlinthConfigurationError> normalizedMapLocalRules(
    const std::vector<MapLocalRule>& rules) {
    std::vector<MapLocalRule> result;
    result.reserve(rules.size());
    for (MapLocalRule rule : rules) {
        rule.urlContains = text::trimmed(rule.urlContains);
        rule.methods = text::trimmed(rule.methods);
        rule.localPath = text::trimmed(rule.localPath);
        if (rule.isEmptyDraft()) continue;
        if (rule.isEnabled && !rule.urlContains.empty() &&
            (rule.localPath.empty() || rule.localPath.front() != '/'))
            return OrlinthConfigurationError(
                OrlinthConfigurationValidationError::invalidMapLocalPath(rule.localPath));
        result.push_back(std::move(rule));
    }
    return result;
}

Result<std::vector<ThrottleRule>, OrlinthConfigurationError> normalizedThrottleRules(
    const std::vector<ThrottleRule>& rules) {
    std::vector<ThrottleRule> result;
    result.reserve(rules.size());
    for (ThrottleRule rule : rules) {
        rule.urlContains = text::trimmed(rule.urlContains);
        if (rule.isEmptyDraft()) continue;
        if (rule.latencyMs < 0 || rule.latencyMs > ThrottleRule::maximumLatencyMs)
            return OrlinthConfigurationError(OrlinthConfigurationValidationError::invalidThrottleLatency());
        for (auto rate : {rule.downloadKiBps, rule.uploadKiBps}) {
            if (rate < 0 || rate > ThrottleRule::maximumKiBps)
                return OrlinthConfigurationError(OrlinthConfigurationValidationError::invalidThrottleRate());
        }
        result.push_back(std::move(rule));
    }
    return result;
}

std::string normalizedSourceApps(std::string_view sourceApps) {
    std::string joined;
    for (const auto& token : SourceAppPolicy::tokens(sourceApps)) {
        if (!joined.empty()) joined += '\n';
        joined += token;
    }
    return joined;
}

}  // namespace orlinth::OrlinthConfigurationValidator

/*
 * Builds rule records that each get a new random identifier, so a test spells out only the fields
 * it cares about. Two calls with equal arguments still differ in identifier; a test that needs the
 * same one copies the record or writes it out by hand.
 */
#pragma once

#include <string>
#include <vector>

#include "core/configuration/OrlinthConfigurationSnapshot.hpp"

// Small builders of rule records for the configuration tests.
namespace orlinth::test {

inline ForwardRuleEntry forwardEntry(std::string match, std::string target, std::string methods = "",
                                     std::string exclude = "") {
    return ForwardRuleEntry{Uuid::random(), std::move(match), std::move(target), std::move(methods),
                            std::move(exclude)};
}

inline ForwardRuleGroup forwardGroup(std::string name, std::vector<ForwardRuleEntry> entries,
                                     bool enabled = true, std::string rulesText = "") {
    return ForwardRuleGroup::make(Uuid::random(), std::move(name), std::move(rulesText), std::move(entries),
                                  enabled);
}

// Name and value start empty and only the header text is filled; normalization derives the other
// two when the rule is saved.
inline HTTPHeader headerRule(std::string text, bool enabled = true, HeaderMatchRules rules = {}) {
    return HTTPHeader::make(Uuid::random(), "", "", std::move(text), HeaderInjectionStage::request, enabled,
                            std::move(rules));
}

inline CORSRule corsRule(std::string urlContains, bool enabled = true) {
    return CORSRule{Uuid::random(), std::move(urlContains), enabled};
}

// The status is text, so a test can pass a value such as "700" and leave the refusal to
// validation.
inline MockRule mockRule(std::string url, std::string status = "200", std::string body = "{}",
                         bool enabled = true, std::string methods = "") {
    return MockRule{Uuid::random(),    std::move(url),  std::move(methods),
                    std::move(status), std::move(body), enabled};
}

}  // namespace orlinth::test

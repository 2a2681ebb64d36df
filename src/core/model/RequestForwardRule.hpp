#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/Result.hpp"

namespace orlinth {

struct RequestForwardRuleError {
    enum class Kind { invalidLine, invalidTarget };
    Kind kind;
    int lineNumber;

    std::string description() const;
    friend bool operator==(const RequestForwardRuleError&, const RequestForwardRuleError&) = default;
};

struct RequestForwardTarget {
    std::string scheme;  // "http", "https", or the WebSocket forms "ws", "wss"
    std::string host;
    std::uint16_t port = 80;
    std::string pathPrefix;

    bool usesTLS() const { return scheme == "https" || scheme == "wss"; }
    static Result<RequestForwardTarget, RequestForwardRuleError> parse(std::string_view rawText,
                                                                       int lineNumber);
    std::string forwardedPath(std::string_view relativePathAndQuery) const;

    friend bool operator==(const RequestForwardTarget&, const RequestForwardTarget&) = default;
};

struct RequestForwardMatch {
    RequestForwardTarget target;
    std::string relativePathAndQuery;
    long matchLength = 0;
    std::string matchText;
    // The rule takes its TLS target's certificate without verification.
    bool insecureUpstream = false;

    friend bool operator==(const RequestForwardMatch&, const RequestForwardMatch&) = default;
};

struct RequestForwardRule {
    std::string matchText;
    RequestForwardTarget target;
    std::vector<std::string> methods;
    std::vector<std::string> excludeFilters;
    int lineNumber = 0;
    bool insecureUpstream = false;

    // Absent for an empty draft.
    static Result<std::optional<RequestForwardRule>, RequestForwardRuleError> fromEntry(
        const ForwardRuleEntry& entry, int lineNumber);
    // Absent for a blank or comment line.
    static Result<std::optional<RequestForwardRule>, RequestForwardRuleError> fromLegacyLine(
        std::string_view line, int lineNumber);

    std::optional<RequestForwardMatch> match(std::string_view url, std::string_view method) const;
    bool matches(std::string_view url, std::string_view method) const {
        return match(url, method).has_value();
    }

    friend bool operator==(const RequestForwardRule&, const RequestForwardRule&) = default;
};

// The best match over all enabled groups: longest match text, ties to the
// earliest group then the earliest rule. Fails with the first compile error of
// an enabled group.
Result<std::optional<RequestForwardMatch>, RequestForwardRuleError> firstForwardMatch(
    const std::vector<ForwardRuleGroup>& groups, std::string_view url, std::string_view method);
Result<std::optional<RequestForwardTarget>, RequestForwardRuleError> firstForwardTarget(
    const std::vector<ForwardRuleGroup>& groups, std::string_view url, std::string_view method);

// The enabled groups' rules compiled once (each group's rules, or its first
// compile error), for matching many requests against one configuration.
class CompiledForwardRules {
public:
    explicit CompiledForwardRules(const std::vector<ForwardRuleGroup>& groups);
    // What `firstForwardMatch` gives for the groups this was compiled from.
    Result<std::optional<RequestForwardMatch>, RequestForwardRuleError> firstMatch(
        std::string_view url, std::string_view method) const;

private:
    std::vector<Result<std::vector<RequestForwardRule>, RequestForwardRuleError>> groups_;
};

// A configuration's forward rules, compiled by whoever publishes it for
// lookups (the configuration store). A copy starts empty, so that a copy
// whose rules are edited afterwards is never matched with the rules of its
// original; it takes no part in comparisons.
class CompiledForwardRulesSlot {
public:
    CompiledForwardRulesSlot() = default;
    CompiledForwardRulesSlot(const CompiledForwardRulesSlot&) {}
    CompiledForwardRulesSlot& operator=(const CompiledForwardRulesSlot&) {
        compiled_.reset();
        return *this;
    }
    friend bool operator==(const CompiledForwardRulesSlot&, const CompiledForwardRulesSlot&) { return true; }

    void compile(const std::vector<ForwardRuleGroup>& groups) {
        compiled_ = std::make_shared<const CompiledForwardRules>(groups);
    }
    // Absent until `compile`.
    const CompiledForwardRules* get() const { return compiled_.get(); }

private:
    std::shared_ptr<const CompiledForwardRules> compiled_;
};

}  // namespace orlinth

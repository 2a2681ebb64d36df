#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/JSON.hpp"
#include "core/model/MapLocalRule.hpp"
#include "core/model/Result.hpp"
#include "core/model/ThrottleRule.hpp"
#include "core/model/Uuid.hpp"

namespace orlinth {

struct RequestForwardRule;
struct RequestForwardRuleError;

struct ForwardRuleImportResult;

// Splits a whistle line at runs of spaces (U+0020) and tabs, dropping empty tokens.
std::vector<std::string> whistleTokens(std::string_view line);

struct ForwardRuleEntry {
    Uuid id;
    std::string matchText;
    std::string targetURL;
    std::string methods;
    std::string excludeFilter;
    // The https:// (wss://) target's certificate is taken as it is, without
    // verification (a local server's self-signed one); the connection is
    // still TLS. Written to JSON only when set.
    bool insecureUpstream = false;

    std::string trimmedMatchText() const;
    std::string trimmedTargetURL() const;
    std::vector<std::string> methodTokens() const;
    std::vector<std::string> excludeFilters() const;
    bool isEmptyDraft() const;
    std::string whistleLine() const;

    // The whistle line grammar applied to one line (fresh random id).
    static std::optional<ForwardRuleEntry> fromLegacyLine(std::string_view line);
    static ForwardRuleImportResult importResult(std::string_view text);
    static std::vector<ForwardRuleEntry> importedEntries(std::string_view text);

    JSON toJSON() const;
    // Lenient decoding: fails only when the value is not an object.
    static Result<ForwardRuleEntry, std::string> fromJSON(const JSON& json);

    friend bool operator==(const ForwardRuleEntry&, const ForwardRuleEntry&) = default;
};

// A line of a whistle import that gave no rule, and why.
struct ForwardRuleImportSkip {
    int lineNumber = 0;
    // The line, trimmed.
    std::string line;
    // The user-facing reason ("不支持的协议 file://…", "缺少目标…").
    std::string reason;

    friend bool operator==(const ForwardRuleImportSkip&, const ForwardRuleImportSkip&) = default;
};

struct ForwardRuleImportResult {
    std::vector<ForwardRuleEntry> entries;
    // Lines that serve a URL from a local path (whistle `file://`,
    // `xfile://`), in line order, each with a fresh id.
    std::vector<MapLocalRule> mapLocalRules;
    // Lines that slow their pattern down (whistle `reqDelay://`,
    // `resDelay://`, `reqSpeed://`, `resSpeed://`), in line order.
    std::vector<ThrottleRule> throttleRules;
    std::vector<int> skippedLineNumbers;
    // The same lines as `skippedLineNumbers`, in the same order, with their
    // text and reason.
    std::vector<ForwardRuleImportSkip> skippedLines;

    std::size_t skippedCount() const { return skippedLineNumbers.size(); }
    std::size_t importedCount() const { return entries.size() + mapLocalRules.size() + throttleRules.size(); }
    // One line per skipped line, "第 3 行：缺少目标…"; empty when nothing
    // was skipped.
    std::string skippedLinesText() const;
    friend bool operator==(const ForwardRuleImportResult&, const ForwardRuleImportResult&) = default;
};

struct ForwardRuleGroup {
    Uuid id;
    std::string name;
    std::string rulesText;
    std::vector<ForwardRuleEntry> rules;
    bool isEnabled = true;

    // Without an entry list, the entries are derived from `rulesText`.
    static ForwardRuleGroup make(Uuid id, std::string name, std::string rulesText,
                                 std::optional<std::vector<ForwardRuleEntry>> rules, bool isEnabled);

    std::string trimmedName() const;
    bool isEmptyDraft() const;
    std::string normalizedRulesText() const;
    Result<std::vector<RequestForwardRule>, RequestForwardRuleError> parsedRules() const;

    JSON toJSON() const;
    // Lenient decoding with the migration of text-only groups.
    static Result<ForwardRuleGroup, std::string> fromJSON(const JSON& json);

    friend bool operator==(const ForwardRuleGroup&, const ForwardRuleGroup&) = default;
};

// The import into a group done by the panel's import window: returns the error
// text to show (empty when everything was imported) and updates `group` when
// at least one forward entry was accepted. Map-local and throttle rules of
// the lines are in `result.mapLocalRules` and `result.throttleRules`, for the
// caller to add to the configuration (`changed` is also true when only they
// were accepted).
struct ForwardRuleGroupImportOutcome {
    bool changed = false;
    std::string errorText;
    // What the window does: nothing accepted keeps the pasted text and stays
    // open; everything accepted closes it; a partial import clears the pasted
    // text and stays open with the error text.
    bool closesWindow = false;
    bool clearsPastedText = false;
    // The per-line result the text comes from.
    ForwardRuleImportResult result;
};
ForwardRuleGroupImportOutcome importIntoGroup(ForwardRuleGroup& group, std::string_view pastedText);

}  // namespace orlinth

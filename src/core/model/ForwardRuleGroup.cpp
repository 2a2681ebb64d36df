/*
 * Reads lines of the whistle grammar into forward entries, map-local rules and throttle rules, and
 * converts entries and groups to and from text and JSON. A pasted text goes through
 * `importResult`, which tries a line as throttle, then map-local, then forward, and records a
 * reason when it gives no rule; `importIntoGroup` then merges the forward entries into a group.
 * Groups decoded from JSON pass through `make`, which derives entries from the text when no list
 * is given. Entries take precedence over the text, which is rebuilt from them after an import.
 */
#include "core/model/ForwardRuleGroup.hpp"

#include <charconv>

#include "core/model/JSONDecoder.hpp"
#include "core/model/RequestForwardRule.hpp"
#include "core/model/Text.hpp"

namespace orlinth {

namespace {

// Stands in when a decoded group's `name` is missing or not a string; an empty string in the JSON
// is kept.
constexpr const char* kDefaultGroupName = "请求转发";
constexpr std::string_view kExcludePrefix = "excludeFilter://";

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

// Folds only `text`, so `prefix` must be given in lower case; a prefix with a capital letter can
// never match.
bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

// The whistle method token: "method://get|post" and its spellings. Returns the
// method list of the token ("GET, POST"), or nothing when it is not one or has
// nothing after its prefix.
std::optional<std::string> methodList(std::string_view token) {
    // The prefixes are ASCII, so testing the lower-cased token is an ASCII
    // case-insensitive prefix test, and the remainder starts at the same byte.
    static constexpr std::string_view prefixes[] = {"method://", "methods://", "method=", "methods="};
    for (std::string_view prefix : prefixes) {
        if (!startsWithIgnoringASCIICase(token, prefix)) continue;
        std::string remainder = text::trimmed(token.substr(prefix.size()));
        if (remainder.empty()) return std::nullopt;
        std::vector<std::string> pieces = text::splitTrimmed(remainder, U",\uFF0C|");
        for (auto& piece : pieces) piece = text::uppercased(piece);
        return joined(pieces, ", ");
    }
    return std::nullopt;
}

// The entries derived from a text-only group: every non-empty line read with
// the whistle grammar; lines without an entry are dropped silently.
std::vector<ForwardRuleEntry> entriesFromRulesText(std::string_view rulesText) {
    std::vector<ForwardRuleEntry> entries;
    for (const auto& line : text::splitLinesDroppingEmpty(rulesText)) {
        if (auto entry = ForwardRuleEntry::fromLegacyLine(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

// A lenient text member: missing, null or not a string gives the fallback.
std::string lenientString(const JSON& json, const char* key, std::string_view fallback = {}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::string(fallback);
    return it->get_ref<const std::string&>();
}

// Expects a lower-cased scheme; `skipReason` lowers it before asking.
bool isForwardScheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// A whistle line that serves its pattern from a local path: "pattern
// file:///abs/path" or "xfile://" (whistle's form that falls back to the
// network when the file is missing; here a missing file is answered 404),
// with method filters as for forward lines. Nothing when the line is not
// one; a skip reason when it is one that cannot be imported.
std::optional<Result<MapLocalRule, std::string>> mapLocalLine(const std::vector<std::string>& tokens) {
    if (tokens.size() < 2) return std::nullopt;
    std::string_view target = tokens[1];
    std::string_view path;
    for (std::string_view prefix : {std::string_view("file://"), std::string_view("xfile://")}) {
        if (startsWithIgnoringASCIICase(target, prefix)) path = target.substr(prefix.size());
    }
    if (path.data() == nullptr) return std::nullopt;
    if (path.empty() || path.front() != '/')
        return Result<MapLocalRule, std::string>("本地路径需要是绝对路径：" + std::string(target) +
                                                 "（例如 file:///home/me/site）。");
    std::vector<std::string> methodLists;
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        if (auto methods = methodList(tokens[i])) methodLists.push_back(std::move(*methods));
    }
    MapLocalRule rule;
    rule.id = Uuid::random();
    rule.urlContains = tokens[0];
    rule.localPath = std::string(path);
    rule.methods = joined(methodLists, ", ");
    return Result<MapLocalRule, std::string>(std::move(rule));
}

// A whistle line that slows its pattern down: "pattern reqDelay://100
// resSpeed://50 ..." (request and response delays in milliseconds, added
// together; upload and download speeds in KiB/s). Nothing when its first
// operation is not one of these; a skip reason for a value that is not a
// whole number.
std::optional<Result<ThrottleRule, std::string>> throttleLine(const std::vector<std::string>& tokens) {
    if (tokens.size() < 2) return std::nullopt;
    static constexpr std::string_view delays[] = {"reqdelay://", "resdelay://"};
    static constexpr std::string_view speeds[] = {"reqspeed://", "resspeed://"};
    auto protocolOf = [](std::string_view token) -> std::optional<std::string_view> {
        for (auto prefix : {delays[0], delays[1], speeds[0], speeds[1]})
            if (startsWithIgnoringASCIICase(token, prefix)) return prefix;
        return std::nullopt;
    };
    // The second token alone decides whether this is a throttle line; a delay or speed after a
    // forward target does not make it one.
    if (!protocolOf(tokens[1])) return std::nullopt;
    ThrottleRule rule;
    rule.id = Uuid::random();
    rule.urlContains = tokens[0];
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        auto protocol = protocolOf(tokens[i]);
        // Once the line counts as a throttle line, tokens of other protocols are ignored rather
        // than refused.
        if (!protocol) continue;
        const std::string_view value = std::string_view(tokens[i]).substr(protocol->size());
        std::int64_t number = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // The number must use up the whole value: "100ms" stops at the "m" and is refused, "-5"
        // parses but is negative, and a value too large for 64 bits sets `error`. One bad value
        // rejects the whole line.
        if (value.empty() || error != std::errc() || end != value.data() + value.size() || number < 0)
            return Result<ThrottleRule, std::string>("限速值需要是非负整数：" + tokens[i] + "。");
        if (*protocol == delays[0] || *protocol == delays[1])
            rule.latencyMs += number;
        else if (*protocol == speeds[0])
            rule.uploadKiBps = number;
        else
            rule.downloadKiBps = number;
    }
    return Result<ThrottleRule, std::string>(std::move(rule));
}

// Why a whistle line gives no forward rule: too few tokens, a protocol other
// than the forward targets (whistle's file://, reqHeaders://, ...), or a
// target that is no usable URL.
std::string skipReason(const std::vector<std::string>& tokens) {
    if (tokens.size() < 2) return "缺少目标：每行应为“匹配文本 目标地址”，以空格分隔。";
    const std::string& target = tokens[1];
    const auto separator = target.find("://");
    if (separator != std::string::npos && separator > 0) {
        const std::string scheme = text::asciiLowercased(std::string_view(target).substr(0, separator));
        if (!isForwardScheme(scheme))
            return "不支持的协议 " + target.substr(0, separator) +
                   "://：只导入转发到 http、https、ws、wss 地址的规则、file://、xfile:// 本地映射和 "
                   "reqDelay://、resDelay://、reqSpeed://、resSpeed:// 限速。";
        return "目标地址无效：" + target + "（需要主机名，端口为 1-65535）。";
    }
    return "目标不是 URL：" + target + "（应以 http:// 或 https:// 开头）。";
}

}  // namespace

// MARK: ForwardRuleEntry

std::string ForwardRuleEntry::trimmedMatchText() const {
    return text::trimmed(matchText);
}
std::string ForwardRuleEntry::trimmedTargetURL() const {
    return text::trimmed(targetURL);
}
std::vector<std::string> ForwardRuleEntry::methodTokens() const {
    return text::methodTokens(methods);
}
std::vector<std::string> ForwardRuleEntry::excludeFilters() const {
    return text::listTokens(excludeFilter);
}

// Only the four text fields count; the id and `insecureUpstream` do not make a draft non-empty.
bool ForwardRuleEntry::isEmptyDraft() const {
    return text::isBlank(matchText) && text::isBlank(targetURL) && methodTokens().empty() &&
           excludeFilters().empty();
}

std::string ForwardRuleEntry::whistleLine() const {
    std::vector<std::string> parts;
    // The elements of the braced list are const, so the loop takes each by value; the move below
    // then empties that copy. Blank parts are left out, so no doubled spaces appear in the line.
    for (std::string part : {trimmedMatchText(), trimmedTargetURL()}) {
        if (!part.empty()) parts.push_back(std::move(part));
    }
    for (const auto& filter : excludeFilters()) parts.push_back(std::string(kExcludePrefix) + filter);
    return joined(parts, " ");
}

std::vector<std::string> whistleTokens(std::string_view line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave `start` at the end of the line, where nothing is added. Other
        // white space, such as a full-width space, stays inside a token.
        if (i > start) tokens.emplace_back(line.substr(start, i - start));
    }
    return tokens;
}

std::optional<ForwardRuleEntry> ForwardRuleEntry::fromLegacyLine(std::string_view line) {
    std::string trimmedLine = text::trimmed(line);
    // Comment lines give no entry. The target is not checked here: two tokens are enough, so a
    // caller that needs a usable URL must test the entry itself, as `importResult` does.
    if (trimmedLine.empty() || trimmedLine.front() == '#') return std::nullopt;
    std::vector<std::string> tokens = whistleTokens(trimmedLine);
    if (tokens.size() < 2) return std::nullopt;

    std::vector<std::string> methodLists;
    std::vector<std::string> exclusions;
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        std::string_view token = tokens[i];
        if (auto methods = methodList(token)) methodLists.push_back(std::move(*methods));
        // Compared in its exact letter case, unlike the method prefixes. The capital "F" also
        // rules out the case-folding helper, which needs a lower-case prefix.
        if (token.substr(0, kExcludePrefix.size()) == kExcludePrefix) {
            std::string value = text::trimmed(token.substr(kExcludePrefix.size()));
            if (!value.empty()) exclusions.push_back(std::move(value));
        }
    }
    ForwardRuleEntry entry;
    entry.id = Uuid::random();
    // Moving these two out is fine at this point, because the loop above read only the tokens from
    // index 2 on and is finished.
    entry.matchText = std::move(tokens[0]);
    entry.targetURL = std::move(tokens[1]);
    entry.methods = joined(methodLists, ", ");
    entry.excludeFilter = joined(exclusions, ", ");
    return entry;
}

ForwardRuleImportResult ForwardRuleEntry::importResult(std::string_view text) {
    ForwardRuleImportResult result;
    std::vector<std::string> lines = text::splitLinesKeepingEmpty(text);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const int lineNumber = static_cast<int>(index + 1);
        std::string line = text::trimmed(lines[index]);
        if (line.empty() || line.front() == '#') continue;
        // Both skip lists must grow together, here and in the branches below, since readers pair
        // them by position and take the skipped count from the number list.
        auto skip = [&] {
            result.skippedLineNumbers.push_back(lineNumber);
            result.skippedLines.push_back({lineNumber, line, skipReason(whistleTokens(line))});
        };
        if (auto throttle = throttleLine(whistleTokens(line))) {
            if (*throttle) {
                result.throttleRules.push_back(std::move(throttle->value()));
            } else {
                result.skippedLineNumbers.push_back(lineNumber);
                result.skippedLines.push_back({lineNumber, line, throttle->error()});
            }
            continue;
        }
        if (auto local = mapLocalLine(whistleTokens(line))) {
            if (*local) {
                result.mapLocalRules.push_back(std::move(local->value()));
            } else {
                result.skippedLineNumbers.push_back(lineNumber);
                result.skippedLines.push_back({lineNumber, line, local->error()});
            }
            continue;
        }
        auto entry = fromLegacyLine(line);
        if (!entry) {
            skip();
            continue;
        }
        // Compiled only as a test: the outer check catches an error, the inner one an entry that
        // yields no rule. The compiled rule is discarded and the entry is what gets stored.
        auto compiled = RequestForwardRule::fromEntry(*entry, lineNumber);
        if (!compiled || !compiled->has_value()) {
            skip();
            continue;
        }
        result.entries.push_back(std::move(*entry));
    }
    return result;
}

std::string ForwardRuleImportResult::skippedLinesText() const {
    std::string text;
    for (const auto& skipped : skippedLines) {
        if (!text.empty()) text += "\n";
        text += "第 " + std::to_string(skipped.lineNumber) + " 行：" + skipped.reason;
    }
    return text;
}

std::vector<ForwardRuleEntry> ForwardRuleEntry::importedEntries(std::string_view text) {
    // Map-local rules, throttle rules and skip reasons are dropped here; callers that need them
    // use `importResult`.
    return importResult(text).entries;
}

JSON ForwardRuleEntry::toJSON() const {
    JSON json = JSON::object();
    json["id"] = id.string();
    json["matchText"] = matchText;
    json["targetURL"] = targetURL;
    json["methods"] = methods;
    json["excludeFilter"] = excludeFilter;
    if (insecureUpstream) json["insecureUpstream"] = true;
    return json;
}

Result<ForwardRuleEntry, std::string> ForwardRuleEntry::fromJSON(const JSON& json) {
    try {
        if (!json.is_object()) return std::string("ForwardRuleEntry: expected a JSON object");
        ForwardRuleEntry entry;
        auto id = json.find("id");
        std::optional<Uuid> parsed;
        if (id != json.end() && id->is_string()) parsed = Uuid::parse(id->get_ref<const std::string&>());
        // A missing or unreadable id is replaced by a random one, so decoding the same JSON twice
        // can give entries that do not compare equal.
        entry.id = parsed ? *parsed : Uuid::random();
        entry.matchText = lenientString(json, "matchText");
        entry.targetURL = lenientString(json, "targetURL");
        entry.methods = lenientString(json, "methods");
        entry.excludeFilter = lenientString(json, "excludeFilter");
        auto insecure = json.find("insecureUpstream");
        // Anything but a JSON `true` reads as false, so a malformed member such as the string
        // "true" leaves certificate verification on.
        entry.insecureUpstream = insecure != json.end() && insecure->is_boolean() && insecure->get<bool>();
        return entry;
    } catch (const std::exception& error) {
        return std::string("ForwardRuleEntry: ") + error.what();
    }
}

// MARK: ForwardRuleGroup

ForwardRuleGroup ForwardRuleGroup::make(Uuid id, std::string name, std::string rulesText,
                                        std::optional<std::vector<ForwardRuleEntry>> rules, bool isEnabled) {
    ForwardRuleGroup group;
    group.id = id;
    group.name = std::move(name);
    // Must run before the next line moves `rulesText` away. A list that is present but empty
    // counts as given: the group then has no entries, whatever the text says.
    group.rules = rules ? std::move(*rules) : entriesFromRulesText(rulesText);
    group.rulesText = std::move(rulesText);
    group.isEnabled = isEnabled;
    return group;
}

std::string ForwardRuleGroup::trimmedName() const {
    return text::trimmed(name);
}

// The name is not considered, so a group with a name but no rules or text is still an empty draft.
bool ForwardRuleGroup::isEmptyDraft() const {
    for (const auto& entry : rules) {
        if (!entry.isEmptyDraft()) return false;
    }
    return text::isBlank(rulesText);
}

std::string ForwardRuleGroup::normalizedRulesText() const {
    std::vector<std::string> lines;
    for (const auto& entry : rules) {
        if (!entry.isEmptyDraft()) lines.push_back(entry.whistleLine());
    }
    // Reached with no lines when there are no entries or only blank drafts; the stored text is
    // then returned trimmed, so text that gave no entries is not lost.
    if (lines.empty()) return text::trimmed(rulesText);
    return joined(lines, "\n");
}

JSON ForwardRuleGroup::toJSON() const {
    JSON json = JSON::object();
    json["id"] = id.string();
    json["name"] = name;
    json["rulesText"] = rulesText;
    json["rules"] = encodeArray(rules);
    json["isEnabled"] = isEnabled;
    return json;
}

Result<ForwardRuleGroup, std::string> ForwardRuleGroup::fromJSON(const JSON& json) {
    try {
        if (!json.is_object()) return std::string("ForwardRuleGroup: expected a JSON object");
        auto id = json.find("id");
        std::optional<Uuid> parsedId;
        if (id != json.end() && id->is_string()) parsedId = Uuid::parse(id->get_ref<const std::string&>());

        std::string rulesText;
        auto textMember = json.find("rulesText");
        // Null is treated like a missing member, but another type is an error, in contrast to the
        // name and the id, which fall back to a default.
        if (textMember != json.end() && !textMember->is_null()) {
            if (!textMember->is_string())
                return std::string("ForwardRuleGroup: \"rulesText\" must be a string");
            rulesText = textMember->get_ref<const std::string&>();
        }

        std::optional<std::vector<ForwardRuleEntry>> entries;
        auto rulesMember = json.find("rules");
        // Missing or null leaves `entries` unset, which makes `make` derive them from the text; an
        // empty array sets it and yields a group without entries. A list that fails to decode
        // fails the whole group.
        if (rulesMember != json.end() && !rulesMember->is_null()) {
            auto decoded = decodeArray<ForwardRuleEntry>(*rulesMember);
            if (!decoded) return "ForwardRuleGroup: \"rules\": " + decoded.error();
            entries = std::move(decoded).value();
        }

        auto enabled = json.find("isEnabled");
        // A group is enabled unless the member is a JSON `false`; a missing or wrongly typed value
        // counts as true.
        bool isEnabled = enabled == json.end() || !enabled->is_boolean() || enabled->get<bool>();

        return make(parsedId ? *parsedId : Uuid::random(), lenientString(json, "name", kDefaultGroupName),
                    std::move(rulesText), std::move(entries), isEnabled);
    } catch (const std::exception& error) {
        return std::string("ForwardRuleGroup: ") + error.what();
    }
}

// MARK: Import into a group

ForwardRuleGroupImportOutcome importIntoGroup(ForwardRuleGroup& group, std::string_view pastedText) {
    ForwardRuleGroupImportOutcome outcome;
    outcome.result = ForwardRuleEntry::importResult(pastedText);
    const ForwardRuleImportResult& result = outcome.result;
    // Empty or comment-only input also lands here, with just the sample line as error text. The
    // group is untouched and `changed` stays false.
    if (result.importedCount() == 0) {
        outcome.errorText =
            "未识别到有效规则。示例：example.com http://127.0.0.1:3000 method://GET excludeFilter://skip";
        if (result.skippedCount() > 0) outcome.errorText += "\n" + result.skippedLinesText();
        return outcome;
    }
    const std::size_t accepted = result.importedCount();
    if (!result.entries.empty()) {
        // Copied rather than moved, because `outcome.result` is returned and still has to list the
        // entries. They are appended without looking for duplicates, so pasting the same line
        // twice gives two entries with different ids.
        for (const auto& entry : result.entries) group.rules.push_back(entry);
        // Rebuilt from the old and new entries together, which keeps the stored text in step with
        // the list; it must follow the appending. An import of map-local or throttle lines alone
        // leaves the text as it was.
        group.rulesText = group.normalizedRulesText();
    }
    outcome.changed = true;
    outcome.clearsPastedText = true;
    if (result.skippedCount() == 0) {
        outcome.closesWindow = true;
        return outcome;
    }
    std::string numbers;
    for (std::size_t i = 0; i < result.skippedLineNumbers.size(); ++i) {
        if (i > 0) numbers += "、";
        numbers += std::to_string(result.skippedLineNumbers[i]);
    }
    outcome.errorText = "已导入 " + std::to_string(accepted) + " 条，跳过第 " + numbers + " 行无效内容。\n" +
                        result.skippedLinesText();
    return outcome;
}

}  // namespace orlinth

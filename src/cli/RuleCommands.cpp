// The rule-editing commands: config, forward, header, cors, mock, source-apps.
// Each change is one transaction of the repository: load, change in memory,
// validate and save, with no other writer in between.
#include <algorithm>
#include <charconv>
#include <map>

#include "cli/CLICommand.hpp"
#include "cli/CLICommandTable.hpp"
#include "cli/CLIError.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/model/RequestForwardRule.hpp"
#include "core/model/SourceAppPolicy.hpp"
#include "core/model/Text.hpp"
#include "core/platform/FileAccess.hpp"

namespace orlinth {

namespace {

using StringMap = std::map<std::string, std::string>;

// The result of commands that only name what they touched: a rule, a forward group, or a rule
// inside a group.
StringMap identifierResult(const Uuid& id) {
    return {{"id", id.string()}};
}

// Always throws. The attribute tells the compiler that control does not come back, so `first` can
// dereference its iterator right after the call without a second check.
[[noreturn]] void notFound(const Uuid& id) {
    throw CLIError::invalidArgument("未找到 ID：" + id.string() + "。");
}

// Erases every element with that identifier. When none matches, the list stays as it was and no
// error is raised, so removing an unknown rule still ends in a save and a success message. Enable
// and disable differ: they go through `first`, which throws.
template <class Rule>
void removeAll(std::vector<Rule>& rules, const Uuid& id) {
    std::erase_if(rules, [&](const Rule& rule) { return rule.id == id; });
}

// The first element with that identifier; "未找到 ID" when there is none.
template <class Rule>
Rule& first(std::vector<Rule>& rules, const Uuid& id) {
    // The reference points into the vector and must not be kept once the vector changes size or
    // goes away. Callers use it inside the change they hand to `save`, and copy out whatever they
    // print afterwards.
    auto it = std::find_if(rules.begin(), rules.end(), [&](const Rule& rule) { return rule.id == id; });
    if (it == rules.end()) notFound(id);
    return *it;
}

// Turns the file layer's error result into the exception the commands use, keeping its
// description. The `files::` qualifier is needed, because the bare name would find this function
// itself.
std::string readWholeFile(const std::string& path) {
    auto contents = files::readWholeFile(path);
    if (!contents) throw CLIPassedOnError(contents.error().description);
    return std::move(contents.value());
}

// The file's content as UTF-8 text; a file that is not valid UTF-8 is a
// failure, not a silently altered body.
std::string readUTF8File(const std::string& path) {
    std::string contents = readWholeFile(path);
    // Invalid bytes are found by comparison: replacing them would alter the text, so a text that
    // comes back equal had none. The bytes returned are the file's own, not the replaced copy.
    if (OrlinthJSONOutput::replacingInvalidUTF8(contents) != contents)
        throw CLIPassedOnError("文件不是有效的 UTF-8 文本：" + path + "。");
    return contents;
}

// The repository's errors, passed on unchanged (validation errors too).
template <class T>
T passOn(Result<T, OrlinthConfigurationError> result) {
    // For calls made directly on the repository, such as reset, export and import. Changes that go
    // through `save` report validation errors as a separate kind instead.
    if (!result) throw CLIPassedOnError(result.error().description());
    return std::move(result.value());
}

// Both sides are lowercased here, so neither the stored token nor the typed name needs to be
// prepared by the caller.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return text::lowercased(a) == text::lowercased(b);
}

std::string joinedLines(const std::vector<std::string>& tokens) {
    std::string joined;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // The line break goes in front of each token but the first, so none trails at the end. Two
        // tokens "a" and "b" give three characters, and an empty list gives an empty text.
        if (i > 0) joined += '\n';
        joined += tokens[i];
    }
    return joined;
}

}  // namespace

// Handles remove, enable and disable for the rule lists that share this shape. `list` is a pointer
// to a member of the snapshot, so the same body works on whichever list the caller names, applied
// to the snapshot that `save` supplies. True means the subcommand was handled and its result
// printed; false means nothing was done and the caller must report the subcommand itself. Being a
// template defined in this source file, it can be instantiated implicitly only from here.
template <class Rule>
bool CLICommand::editByIdentifier(std::vector<Rule> OrlinthConfigurationSnapshot::*list,
                                  const std::string& subcommand, const std::string& kind) {
    if (subcommand == "remove") {
        Uuid id = uuid(arguments_.require("id"));
        // The identifier is parsed before `save` starts, so a missing or malformed one is reported
        // without opening a transaction.
        save([&](OrlinthConfigurationSnapshot& snapshot) { removeAll(snapshot.*list, id); });
        printSuccess(identifierResult(id), kind + " 规则已删除");
        return true;
    }
    if (subcommand == "enable" || subcommand == "disable") {
        Uuid id = uuid(arguments_.require("id"));
        bool isEnabled = subcommand == "enable";
        // If `first` finds no such rule, its exception leaves the change before the flag is
        // written. Setting a flag to the value it already has is not an error.
        save(
            [&](OrlinthConfigurationSnapshot& snapshot) { first(snapshot.*list, id).isEnabled = isEnabled; });
        printSuccess(identifierResult(id), kind + " 规则已更新");
        return true;
    }
    return false;
}

void CLICommand::config() {
    std::string subcommand = positional(1, "config 子命令");
    // Names that the command table does not list are turned away before any option is read. The
    // call at the end of the function is for a name the table does list but no branch here
    // handles. The other commands follow the same pattern.
    if (!CLICommandTable::hasSubcommand("config", subcommand)) unknownSubcommand("config", subcommand);
    if (subcommand == "get") return printSuccess(repository_.loadSnapshot(), std::nullopt);
    if (subcommand == "reset") {
        // The confirmation is checked before the repository is touched, so a reset without --yes
        // changes nothing.
        if (!arguments_.hasFlag("yes")) throw CLIError::invalidArgument("重置配置需要显式传入 --yes。");
        passOn(repository_.reset(/*notify=*/true));
        return printSuccess(StringMap{{"reset", "true"}}, "配置已重置");
    }
    if (subcommand == "export") {
        // The snapshot is fetched before --file is looked at, so a failed export never gets as far
        // as replacing an existing file.
        std::string bytes = passOn(repository_.exportSnapshot());
        if (auto file = arguments_.option("file")) {
            auto written = files::writeFileAtomically(*file, bytes);
            if (!written) throw CLIPassedOnError(written.error().description);
            return printSuccess(StringMap{{"file", *file}}, "配置已导出");
        }
        // Without --file the bytes themselves are the output, with no success message around them,
        // so they can be redirected or piped and later given to import.
        return CLIPrinter::printRawData(bytes);
    }
    if (subcommand == "import") {
        std::string file = arguments_.require("file");
        std::string bytes = readWholeFile(file);
        // Replace is the default; the stored configuration is merged with the file only when
        // --merge is given. The file has been read in full by now, so an unreadable one ends the
        // command before the repository is called.
        ImportMode mode = arguments_.hasFlag("merge") ? ImportMode::merge : ImportMode::replace;
        passOn(repository_.importSnapshotData(bytes, mode, /*notify=*/true));
        return printSuccess(StringMap{{"file", file}}, "配置已导入");
    }
    unknownSubcommand("config", subcommand);
}

// Every changing subcommand below reads and checks its options first, then
// applies its change inside `save` to the configuration as stored at that
// moment; list and get read without taking the writers' lock.

void CLICommand::forward() {
    std::string subcommand = positional(1, "forward 子命令");
    if (!CLICommandTable::hasSubcommand("forward", subcommand)) unknownSubcommand("forward", subcommand);
    // Builds one entry from the options for both add and add-rule, with a new identifier on each
    // call. --match and --target are required; the optional texts fall back to empty. It throws on
    // bad input, so it has to run before `save`.
    auto newEntry = [&] {
        ForwardRuleEntry entry;
        entry.id = Uuid::random();
        entry.matchText = arguments_.require("match");
        entry.targetURL = arguments_.require("target");
        entry.methods = arguments_.option("methods").value_or("");
        entry.excludeFilter = arguments_.option("exclude").value_or("");
        entry.insecureUpstream = arguments_.hasFlag("insecure-upstream");
        if (entry.insecureUpstream) {
            auto target = RequestForwardTarget::parse(text::trimmed(entry.targetURL), 1);
            if (target && !target->usesTLS())
                throw CLIError::invalidArgument("--insecure-upstream 只适用于 https:// 或 wss:// 目标：" +
                                                entry.targetURL + "。");
        }
        return entry;
    };
    if (subcommand == "list") return printSuccess(repository_.loadSnapshot().forwardRuleGroups, std::nullopt);
    if (subcommand == "add") {
        // The entry is built before --name is required, so when both --match and --name are
        // missing, the complaint is about --match.
        ForwardRuleEntry entry = newEntry();
        ForwardRuleGroup group;
        group.id = Uuid::random();
        group.name = arguments_.require("name");
        group.rulesText = "";
        // A new group starts with exactly this one entry in its structured list, and the rule text
        // stays empty. Group and entry have separate identifiers: add-rule and remove-rule need
        // the group's, and remove-rule needs the entry's as well.
        group.rules = {entry};
        group.isEnabled = !arguments_.hasFlag("disabled");
        save([&](OrlinthConfigurationSnapshot& snapshot) { snapshot.forwardRuleGroups.push_back(group); });
        return printSuccess(group, "转发规则已添加");
    }
    if (subcommand == "add-rule") {
        Uuid groupId = uuid(arguments_.require("group-id"));
        ForwardRuleEntry entry = newEntry();
        save([&](OrlinthConfigurationSnapshot& snapshot) {
            // The group is looked up inside the change, so it is the group as stored now. An
            // unknown group identifier throws before anything is appended.
            first(snapshot.forwardRuleGroups, groupId).rules.push_back(entry);
        });
        return printSuccess(entry, "转发规则已添加");
    }
    if (subcommand == "remove") {
        Uuid id = uuid(arguments_.require("id"));
        // Removes the whole group together with the entries it holds; a single entry is taken out
        // by remove-rule.
        save([&](OrlinthConfigurationSnapshot& snapshot) { removeAll(snapshot.forwardRuleGroups, id); });
        return printSuccess(identifierResult(id), "转发规则组已删除");
    }
    if (subcommand == "remove-rule") {
        Uuid groupId = uuid(arguments_.require("group-id"));
        Uuid ruleId = uuid(arguments_.require("rule-id"));
        save([&](OrlinthConfigurationSnapshot& snapshot) {
            // The two identifiers are treated differently: an unknown group throws in `first`,
            // while an unknown rule inside a known group leaves that group unchanged and still
            // counts as success.
            removeAll(first(snapshot.forwardRuleGroups, groupId).rules, ruleId);
        });
        return printSuccess(identifierResult(ruleId), "转发规则已删除");
    }
    if (subcommand == "enable" || subcommand == "disable") {
        Uuid id = uuid(arguments_.require("id"));
        bool isEnabled = subcommand == "enable";
        save([&](OrlinthConfigurationSnapshot& snapshot) {
            // The switch belongs to the group; the entries in it are not touched.
            first(snapshot.forwardRuleGroups, id).isEnabled = isEnabled;
        });
        return printSuccess(identifierResult(id), "转发规则组已更新");
    }
    unknownSubcommand("forward", subcommand);
}

void CLICommand::header() {
    std::string subcommand = positional(1, "header 子命令");
    if (!CLICommandTable::hasSubcommand("header", subcommand)) unknownSubcommand("header", subcommand);
    if (subcommand == "list") return printSuccess(repository_.loadSnapshot().headerRules, std::nullopt);
    if (subcommand == "add") {
        // A missing --stage means request. The comparison is exact, so "Request" is refused rather
        // than folded to lower case, and the choice further down has only two values left to tell
        // apart.
        std::string stageText = arguments_.option("stage").value_or("request");
        if (stageText != "request" && stageText != "response")
            throw CLIError::invalidArgument("--stage 只支持 request 或 response。");
        HeaderInjectionStage stage =
            stageText == "request" ? HeaderInjectionStage::request : HeaderInjectionStage::response;
        std::string name = arguments_.require("name");
        std::string value = arguments_.require("value");
        bool isEnabled = !arguments_.hasFlag("disabled");
        HeaderMatchRules match;
        // Filters that were not given are stored as empty texts. The source app filter has no
        // option in this command, so it is set to empty explicitly.
        match.urlContains = arguments_.option("url-contains").value_or("");
        match.methods = arguments_.option("methods").value_or("");
        match.sourceApps = "";
        HTTPHeader rule =
            HTTPHeader::make(Uuid::random(), name, value, std::nullopt, stage, isEnabled, match);
        save([&](OrlinthConfigurationSnapshot& snapshot) { snapshot.headerRules.push_back(rule); });
        return printSuccess(rule, "Header 规则已添加");
    }
    // Remove, enable and disable end here; the call prints its own result, so there is nothing
    // left to do when it returns true.
    if (editByIdentifier(&OrlinthConfigurationSnapshot::headerRules, subcommand, "Header")) return;
    unknownSubcommand("header", subcommand);
}

void CLICommand::cors() {
    std::string subcommand = positional(1, "cors 子命令");
    if (!CLICommandTable::hasSubcommand("cors", subcommand)) unknownSubcommand("cors", subcommand);
    if (subcommand == "list") return printSuccess(repository_.loadSnapshot().corsRules, std::nullopt);
    if (subcommand == "add") {
        // The URL text is required and passed on as typed, with no check of its own in this
        // command. The rule is enabled unless --disabled is given.
        CORSRule rule;
        rule.id = Uuid::random();
        rule.urlContains = arguments_.require("url-contains");
        rule.isEnabled = !arguments_.hasFlag("disabled");
        save([&](OrlinthConfigurationSnapshot& snapshot) { snapshot.corsRules.push_back(rule); });
        return printSuccess(rule, "CORS 规则已添加");
    }
    if (editByIdentifier(&OrlinthConfigurationSnapshot::corsRules, subcommand, "CORS")) return;
    unknownSubcommand("cors", subcommand);
}

void CLICommand::mock() {
    std::string subcommand = positional(1, "mock 子命令");
    if (!CLICommandTable::hasSubcommand("mock", subcommand)) unknownSubcommand("mock", subcommand);
    if (subcommand == "list") return printSuccess(repository_.loadSnapshot().mockRules, std::nullopt);
    if (subcommand == "add") {
        // The body first: a file that cannot be read ends the command before
        // anything else is checked.
        std::string body;
        // --body wins over --body-file, and the file is then not opened at all. With neither
        // option the rule gets an empty body.
        if (auto inline_ = arguments_.option("body"))
            body = *inline_;
        else if (auto file = arguments_.option("body-file"))
            body = readUTF8File(*file);
        MockRule rule;
        rule.id = Uuid::random();
        rule.urlContains = arguments_.require("url-contains");
        rule.methods = arguments_.option("methods").value_or("");
        // The status stays a text and is not converted here, so a value such as "abc" is not
        // caught by this line and goes into the rule given to `save`.
        rule.statusCodeText = arguments_.option("status").value_or("200");
        rule.responseBody = body;
        rule.isEnabled = !arguments_.hasFlag("disabled");
        save([&](OrlinthConfigurationSnapshot& snapshot) { snapshot.mockRules.push_back(rule); });
        return printSuccess(rule, "MOCK 规则已添加");
    }
    if (editByIdentifier(&OrlinthConfigurationSnapshot::mockRules, subcommand, "MOCK")) return;
    unknownSubcommand("mock", subcommand);
}

void CLICommand::mapLocal() {
    std::string subcommand = positional(1, "maplocal 子命令");
    if (!CLICommandTable::hasSubcommand("maplocal", subcommand)) unknownSubcommand("maplocal", subcommand);
    if (subcommand == "list") return printSuccess(repository_.loadSnapshot().mapLocalRules, std::nullopt);
    // A relative path is taken from the current folder, as a shell user means it.
    auto localPath = [&](const std::string& text) {
        // Blank input is refused first, then the path is made absolute and normalised by its text
        // alone: the target need not exist, and symbolic links are not resolved. From /srv/app,
        // "../site/" becomes /srv/app/../site/, then /srv/site/, and finally /srv/site.
        std::string trimmed = text::trimmed(text);
        if (trimmed.empty()) throw CLIError::invalidArgument("--path 不能为空。");
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(trimmed), error);
        if (error)
            throw CLIError::invalidArgument("无法确定路径：" + trimmed + "（" + error.message() + "）。");
        std::string normal = absolute.lexically_normal().string();
        // "/srv/site/" and "/srv/site" name the same folder.
        if (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
        return normal;
    };
    auto urlContains = [&](const std::string& text) {
        // Only the test uses the trimmed text. A value with spaces around it is accepted and
        // stored with them.
        if (text::trimmed(text).empty()) throw CLIError::invalidArgument("--url-contains 不能为空。");
        return text;
    };
    if (subcommand == "add") {
        MapLocalRule rule;
        rule.id = Uuid::random();
        rule.urlContains = urlContains(arguments_.require("url-contains"));
        rule.localPath = localPath(arguments_.require("path"));
        rule.methods = arguments_.option("methods").value_or("");
        rule.isEnabled = !arguments_.hasFlag("disabled");
        save([&](OrlinthConfigurationSnapshot& snapshot) { snapshot.mapLocalRules.push_back(rule); });
        return printSuccess(rule, "本地映射规则已添加");
    }
    if (subcommand == "update") {
        Uuid id = uuid(arguments_.require("id"));
        auto url = arguments_.option("url-contains");
        auto path = arguments_.option("path");
        auto methods = arguments_.option("methods");
        // Tests whether the options were given, not whether they hold text, so an update that
        // names no field is refused before the transaction starts.
        if (!url && !path && !methods)
            throw CLIError::invalidArgument("请至少给出 --url-contains、--path 或 --methods 之一。");
        // Both values go through the same checks as in add, and before `save`, so a bad path
        // cannot leave a rule half changed. --methods has no such check and is stored as given.
        std::optional<std::string> newURL = url ? std::optional(urlContains(*url)) : std::nullopt;
        std::optional<std::string> newPath = path ? std::optional(localPath(*path)) : std::nullopt;
        MapLocalRule updated;
        save([&](OrlinthConfigurationSnapshot& snapshot) {
            MapLocalRule& rule = first(snapshot.mapLocalRules, id);
            // Fields whose option was not given keep the value stored at this moment.
            if (newURL) rule.urlContains = *newURL;
            if (newPath) rule.localPath = *newPath;
            if (methods) rule.methods = *methods;
            // Copied while the snapshot is still at hand, because the reference ends with the
            // change. The printed rule therefore shows the untouched fields too.
            updated = rule;
        });
        return printSuccess(updated, "本地映射规则已更新");
    }
    if (editByIdentifier(&OrlinthConfigurationSnapshot::mapLocalRules, subcommand, "本地映射")) return;
    unknownSubcommand("maplocal", subcommand);
}

void CLICommand::throttle() {
    std::string subcommand = positional(1, "throttle 子命令");
    if (!CLICommandTable::hasSubcommand("throttle", subcommand)) unknownSubcommand("throttle", subcommand);
    if (subcommand == "list") return printSuccess(repository_.loadSnapshot().throttleRules, std::nullopt);
    // A whole number; the validator checks its bounds.
    auto number = [&](const char* name) -> std::optional<std::int64_t> {
        auto text = arguments_.option(name);
        if (!text) return std::nullopt;
        std::string trimmed = text::trimmed(*text);
        std::int64_t value = 0;
        // The number must take up the whole trimmed text. For "12ms" the parser reads 12 and stops
        // at the "m", so `end` falls short of the end and the value is refused. Overflow of 64
        // bits sets `error`, and a leading plus sign is not accepted either. "-5" does parse and
        // is left to the validator.
        auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
        if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size())
            throw CLIError::invalidArgument("--" + std::string(name) + " 需要是整数：" + *text + "。");
        return value;
    };
    // Parsed ahead of the branches because add and update both use them. An option that is absent
    // stays empty, which add turns into 0 and update takes as "leave this field alone".
    auto latency = number("latency");
    auto download = number("download");
    auto upload = number("upload");
    if (subcommand == "add") {
        ThrottleRule rule;
        rule.id = Uuid::random();
        rule.urlContains = arguments_.option("url-contains").value_or("");
        rule.latencyMs = latency.value_or(0);
        rule.downloadKiBps = download.value_or(0);
        rule.uploadKiBps = upload.value_or(0);
        rule.isEnabled = !arguments_.hasFlag("disabled");
        // Asked after all three numbers are filled in, since the answer depends on the finished
        // rule.
        if (rule.changesNothing())
            throw CLIError::invalidArgument("请至少给出 --latency、--download 或 --upload 之一（大于 0）。");
        save([&](OrlinthConfigurationSnapshot& snapshot) { snapshot.throttleRules.push_back(rule); });
        return printSuccess(rule, "限速规则已添加");
    }
    if (subcommand == "update") {
        Uuid id = uuid(arguments_.require("id"));
        auto url = arguments_.option("url-contains");
        if (!url && !latency && !download && !upload)
            throw CLIError::invalidArgument(
                "请至少给出 --url-contains、--latency、--download 或 --upload 之一。");
        ThrottleRule updated;
        save([&](OrlinthConfigurationSnapshot& snapshot) {
            ThrottleRule& rule = first(snapshot.throttleRules, id);
            if (url) rule.urlContains = *url;
            // This tests whether the option was given, not its value: --latency 0 writes 0 over a
            // stored 200, while leaving the option out keeps the 200.
            if (latency) rule.latencyMs = *latency;
            if (download) rule.downloadKiBps = *download;
            if (upload) rule.uploadKiBps = *upload;
            updated = rule;
        });
        return printSuccess(updated, "限速规则已更新");
    }
    if (editByIdentifier(&OrlinthConfigurationSnapshot::throttleRules, subcommand, "限速")) return;
    unknownSubcommand("throttle", subcommand);
}

void CLICommand::sourceApps() {
    std::string subcommand = positional(1, "source-apps 子命令");
    if (!CLICommandTable::hasSubcommand("source-apps", subcommand))
        unknownSubcommand("source-apps", subcommand);
    if (subcommand == "get")
        return printSuccess(StringMap{{"sourceApps", repository_.loadSnapshot().sourceApps}}, std::nullopt);
    if (subcommand == "set") {
        std::string apps = arguments_.require("apps");
        // Replaces the whole text with the argument as typed. Unlike add and remove below, it does
        // not split it into tokens or look for duplicates.
        save([&](OrlinthConfigurationSnapshot& snapshot) { snapshot.sourceApps = apps; });
        return printSuccess(StringMap{{"sourceApps", apps}}, "来源 App 已设置");
    }
    if (subcommand == "add" || subcommand == "remove") {
        std::string app = arguments_.require("app");
        bool adding = subcommand == "add";
        // The text as joined from the stored tokens at the moment of the save.
        std::string joined;
        save([&](OrlinthConfigurationSnapshot& snapshot) {
            // The stored text is split and rejoined, so even an add that finds its app already
            // present may change the separators. With the tokens "Alpha" and "Beta", adding "beta"
            // matches "Beta" and appends nothing; removing "beta" erases "Beta" and leaves
            // "Alpha".
            auto tokens = SourceAppPolicy::tokens(snapshot.sourceApps);
            auto same = [&](const auto& token) { return equalIgnoringCase(token, app); };
            if (!adding)
                std::erase_if(tokens, same);
            else if (std::none_of(tokens.begin(), tokens.end(), same))
                tokens.push_back(app);
            joined = joinedLines(tokens);
            // The result is also kept outside the change, so what gets printed is exactly the text
            // handed to the repository.
            snapshot.sourceApps = joined;
        });
        return printSuccess(StringMap{{"sourceApps", joined}},
                            adding ? "来源 App 已添加" : "来源 App 已移除");
    }
    if (subcommand == "clear") {
        save([&](OrlinthConfigurationSnapshot& snapshot) { snapshot.sourceApps = ""; });
        return printSuccess(StringMap{{"sourceApps", ""}}, "来源 App 已清空");
    }
    unknownSubcommand("source-apps", subcommand);
}

// The single way the commands change a snapshot. The change runs inside the repository's update
// and has no return value, so it can refuse only by throwing, as `first` does; returning normally
// reports success to the repository. A failed update becomes one of two exceptions: a validation
// error, or any other repository error passed on with its description. Code after a call to `save`
// therefore runs only when the update succeeded.
void CLICommand::save(const std::function<void(OrlinthConfigurationSnapshot&)>& change) {
    auto stored = repository_.update(
        [&](OrlinthConfigurationSnapshot& snapshot) -> OrlinthConfigurationRepository::Status {
            change(snapshot);
            return std::monostate{};
        },
        /*notify=*/true);
    if (stored) return;
    // The pointer is null when the failure was not a validation error, for instance when it came
    // from storing the configuration.
    if (const auto* validation = stored.error().validationError())
        throw CLIError::validation(validation->description());
    throw CLIPassedOnError(stored.error().description());
}

}  // namespace orlinth

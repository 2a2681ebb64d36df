// `orlinthctl intercept-ports …`, `upstream-ca …` and `import whistle`: the
// settings that decide which CONNECTs are decrypted and which roots upstream
// TLS trusts, and the whistle import the panel's import window does.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "cli/CLICommand.hpp"
#include "cli/CLICommandTable.hpp"
#include "cli/CLIError.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/UpstreamCAFile.hpp"
#include "core/model/InterceptPorts.hpp"
#include "core/model/Text.hpp"

namespace orlinth {

namespace {

// The text is shown next to the ranges it parses to. If it does not parse, the list stays empty
// and no error is raised, so get can still show what is stored.
JSON interceptPortsJSON(const std::string& text) {
    JSON ranges = JSON::array();
    if (auto parsed = InterceptPorts::parse(text)) {
        for (const auto& range : parsed->ranges)
            ranges.push_back(JSON{{"first", range.first}, {"last", range.last}});
    }
    return JSON{{"interceptPorts", text}, {"ranges", ranges}};
}

JSON upstreamCAJSON(const std::string& path) {
    JSON data{{"configured", !path.empty()}, {"upstreamCAFile", path}};
    // With no file configured there is nothing to check, so the answer has neither certificates
    // nor a problem. Otherwise it has exactly one of the two, from a check made anew on each call:
    // a file that has become unusable since it was set shows up in get as a problem, not as a
    // failed command.
    if (path.empty()) return data;
    auto checked = checkUpstreamCAFile(path);
    if (checked) {
        data["certificates"] = *checked;
    } else {
        data["problem"] = checked.error();
    }
    return data;
}

// Gathers what one import did: the group, the entries taken over, and each skipped line with its
// number, text and reason, so the input can be corrected.
JSON importReportJSON(const ForwardRuleGroup& group, const ForwardRuleImportResult& result) {
    JSON skipped = JSON::array();
    for (const auto& line : result.skippedLines)
        skipped.push_back(JSON{{"line", line.lineNumber}, {"text", line.line}, {"reason", line.reason}});
    JSON entries = JSON::array();
    for (const auto& entry : result.entries) entries.push_back(entry.toJSON());
    JSON report{{"group", JSON{{"id", group.id.string()}, {"name", group.name}}},
                {"imported", result.importedCount()},
                {"entries", entries},
                {"skipped", skipped}};
    // Only when there are any, so that a forward-only import reads as before.
    if (!result.mapLocalRules.empty()) report["mapLocalRules"] = encodeArray(result.mapLocalRules);
    if (!result.throttleRules.empty()) report["throttleRules"] = encodeArray(result.throttleRules);
    return report;
}

}  // namespace

void CLICommand::interceptPorts() {
    std::string subcommand = positional(1, "intercept-ports 子命令");
    if (!CLICommandTable::hasSubcommand("intercept-ports", subcommand))
        unknownSubcommand("intercept-ports", subcommand);
    if (subcommand == "get")
        return printSuccess(interceptPortsJSON(repository_.loadSnapshot().interceptPorts), std::nullopt);
    // set
    auto parsed = InterceptPorts::parse(arguments_.require("ports"));
    if (!parsed) throw CLIError::invalidArgument(parsed.error());
    // What is stored and printed is the text written back from the parsed ranges, not the argument
    // as typed.
    const std::string text = parsed->text();
    save([&](OrlinthConfigurationSnapshot& snapshot) { snapshot.interceptPorts = text; });
    printSuccess(interceptPortsJSON(text), "拦截端口已设置：" + text);
}

void CLICommand::upstreamCA() {
    std::string subcommand = positional(1, "upstream-ca 子命令");
    if (!CLICommandTable::hasSubcommand("upstream-ca", subcommand))
        unknownSubcommand("upstream-ca", subcommand);
    if (subcommand == "get")
        return printSuccess(upstreamCAJSON(repository_.loadSnapshot().upstreamCAFile), std::nullopt);
    if (subcommand == "set") {
        std::string file = arguments_.require("file");
        std::error_code error;
        // A relative path would mean something else to a reader started in another folder, so the
        // absolute form is stored. Normalising works on the text alone and does not resolve
        // symbolic links.
        auto absolute = std::filesystem::absolute(file, error);
        if (error) throw CLIError::invalidArgument("无法确定文件的绝对路径：" + file + "。");
        const std::string path = absolute.lexically_normal().string();
        // Checked before `save` and on the very path that will be stored, so a file that fails
        // leaves the earlier setting in place.
        auto checked = checkUpstreamCAFile(path);
        if (!checked) throw CLIError::invalidArgument(checked.error());
        save([&](OrlinthConfigurationSnapshot& snapshot) { snapshot.upstreamCAFile = path; });
        return printSuccess(upstreamCAJSON(path), "上游 CA 文件已设置：" + path);
    }
    // clear
    bool cleared = false;
    save([&](OrlinthConfigurationSnapshot& snapshot) {
        // Must be read before the text is cleared on the next line; afterwards it would be false
        // every time. Clearing an empty setting is not an error, only a different message.
        cleared = !snapshot.upstreamCAFile.empty();
        snapshot.upstreamCAFile.clear();
    });
    printSuccess(JSON{{"cleared", cleared}}, cleared ? "上游 CA 文件设置已清除" : "没有上游 CA 文件设置");
}

void CLICommand::importRules() {
    std::string subcommand = positional(1, "import 子命令");
    if (!CLICommandTable::hasSubcommand("import", subcommand)) unknownSubcommand("import", subcommand);
    // whistle
    const std::string groupName = text::trimmed(arguments_.require("group"));
    if (groupName.empty()) throw CLIError::invalidArgument("缺少参数 --group。");
    std::string pasted;
    if (auto inline_ = arguments_.option("text")) {
        pasted = *inline_;
    } else {
        // --text takes precedence over standard input. When standard input is a terminal, reading
        // would wait for someone to type, so the command ends with a hint instead.
        if (::isatty(STDIN_FILENO))
            throw CLIError::invalidArgument("请用 --text 传入 whistle 规则，或从标准输入传入。");
        // Reads up to the end of input, keeping spaces and line breaks, which the rule lines need.
        // Reaching the end is not an error; only a failed read sets `bad`.
        pasted.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) throw CLIPassedOnError("无法读取标准输入。");
    }
    // The lines are read before the lock is taken; the outcome is the
    // panel's own, applied to the group as stored at the moment of the save.
    ForwardRuleGroupImportOutcome outcome;
    ForwardRuleGroup imported;
    save([&](OrlinthConfigurationSnapshot& snapshot) {
        auto& groups = snapshot.forwardRuleGroups;
        // The first group whose trimmed name is equal receives the import, and letter case counts.
        // When there is none, `fresh` is filled in and used in its place without being in the list
        // yet.
        auto same = std::find_if(groups.begin(), groups.end(), [&](const ForwardRuleGroup& group) {
            return group.trimmedName() == groupName;
        });
        ForwardRuleGroup fresh;
        if (same == groups.end()) {
            fresh.id = Uuid::random();
            fresh.name = groupName;
            fresh.isEnabled = true;
        }
        ForwardRuleGroup& group = same == groups.end() ? fresh : *same;
        outcome = importIntoGroup(group, pasted);
        // An import that changed nothing ends by exception, before any list of the snapshot is
        // extended, and its reason is reported as a validation error.
        if (!outcome.changed) throw CLIError::validation(outcome.errorText);
        // A group is made only for forward entries.
        if (same == groups.end() && !outcome.result.entries.empty()) groups.push_back(fresh);
        // The reference is still valid here: the list grows only when `group` refers to the local
        // `fresh`, never when it refers to an element of the list. The copy is needed for the
        // report after the transaction.
        imported = group;
        const auto& local = outcome.result.mapLocalRules;
        // Map-local and throttle rules do not belong to a group. They are appended to the
        // snapshot's own lists in the same transaction, so they are saved together with the
        // forward entries.
        snapshot.mapLocalRules.insert(snapshot.mapLocalRules.end(), local.begin(), local.end());
        const auto& throttles = outcome.result.throttleRules;
        snapshot.throttleRules.insert(snapshot.throttleRules.end(), throttles.begin(), throttles.end());
    });
    const auto& result = outcome.result;
    // The entry count is given even when it is 0; the other counts appear only when there is
    // something to count. Three entries and one map-local rule give 3 and 1, with no mention of
    // throttling or skipped lines.
    std::string message =
        "已导入 " + std::to_string(result.entries.size()) + " 条规则到分组 " + imported.name;
    if (!result.mapLocalRules.empty())
        message += "，" + std::to_string(result.mapLocalRules.size()) + " 条本地映射规则";
    if (!result.throttleRules.empty())
        message += "，" + std::to_string(result.throttleRules.size()) + " 条限速规则";
    if (result.skippedCount() > 0)
        message += "，跳过 " + std::to_string(result.skippedCount()) + " 行：\n" + result.skippedLinesText();
    printSuccess(importReportJSON(imported, result), message);
}

}  // namespace orlinth

#include "core/model/ForwardRuleGroup.hpp"

#include <gtest/gtest.h>

#include "core/model/RequestForwardRule.hpp"

using namespace orlinth;

namespace {

ForwardRuleEntry entry(std::string match, std::string target, std::string methods = {},
                       std::string exclude = {}) {
    return {Uuid::random(), std::move(match), std::move(target), std::move(methods), std::move(exclude)};
}

}  // namespace

TEST(ForwardRuleEntry, WhistleLineGrammar) {
    struct Case {
        std::string line;
        std::optional<std::array<std::string, 4>> fields;  // match, target, methods, exclusions
    };
    const Case cases[] = {
        {"example.com http://127.0.0.1:3000 method://GET excludeFilter://skip",
         std::array<std::string, 4>{"example.com", "http://127.0.0.1:3000", "GET", "skip"}},
        {"a.com  http://h:1\tMETHOD://get|post methods=put excludeFilter:// x",
         std::array<std::string, 4>{"a.com", "http://h:1", "GET, POST, PUT", ""}},
        {"a.com http://h:1 ExcludeFilter://x Method://get，Head methods://,| method=",
         std::array<std::string, 4>{"a.com", "http://h:1", "GET, HEAD, ", ""}},
        {"a.com http://h:1 excludeFilter://x excludeFilter://y other",
         std::array<std::string, 4>{"a.com", "http://h:1", "", "x, y"}},
        {"  a.com   ftp://anything  ", std::array<std::string, 4>{"a.com", "ftp://anything", "", ""}},
        {"\u3000a.com http://h\u3000", std::array<std::string, 4>{"a.com", "http://h", "", ""}},
        {"# a.com http://h", std::nullopt},
        {"bad", std::nullopt},
        {"   ", std::nullopt},
        {"a.com\u3000http://h", std::nullopt},  // only spaces and tabs separate tokens
    };
    for (const auto& c : cases) {
        auto parsed = ForwardRuleEntry::fromLegacyLine(c.line);
        ASSERT_EQ(parsed.has_value(), c.fields.has_value()) << c.line;
        if (!parsed) continue;
        EXPECT_EQ(parsed->matchText, (*c.fields)[0]) << c.line;
        EXPECT_EQ(parsed->targetURL, (*c.fields)[1]) << c.line;
        EXPECT_EQ(parsed->methods, (*c.fields)[2]) << c.line;
        EXPECT_EQ(parsed->excludeFilter, (*c.fields)[3]) << c.line;
    }
    EXPECT_NE(ForwardRuleEntry::fromLegacyLine("a b")->id, ForwardRuleEntry::fromLegacyLine("a b")->id);
}

TEST(ForwardRuleEntry, DerivedValues) {
    using V = std::vector<std::string>;
    auto e = entry(" a.com ", "http://h:1", "get post,put", "a b,c");
    EXPECT_EQ(e.methodTokens(), (V{"GET", "POST", "PUT"}));
    EXPECT_EQ(e.excludeFilters(), (V{"a b", "c"}));
    EXPECT_EQ(entry(" a.com ", "http://h:1", "GET", "x, y").whistleLine(),
              "a.com http://h:1 excludeFilter://x excludeFilter://y");
    EXPECT_EQ(entry("", "http://h:1").whistleLine(), "http://h:1");
    EXPECT_TRUE(entry(" ", "\n", " , ", "\t").isEmptyDraft());
    EXPECT_FALSE(entry("", "", "GET").isEmptyDraft());
    EXPECT_FALSE(entry("", "", "", "x").isEmptyDraft());
}

TEST(ForwardRuleEntry, ImportReportsSkippedLineNumbers) {
    // CR LF counts as two breaks, so the second rule is on line 3.
    auto crlf = ForwardRuleEntry::importResult("a.com http://h:1\r\nb.com ftp://h");
    ASSERT_EQ(crlf.entries.size(), 1u);
    EXPECT_EQ(crlf.entries[0].matchText, "a.com");
    EXPECT_EQ(crlf.skippedLineNumbers, std::vector<int>{3});

    auto mixed = ForwardRuleEntry::importResult(
        "# comment\n\na.com http://h:1 method://get\nbad\nb.com http://\u2028c.com https://h/base\n   "
        "\nd.com h:3000");
    ASSERT_EQ(mixed.entries.size(), 2u);
    EXPECT_EQ(mixed.entries[0].methods, "GET");
    EXPECT_EQ(mixed.entries[1].targetURL, "https://h/base");
    EXPECT_EQ(mixed.skippedLineNumbers, (std::vector<int>{4, 5, 8}));
    EXPECT_EQ(mixed.skippedCount(), 3u);
    EXPECT_EQ(ForwardRuleEntry::importedEntries("x.com http://h\n").size(), 1u);

    auto commentsOnly = ForwardRuleEntry::importResult("# a\n\n  \n#b");
    EXPECT_TRUE(commentsOnly.entries.empty());
    EXPECT_TRUE(commentsOnly.skippedLineNumbers.empty());
}

TEST(ForwardRuleGroup, ImportIntoGroup) {
    ForwardRuleGroup group =
        ForwardRuleGroup::make(Uuid::random(), "G", "", std::vector{entry("old.com", "http://h:1")}, true);
    auto none = importIntoGroup(group, "# only a comment\n\n");
    EXPECT_FALSE(none.changed);
    EXPECT_FALSE(none.closesWindow);
    EXPECT_FALSE(none.clearsPastedText);
    EXPECT_EQ(none.errorText,
              "未识别到有效规则。示例：example.com http://127.0.0.1:3000 method://GET excludeFilter://skip");
    EXPECT_EQ(group.rules.size(), 1u);

    auto partial = importIntoGroup(group, "a.com http://h:1\nb.com http://h:2\nbad\nx\nc.com ftp://h");
    EXPECT_TRUE(partial.changed);
    EXPECT_FALSE(partial.closesWindow);
    EXPECT_TRUE(partial.clearsPastedText);
    EXPECT_EQ(partial.errorText,
              "已导入 2 条，跳过第 3、4、5 行无效内容。\n"
              "第 3 行：缺少目标：每行应为“匹配文本 目标地址”，以空格分隔。\n"
              "第 4 行：缺少目标：每行应为“匹配文本 目标地址”，以空格分隔。\n"
              "第 5 行：不支持的协议 ftp://：只导入转发到 http、https、ws、wss 地址的规则、file://、xfile:// "
              "本地映射和 reqDelay://、resDelay://、reqSpeed://、resSpeed:// 限速。");
    ASSERT_EQ(group.rules.size(), 3u);
    EXPECT_EQ(group.rulesText, "old.com http://h:1\na.com http://h:1\nb.com http://h:2");

    auto all = importIntoGroup(group, "d.com http://h:4 excludeFilter://skip");
    EXPECT_TRUE(all.changed);
    EXPECT_TRUE(all.closesWindow);
    EXPECT_EQ(all.errorText, "");
    EXPECT_EQ(group.rules.back().excludeFilter, "skip");
}

TEST(ForwardRuleGroup, DraftsAndNormalizedText) {
    auto drafts = ForwardRuleGroup::make(Uuid::random(), "Named", " \n",
                                         std::vector{entry("", ""), entry(" ", "")}, true);
    EXPECT_TRUE(drafts.isEmptyDraft());
    EXPECT_EQ(drafts.normalizedRulesText(), "");
    drafts.rulesText = "\n a.com http://h:1 \n";
    EXPECT_FALSE(drafts.isEmptyDraft());
    EXPECT_EQ(drafts.normalizedRulesText(), "a.com http://h:1");
    drafts.rules.push_back(entry("b.com", "http://h:2", "GET", "x"));
    EXPECT_EQ(drafts.normalizedRulesText(), "b.com http://h:2 excludeFilter://x");
    EXPECT_EQ(ForwardRuleGroup{}.trimmedName(), "");
    drafts.name = "  组 1\n";
    EXPECT_EQ(drafts.trimmedName(), "组 1");
}

TEST(ForwardRuleGroup, JSONRoundTripAndKeyOrder) {
    ForwardRuleGroup group{
        *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
        "G",
        "a.com http://h:1",
        {{*Uuid::parse("1f8fad5b-d9cb-469f-a165-70867728950e"), "a.com", "http://h:1", "GET", "x"}},
        false};
    JSON json = group.toJSON();
    EXPECT_EQ(
        json.dump(),
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"G","rulesText":"a.com http://h:1",)"
        R"("rules":[{"id":"1F8FAD5B-D9CB-469F-A165-70867728950E","matchText":"a.com","targetURL":"http://h:1",)"
        R"("methods":"GET","excludeFilter":"x"}],"isEnabled":false})");
    EXPECT_EQ(ForwardRuleGroup::fromJSON(json).value(), group);
}

TEST(ForwardRuleGroup, LenientDecodingAndMigration) {
    auto onlyName = ForwardRuleGroup::fromJSON(JSON::parse(R"({"name":"N"})"));
    ASSERT_TRUE(onlyName);
    EXPECT_EQ(onlyName->name, "N");
    EXPECT_EQ(onlyName->rulesText, "");
    EXPECT_TRUE(onlyName->rules.empty());
    EXPECT_TRUE(onlyName->isEnabled);
    EXPECT_NE(onlyName->id, Uuid());

    auto wrongTypes = ForwardRuleGroup::fromJSON(
        JSON::parse(R"({"id":"not-a-uuid","name":5,"isEnabled":"no","rules":null,"rulesText":null})"));
    ASSERT_TRUE(wrongTypes);
    EXPECT_NE(wrongTypes->id, Uuid());
    EXPECT_EQ(wrongTypes->name, "请求转发");
    EXPECT_TRUE(wrongTypes->isEnabled);

    auto migrated = ForwardRuleGroup::fromJSON(JSON::parse(
        R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","rulesText":"# c\n\na.com http://h:1\nbad"})"));
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->id.string(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_EQ(migrated->rules.size(), 1u);
    EXPECT_EQ(migrated->rules[0].matchText, "a.com");
    EXPECT_EQ(migrated->rules[0].targetURL, "http://h:1");
    // Migration does not validate targets.
    auto unvalidated = ForwardRuleGroup::make(Uuid::random(), "G", "a.com ftp://h", std::nullopt, true);
    EXPECT_EQ(unvalidated.rules.size(), 1u);

    auto entryDefaults = ForwardRuleGroup::fromJSON(
        JSON::parse(R"({"rules":[{"matchText":1,"targetURL":"http://h","id":"x"},{}]})"));
    ASSERT_TRUE(entryDefaults);
    ASSERT_EQ(entryDefaults->rules.size(), 2u);
    EXPECT_EQ(entryDefaults->rules[0].matchText, "");
    EXPECT_EQ(entryDefaults->rules[0].targetURL, "http://h");
    EXPECT_NE(entryDefaults->rules[0].id, entryDefaults->rules[1].id);

    for (const char* bad : {R"({"rulesText":5})", R"({"rules":{}})", R"({"rules":[1]})", R"([])", R"("g")"}) {
        EXPECT_FALSE(ForwardRuleGroup::fromJSON(JSON::parse(bad))) << bad;
    }
    EXPECT_FALSE(ForwardRuleEntry::fromJSON(JSON::parse("[]")));
}

TEST(ForwardRuleEntry, ImportSaysWhyEachSkippedLineWasSkipped) {
    auto result = ForwardRuleEntry::importResult(
        "a.com http://h:1\n"
        "lonely\n"
        "b.com statusCode://500\n"
        "c.com reqHeaders://{x}\n"
        "d.com http://\n"
        "e.com h:3000\n"
        "f.com http://h:99999\n"
        "# comment\n"
        "g.com WSS://h");
    ASSERT_EQ(result.entries.size(), 2u);
    struct Expected {
        int line;
        const char* text;
        const char* reason;
    };
    const Expected expected[] = {
        {2, "lonely", "缺少目标：每行应为“匹配文本 目标地址”，以空格分隔。"},
        {3, "b.com statusCode://500",
         "不支持的协议 statusCode://：只导入转发到 http、https、ws、wss 地址的规则、file://、xfile:// "
         "本地映射和 reqDelay://、resDelay://、reqSpeed://、resSpeed:// 限速。"},
        {4, "c.com reqHeaders://{x}",
         "不支持的协议 reqHeaders://：只导入转发到 http、https、ws、wss 地址的规则、file://、xfile:// "
         "本地映射和 reqDelay://、resDelay://、reqSpeed://、resSpeed:// 限速。"},
        {5, "d.com http://", "目标地址无效：http://（需要主机名，端口为 1-65535）。"},
        {6, "e.com h:3000", "目标不是 URL：h:3000（应以 http:// 或 https:// 开头）。"},
        {7, "f.com http://h:99999", "目标地址无效：http://h:99999（需要主机名，端口为 1-65535）。"},
    };
    ASSERT_EQ(result.skippedLines.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(result.skippedLines[i].lineNumber, expected[i].line);
        EXPECT_EQ(result.skippedLineNumbers[i], expected[i].line);
        EXPECT_EQ(result.skippedLines[i].line, expected[i].text);
        EXPECT_EQ(result.skippedLines[i].reason, expected[i].reason);
    }
    EXPECT_EQ(result.skippedLinesText().rfind("第 2 行：缺少目标", 0), 0u) << result.skippedLinesText();

    // The import window's text carries the reasons too.
    ForwardRuleGroup group =
        ForwardRuleGroup::make(Uuid::random(), "G", "", std::vector<ForwardRuleEntry>{}, true);
    auto none = importIntoGroup(group, "x.com statusCode://500");
    EXPECT_FALSE(none.changed);
    EXPECT_EQ(
        none.errorText,
        "未识别到有效规则。示例：example.com http://127.0.0.1:3000 method://GET excludeFilter://skip\n"
        "第 1 行：不支持的协议 statusCode://：只导入转发到 http、https、ws、wss "
        "地址的规则、file://、xfile:// 本地映射和 reqDelay://、resDelay://、reqSpeed://、resSpeed:// 限速。");
    EXPECT_EQ(none.result.skippedLines.size(), 1u);
}

TEST(ForwardRuleEntry, FileLinesImportAsMapLocalRulesBesideTheForwardEntries) {
    ForwardRuleGroup group =
        ForwardRuleGroup::make(Uuid::random(), "G", "", std::vector<ForwardRuleEntry>{}, true);
    auto outcome = importIntoGroup(group,
                                   "a.com/static file:///var/www method://GET|HEAD\n"
                                   "b.com/app.js XFILE:///srv/app.js\n"
                                   "c.com file://relative/dir\n"
                                   "d.com file://\n"
                                   "e.com http://127.0.0.1:3000\n");
    EXPECT_TRUE(outcome.changed);
    const auto& local = outcome.result.mapLocalRules;
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].urlContains, "a.com/static");
    EXPECT_EQ(local[0].localPath, "/var/www");
    EXPECT_EQ(local[0].methods, "GET, HEAD");
    EXPECT_EQ(local[1].localPath, "/srv/app.js");
    EXPECT_NE(local[0].id, local[1].id);
    ASSERT_EQ(group.rules.size(), 1u) << "only the forward line joins the group";
    ASSERT_EQ(outcome.result.skippedLines.size(), 2u);
    EXPECT_EQ(outcome.result.skippedLines[0].reason,
              "本地路径需要是绝对路径：file://relative/dir（例如 file:///home/me/site）。");
    EXPECT_EQ(outcome.result.skippedLines[1].lineNumber, 4);
    EXPECT_EQ(outcome.errorText.rfind("已导入 3 条，跳过第 3、4 行无效内容。", 0), 0u) << outcome.errorText;

    // Map-local lines alone are an import too; the group stays as it was.
    ForwardRuleGroup untouched = group;
    auto onlyLocal = importIntoGroup(group, "x.com file:///tmp/a");
    EXPECT_TRUE(onlyLocal.changed);
    EXPECT_TRUE(onlyLocal.closesWindow);
    EXPECT_EQ(group, untouched);
    EXPECT_EQ(onlyLocal.result.mapLocalRules.size(), 1u);
}

TEST(ForwardRuleEntry, DelayAndSpeedLinesImportAsThrottleRules) {
    auto result = ForwardRuleEntry::importResult(
        "a.com/video resSpeed://1000 reqDelay://50 resDelay://150\n"
        "b.com REQSPEED://20\n"
        "c.com resDelay://soon\n"
        "d.com resDelay://-5\n");
    ASSERT_EQ(result.throttleRules.size(), 2u);
    const auto& video = result.throttleRules[0];
    EXPECT_EQ(video.urlContains, "a.com/video");
    EXPECT_EQ(video.latencyMs, 200) << "request and response delays add up";
    EXPECT_EQ(video.downloadKiBps, 1000);
    EXPECT_EQ(video.uploadKiBps, 0);
    EXPECT_EQ(result.throttleRules[1].uploadKiBps, 20);
    ASSERT_EQ(result.skippedLines.size(), 2u);
    EXPECT_EQ(result.skippedLines[0].reason, "限速值需要是非负整数：resDelay://soon。");
    EXPECT_EQ(result.skippedLines[1].reason, "限速值需要是非负整数：resDelay://-5。");
    EXPECT_EQ(result.importedCount(), 2u);
}

TEST(ForwardRuleEntry, InsecureUpstreamIsKeptOnlyWhereSetAndReachesTheMatch) {
    auto plain = entry("a.com", "https://h:8443");
    EXPECT_FALSE(plain.toJSON().contains("insecureUpstream")) << "entries written before keep their form";
    EXPECT_FALSE(ForwardRuleEntry::fromJSON(plain.toJSON()).value().insecureUpstream);

    auto insecure = plain;
    insecure.insecureUpstream = true;
    auto json = insecure.toJSON();
    EXPECT_EQ(json["insecureUpstream"], true);
    EXPECT_EQ(ForwardRuleEntry::fromJSON(json).value(), insecure);
    json["insecureUpstream"] = "yes";
    EXPECT_FALSE(ForwardRuleEntry::fromJSON(json).value().insecureUpstream)
        << "lenient: not a boolean is off";

    auto group = ForwardRuleGroup::make(Uuid::random(), "G", "", std::vector{insecure}, true);
    auto match = firstForwardMatch({group}, "https://a.com/x", "GET");
    ASSERT_TRUE(match && *match);
    EXPECT_TRUE((*match)->insecureUpstream);
    // Without TLS there is nothing to verify.
    insecure.targetURL = "http://h:8080";
    group = ForwardRuleGroup::make(Uuid::random(), "G", "", std::vector{insecure}, true);
    EXPECT_FALSE(firstForwardMatch({group}, "https://a.com/x", "GET").value()->insecureUpstream);
}

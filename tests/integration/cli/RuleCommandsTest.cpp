// The rule-editing commands against a stored configuration in a temporary
// XDG_CONFIG_HOME.
#include "CLIFixture.hpp"
#include "core/model/Text.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

class RuleCommands : public CLIFixture {
protected:
    JSON list(const std::string& command) { return ok({command, "list"})["data"]; }
};

}  // namespace

TEST_F(RuleCommands, ForwardGroupsAndTheirRules) {
    auto before = list("forward").size();
    auto added = ok({"forward", "add", "--name", " local-api ", "--match", "api.example.com", "--target",
                     "http://127.0.0.1:3000", "--methods", "get,post"});
    EXPECT_EQ(added["message"], "转发规则已添加");
    // The group as built: untrimmed name, empty rulesText.
    const auto& group = added["data"];
    EXPECT_EQ(group["name"], " local-api ");
    EXPECT_EQ(group["rulesText"], "");
    EXPECT_EQ(group["isEnabled"], true);
    ASSERT_EQ(group["rules"].size(), 1u);
    EXPECT_EQ(group["rules"][0]["targetURL"], "http://127.0.0.1:3000");
    std::string groupId = group["id"];
    EXPECT_EQ(groupId, text::uppercased(groupId));

    // What is stored is normalized.
    auto groups = list("forward");
    ASSERT_EQ(groups.size(), before + 1);
    EXPECT_EQ(groups.back()["id"], groupId);
    EXPECT_EQ(groups.back()["name"], "local-api");
    EXPECT_FALSE(groups.back()["rulesText"].get<std::string>().empty());

    // A second rule, found by a lower-case identifier.
    auto rule = ok({"forward", "add-rule", "--group-id", text::lowercased(groupId), "--match", "/graphql",
                    "--target", "http://127.0.0.1:4000"});
    std::string ruleId = rule["data"]["id"];
    EXPECT_EQ(rule["data"]["matchText"], "/graphql");
    EXPECT_EQ(list("forward").back()["rules"].size(), 2u);

    auto disabled = ok({"forward", "disable", "--id", groupId});
    EXPECT_EQ(disabled["data"], JSON({{"id", groupId}}));
    EXPECT_EQ(disabled["message"], "转发规则组已更新");
    EXPECT_EQ(list("forward").back()["isEnabled"], false);
    ok({"forward", "enable", "--id", groupId});
    EXPECT_EQ(list("forward").back()["isEnabled"], true);

    auto removedRule = ok({"forward", "remove-rule", "--group-id", groupId, "--rule-id", ruleId});
    EXPECT_EQ(removedRule["data"], JSON({{"id", ruleId}}));
    EXPECT_EQ(removedRule["message"], "转发规则已删除");
    EXPECT_EQ(list("forward").back()["rules"].size(), 1u);
    // A rule that is not in an existing group is no error; a missing group is.
    ok({"forward", "remove-rule", "--group-id", groupId, "--rule-id",
        "00000000-0000-4000-8000-000000000001"});
    auto missingGroup = run({"forward", "remove-rule", "--group-id", "00000000-0000-4000-8000-000000000002",
                             "--rule-id", ruleId});
    EXPECT_EQ(missingGroup.status, 2);
    EXPECT_EQ(missingGroup.errorJSON()["error"]["message"],
              "未找到 ID：00000000-0000-4000-8000-000000000002。");

    // Removing an unknown group succeeds; removing ours takes it away.
    ok({"forward", "remove", "--id", "00000000-0000-4000-8000-000000000003"});
    auto human = run({"forward", "remove", "--id", groupId, "--human"});
    EXPECT_EQ(human.status, 0);
    EXPECT_EQ(human.out, "转发规则组已删除\n");
    EXPECT_EQ(list("forward").size(), before);
}

TEST_F(RuleCommands, HeaderCorsAndMockRules) {
    auto header = ok({"header", "add", "--name", "X-Debug", "--value", "1", "--stage", "response",
                      "--url-contains", "/api", "--methods", "GET", "--disabled"});
    EXPECT_EQ(header["message"], "Header 规则已添加");
    EXPECT_EQ(header["data"]["name"], "X-Debug");
    EXPECT_EQ(header["data"]["stage"], "response");
    EXPECT_EQ(header["data"]["isEnabled"], false);
    EXPECT_EQ(header["data"]["rules"]["urlContains"], "/api");
    EXPECT_EQ(header["data"]["rules"]["sourceApps"], "");
    std::string headerId = header["data"]["id"];
    EXPECT_EQ(ok({"header", "enable", "--id", headerId})["message"], "Header 规则已更新");
    EXPECT_EQ(list("header").back()["isEnabled"], true);
    EXPECT_EQ(ok({"header", "remove", "--id", headerId})["message"], "Header 规则已删除");

    auto cors = ok({"cors", "add", "--url-contains", "/api"});
    std::string corsId = cors["data"]["id"];
    EXPECT_EQ(cors["data"], JSON({{"id", corsId}, {"urlContains", "/api"}, {"isEnabled", true}}));
    EXPECT_EQ(ok({"cors", "disable", "--id", corsId})["message"], "CORS 规则已更新");
    EXPECT_EQ(list("cors").back()["isEnabled"], false);
    // A blank URL text is accepted and then dropped by normalization.
    auto corsCount = list("cors").size();
    ok({"cors", "add", "--url-contains", "   "});
    EXPECT_EQ(list("cors").size(), corsCount);
    EXPECT_EQ(ok({"cors", "remove", "--id", corsId})["message"], "CORS 规则已删除");

    // Mock defaults: status "200", empty body; --body wins over --body-file,
    // which is then never read.
    auto mock = ok({"mock", "add", "--url-contains", "/api/user"});
    EXPECT_EQ(mock["data"]["statusCodeText"], "200");
    EXPECT_EQ(mock["data"]["responseBody"], "");
    EXPECT_EQ(mock["data"]["methods"], "");
    auto bodyWins = ok({"mock", "add", "--url-contains", "/x", "--body", "x", "--body-file", "missing.txt"});
    EXPECT_EQ(bodyWins["data"]["responseBody"], "x");
    writeFile(work / "body.json", "  {\"ok\":true}\n");
    auto fromFile =
        ok({"mock", "add", "--url-contains", "/y", "--body-file", "body.json", "--methods", "post"});
    EXPECT_EQ(fromFile["data"]["responseBody"], "  {\"ok\":true}\n");
    // The body keeps its white space when stored.
    EXPECT_EQ(list("mock").back()["responseBody"], "  {\"ok\":true}\n");
    auto missingFile = run({"mock", "add", "--body-file", "missing.txt"});
    EXPECT_EQ(missingFile.status, 1);  // read before --url-contains is checked
    EXPECT_EQ(missingFile.errorJSON()["error"]["code"], "command_failed");

    std::string mockId = mock["data"]["id"];
    EXPECT_EQ(ok({"mock", "disable", "--id", mockId})["message"], "MOCK 规则已更新");
    EXPECT_EQ(ok({"mock", "remove", "--id", mockId})["message"], "MOCK 规则已删除");
    for (const auto& rule : list("mock")) EXPECT_NE(rule["id"], mockId);
}

TEST_F(RuleCommands, MapLocalRules) {
    // A relative path is taken from the current folder and stored absolute.
    auto added =
        ok({"maplocal", "add", "--url-contains", "localhost:5173/assets", "--path", "./dist/assets/"});
    EXPECT_EQ(added["message"], "本地映射规则已添加");
    const std::string id = added["data"]["id"];
    EXPECT_EQ(added["data"], JSON({{"id", id},
                                   {"urlContains", "localhost:5173/assets"},
                                   {"methods", ""},
                                   {"localPath", (work / "dist" / "assets").string()},
                                   {"isEnabled", true}}));
    ok({"maplocal", "add", "--url-contains", "/one.js", "--path", "/srv/one.js", "--methods", "get",
        "--disabled"});
    ASSERT_EQ(list("maplocal").size(), 2u);
    EXPECT_EQ(list("maplocal")[1]["isEnabled"], false);

    auto updated = ok({"maplocal", "update", "--id", id, "--path", "/srv/site", "--methods", "GET, HEAD"});
    EXPECT_EQ(updated["message"], "本地映射规则已更新");
    EXPECT_EQ(updated["data"]["urlContains"], "localhost:5173/assets")
        << "options not given keep their value";
    EXPECT_EQ(updated["data"]["localPath"], "/srv/site");
    EXPECT_EQ(list("maplocal")[0]["methods"], "GET, HEAD");
    EXPECT_EQ(ok({"maplocal", "disable", "--id", id})["message"], "本地映射 规则已更新");
    EXPECT_EQ(list("maplocal")[0]["isEnabled"], false);
    // The configuration document carries the rules; documents without them
    // keep their members.
    EXPECT_EQ(ok({"config", "get"})["data"]["mapLocalRules"].size(), 2u);

    const std::string stored = storedBytes();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"maplocal", "add", "--url-contains", "/x"}, 2, "缺少参数 --path。"},
        {{"maplocal", "add", "--url-contains", " ", "--path", "/srv"}, 2, "--url-contains 不能为空。"},
        {{"maplocal", "add", "--url-contains", "/x", "--path", " "}, 2, "--path 不能为空。"},
        {{"maplocal", "update", "--id", id}, 2, "请至少给出 --url-contains、--path 或 --methods 之一。"},
        {{"maplocal", "update", "--id", "00000000-0000-4000-8000-000000000009", "--path", "/x"},
         2,
         "未找到 ID：00000000-0000-4000-8000-000000000009。"},
        {{"maplocal", "enable", "--id", "nope"}, 2, "UUID 格式无效：nope。"},
        {{"maplocal", "move"}, 2, "未知 maplocal 子命令：move。"},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[1] << ": " << result.err;
        EXPECT_EQ(result.errorJSON()["error"]["message"], c.message) << result.err;
        EXPECT_EQ(storedBytes(), stored);
    }

    EXPECT_EQ(ok({"maplocal", "remove", "--id", id})["message"], "本地映射 规则已删除");
    EXPECT_EQ(list("maplocal").size(), 1u);
}

TEST_F(RuleCommands, ThrottleRules) {
    auto everything = ok({"throttle", "add", "--latency", "300", "--download", "200", "--upload", "100"});
    EXPECT_EQ(everything["message"], "限速规则已添加");
    const std::string id = everything["data"]["id"];
    EXPECT_EQ(everything["data"], JSON({{"id", id},
                                        {"urlContains", ""},
                                        {"latencyMs", 300},
                                        {"downloadKiBps", 200},
                                        {"uploadKiBps", 100},
                                        {"isEnabled", true}}));
    ok({"throttle", "add", "--url-contains", "/video", "--download", "1000", "--disabled"});
    ASSERT_EQ(list("throttle").size(), 2u);
    auto updated = ok({"throttle", "update", "--id", id, "--latency", "0", "--url-contains", "/api"});
    EXPECT_EQ(updated["data"]["latencyMs"], 0);
    EXPECT_EQ(updated["data"]["downloadKiBps"], 200) << "options not given keep their value";
    EXPECT_EQ(list("throttle")[0]["urlContains"], "/api");
    EXPECT_EQ(ok({"throttle", "enable", "--id", list("throttle")[1]["id"]})["message"], "限速 规则已更新");

    const std::string stored = storedBytes();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"throttle", "add", "--url-contains", "/x"},
         2,
         "请至少给出 --latency、--download 或 --upload 之一（大于 0）。"},
        {{"throttle", "add", "--latency", "fast"}, 2, "--latency 需要是整数：fast。"},
        {{"throttle", "add", "--download", "1.5"}, 2, "--download 需要是整数：1.5。"},
        {{"throttle", "add", "--latency", "60001"}, 3, "限速规则的延迟需要是 0-60000 毫秒。"},
        {{"throttle", "add", "--upload=-1", "--latency", "5"},
         3,
         "限速规则的速率需要是 0-10000000 KiB/s（0 表示不限速）。"},
        {{"throttle", "update", "--id", id},
         2,
         "请至少给出 --url-contains、--latency、--download 或 --upload 之一。"},
        {{"throttle", "update", "--id", id, "--download", "10000001"},
         3,
         "限速规则的速率需要是 0-10000000 KiB/s（0 表示不限速）。"},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[1] << ": " << result.err;
        EXPECT_EQ(result.errorJSON()["error"]["message"], c.message) << result.err;
        EXPECT_EQ(storedBytes(), stored);
    }
    EXPECT_EQ(ok({"throttle", "remove", "--id", id})["message"], "限速 规则已删除");
    EXPECT_EQ(list("throttle").size(), 1u);
}

TEST_F(RuleCommands, ValidationAndParserFailuresChangeNothing) {
    ok({"mock", "add", "--url-contains", "/keep", "--body", "{}"});
    std::string stored = storedBytes();
    ASSERT_FALSE(stored.empty());

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string code;
        std::string message;  // empty: not checked
    };
    const Case cases[] = {
        {{"mock", "add", "--url-contains", "/x", "--status", "700"},
         3,
         "validation_failed",
         "MOCK 响应状态码需要是 100-599。"},
        {{"mock", "add", "--url-contains", "/x", "--status", "99"}, 3, "validation_failed", ""},
        {{"forward", "add", "--name", "n", "--match", "m", "--target", "not a url"},
         3,
         "validation_failed",
         ""},
        {{"header", "add", "--name", "Bad Name", "--value", "1"}, 1, "command_failed", ""},
        {{"forward", "enable", "--id", "00000000-0000-4000-8000-000000000009"}, 2, "invalid_argument", ""},
        {{"config", "import", "--file", "missing.json"}, 1, "command_failed", ""},
        {{"config", "reset"}, 2, "invalid_argument", ""},
        {{"mock", "add", "--body-file", "missing.txt", "--url-contains", "/x"}, 1, "command_failed", ""},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[0] << " " << c.arguments[1] << ": " << result.err;
        EXPECT_EQ(result.out, "");
        auto error = result.errorJSON();
        EXPECT_EQ(error["error"]["code"], c.code) << result.err;
        if (!c.message.empty()) {
            EXPECT_EQ(error["error"]["message"], c.message);
        }
        EXPECT_EQ(storedBytes(), stored)
            << "stored configuration changed by " << c.arguments[0] << " " << c.arguments[1];
    }
    // The same invalid mock rule disabled is stored.
    ok({"mock", "add", "--url-contains", "/x", "--status", "700", "--disabled"});
    EXPECT_NE(storedBytes(), stored);
}

TEST_F(RuleCommands, SourceApps) {
    auto set = ok({"source-apps", "set", "--apps", "chromium, Safari，firefox-esr"});
    EXPECT_EQ(set["data"], JSON({{"sourceApps", "chromium, Safari，firefox-esr"}}));
    EXPECT_EQ(set["message"], "来源 App 已设置");
    EXPECT_EQ(ok({"source-apps", "get"})["data"]["sourceApps"], "chromium\nSafari\nfirefox-esr");

    auto unchanged = ok({"source-apps", "add", "--app", "safari"});
    EXPECT_EQ(unchanged["data"]["sourceApps"], "chromium\nSafari\nfirefox-esr");
    EXPECT_EQ(unchanged["message"], "来源 App 已添加");
    EXPECT_EQ(ok({"source-apps", "add", "--app", "curl"})["data"]["sourceApps"],
              "chromium\nSafari\nfirefox-esr\ncurl");
    auto removed = ok({"source-apps", "remove", "--app", "CHROMIUM"});
    EXPECT_EQ(removed["data"]["sourceApps"], "Safari\nfirefox-esr\ncurl");
    EXPECT_EQ(removed["message"], "来源 App 已移除");
    EXPECT_EQ(ok({"source-apps", "remove", "--app", "absent"})["data"]["sourceApps"],
              "Safari\nfirefox-esr\ncurl");
    auto cleared = ok({"source-apps", "clear"});
    EXPECT_EQ(cleared["data"], JSON({{"sourceApps", ""}}));
    EXPECT_EQ(cleared["message"], "来源 App 已清空");
    EXPECT_EQ(ok({"source-apps", "get"})["data"]["sourceApps"], "");
}

TEST_F(RuleCommands, ConfigGetResetExportImport) {
    ok({"cors", "add", "--url-contains", "/exported"});
    auto get = ok({"config", "get"});
    EXPECT_EQ(get["data"]["schemaVersion"], 1);
    EXPECT_EQ(get["data"]["appIdentifier"], "com.tamblewick.orlinth");
    EXPECT_FALSE(get.contains("message"));
    auto prettyGet = run({"config", "get", "--pretty"});
    EXPECT_EQ(prettyGet.out.rfind("{\n  \"data\" : {\n    \"appIdentifier\" : ", 0), 0u) << prettyGet.out;

    // Without --file: the snapshot itself, pretty with sorted keys, no envelope.
    auto exported = run({"config", "export"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(
        exported.out.rfind("{\n  \"appIdentifier\" : \"com.tamblewick.orlinth\",\n  \"corsRules\" : [", 0),
        0u)
        << exported.out;
    EXPECT_NE(exported.out.find("\"urlContains\" : \"\\/exported\""), std::string::npos);
    EXPECT_NE(exported.out.find("\"sourceApps\" : "), std::string::npos);
    auto toFile = ok({"config", "export", "--file", "backup.json"});
    EXPECT_EQ(toFile["data"], JSON({{"file", "backup.json"}}));
    EXPECT_EQ(toFile["message"], "配置已导出");
    EXPECT_EQ(readFile(work / "backup.json") + "\n", exported.out);

    auto reset = ok({"config", "reset", "--yes"});
    EXPECT_EQ(reset["data"], JSON({{"reset", "true"}}));
    EXPECT_EQ(reset["message"], "配置已重置");
    for (const auto& rule : list("cors")) EXPECT_NE(rule["urlContains"], "/exported");

    auto imported = ok({"config", "import", "--file", "backup.json"});
    EXPECT_EQ(imported["data"], JSON({{"file", "backup.json"}}));
    EXPECT_EQ(imported["message"], "配置已导入");
    EXPECT_EQ(list("cors").back()["urlContains"], "/exported");

    // Schema version 2: replace refuses, merge accepts.
    auto snapshot = JSON::parse(readFile(work / "backup.json"));
    snapshot["schemaVersion"] = 2;
    snapshot["corsRules"] = JSON::array(
        {{{"id", "11111111-2222-4333-8444-555555555555"}, {"urlContains", "/merged"}, {"isEnabled", true}}});
    writeFile(work / "v2.json", snapshot.dump());
    auto stored = storedBytes();
    auto refused = run({"config", "import", "--file", "v2.json"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(
        refused.err,
        R"({"ok":false,"error":{"code":"command_failed","message":"不支持的配置 schemaVersion：2。","details":{}}})"
        "\n");
    EXPECT_EQ(storedBytes(), stored);
    ok({"config", "import", "--file", "v2.json", "--merge"});
    auto cors = list("cors");
    EXPECT_EQ(cors.back()["urlContains"], "/merged");
    EXPECT_EQ(cors[cors.size() - 2]["urlContains"], "/exported");

    // Not a snapshot at all.
    writeFile(work / "junk.json", "{\"schemaVersion\":1}");
    EXPECT_EQ(run({"config", "import", "--file", "junk.json"}).status, 1);
}

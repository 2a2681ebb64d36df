// The argument grammar, the error envelope with its codes and exit statuses,
// and the output switches, seen from outside the running tool.
#include "CLIFixture.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

std::string manifestFile() {
    return readFile(std::filesystem::path(ORLINTH_SOURCE_DIR) / "resources/OrlinthAI/command-manifest.json");
}

std::string errorEnvelope(const std::string& code, const std::string& message) {
    return R"({"ok":false,"error":{"code":")" + code + R"(","message":")" + message + R"(","details":{}}})" +
           "\n";
}

class Grammar : public CLIFixture {};

}  // namespace

TEST_F(Grammar, NoArgumentsPrintsTheManifestAndHelpHumanPrintsTheHelpText) {
    auto none = run({});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, manifestFile() + "\n");
    EXPECT_EQ(run({"help"}).out, manifestFile() + "\n");

    auto human = run({"help", "--human"});
    EXPECT_EQ(human.status, 0);
    EXPECT_EQ(
        human.out,
        "orlinthctl\n"
        "\n"
        "常用命令：\n"
        "  orlinthctl config get --pretty\n"
        "  orlinthctl forward add --name local-api --match api.example.com --target http://127.0.0.1:3000\n"
        "  orlinthctl header add --name X-Debug --value 1 --stage request\n"
        "  orlinthctl cors add --url-contains /api\n"
        "  orlinthctl mock list\n"
        "  orlinthctl mock add --url-contains /api/user --status 200 --body '{\"ok\":true}'\n"
        "  orlinthctl mock remove --id <uuid>\n"
        "  orlinthctl mock enable --id <uuid>\n"
        "  orlinthctl mock disable --id <uuid>\n"
        "  orlinthctl maplocal add --url-contains localhost:5173/assets --path ./dist/assets\n"
        "  orlinthctl throttle add --url-contains /video --latency 200 --download 1000\n"
        "  orlinthctl ai manifest --pretty\n");
}

TEST_F(Grammar, InvalidArgumentsPrintOneCompactErrorOnStderr) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"--", "--pretty"}, "参数格式无效：--。"},
        {{"config", "--", "get"}, "参数格式无效：--。"},
        {{"frobnicate"}, "未知命令：frobnicate。运行 orlinthctl help 查看可用命令。"},
        {{"Config", "get"}, "未知命令：Config。运行 orlinthctl help 查看可用命令。"},
        {{"config"}, "缺少config 子命令。"},
        // "get" becomes the value of option "pretty".
        {{"config", "--pretty", "get"}, "缺少config 子命令。"},
        {{"forward"}, "缺少forward 子命令。"},
        {{"ai"}, "缺少ai 子命令。"},
        {{"config", "frob"}, "未知 config 子命令：frob。"},
        {{"forward", "LIST"}, "未知 forward 子命令：LIST。"},
        {{"header", "frob"}, "未知 header 子命令：frob。"},
        {{"cors", "frob"}, "未知 cors 子命令：frob。"},
        {{"mock", "frob"}, "未知 mock 子命令：frob。"},
        {{"source-apps", "frob"}, "未知 source-apps 子命令：frob。"},
        {{"ai", "frob"}, "未知 ai 子命令：frob。"},
        {{"app", "close"}, "未知 app 子命令：close。"},
        {{"cli", "frob"}, "未知 cli 子命令：frob。"},
        {{"forward", "add", "--name=", "--match", "a", "--target", "http://127.0.0.1:1"},
         "缺少参数 --name。"},
        // "--name" followed by an option is a flag, not an option.
        {{"forward", "add", "--name", "--match", "a", "--target", "http://127.0.0.1:1"}, "缺少参数 --name。"},
        // Required options are checked in order: target before name.
        {{"forward", "add", "--match", "a"}, "缺少参数 --target。"},
        {{"forward", "add-rule", "--group-id", "xyz"}, "UUID 格式无效：xyz。"},
        {{"forward", "remove-rule", "--group-id", "00000000-0000-4000-8000-000000000000"},
         "缺少参数 --rule-id。"},
        {{"header", "add", "--name", "X-Debug", "--value", "1", "--stage", "Response"},
         "--stage 只支持 request 或 response。"},
        {{"mock", "enable", "--id", "not-a-uuid"}, "UUID 格式无效：not-a-uuid。"},
        {{"forward", "enable", "--id", "abcdef01-2345-4678-9abc-def012345678"},
         "未找到 ID：ABCDEF01-2345-4678-9ABC-DEF012345678。"},
        {{"config", "reset"}, "重置配置需要显式传入 --yes。"},
        // "now" becomes the value of option "yes", so the flag is missing.
        {{"config", "reset", "--yes", "now"}, "重置配置需要显式传入 --yes。"},
        {{"config", "import"}, "缺少参数 --file。"},
        {{"source-apps", "set"}, "缺少参数 --apps。"},
        {{"ai", "install-skill"}, "缺少参数 --workspace。"},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        std::string line;
        for (const auto& argument : c.arguments) line += argument + " ";
        EXPECT_EQ(result.status, 2) << line;
        EXPECT_EQ(result.out, "") << line;
        EXPECT_EQ(result.err, errorEnvelope("invalid_argument", c.message)) << line;
    }
}

TEST_F(Grammar, PrettyAndHumanSwitches) {
    // --pretty after the subcommand: sorted keys, indented.
    auto pretty = run(
        {"forward", "add", "--name", "n", "--match", "m", "--target", "http://127.0.0.1:3000/x", "--pretty"});
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_EQ(pretty.out.rfind("{\n  \"data\" : {\n    \"id\" : \"", 0), 0u) << pretty.out;
    EXPECT_NE(pretty.out.find("\"targetURL\" : \"http:\\/\\/127.0.0.1:3000\\/x\""), std::string::npos);
    EXPECT_NE(pretty.out.find("\"message\" : \"转发规则已添加\",\n  \"ok\" : true\n}\n"), std::string::npos);

    // Errors in pretty form on stderr.
    auto prettyError = run({"mock", "enable", "--id", "x", "--pretty"});
    EXPECT_EQ(prettyError.status, 2);
    EXPECT_EQ(prettyError.err,
              "{\n  \"error\" : {\n    \"code\" : \"invalid_argument\",\n    \"details\" : {},\n"
              "    \"message\" : \"UUID 格式无效：x。\"\n  },\n  \"ok\" : false\n}\n");

    // --human: only the message, on the stream of the outcome.
    auto human = run({"cors", "add", "--url-contains", "/api", "--human"});
    EXPECT_EQ(human.status, 0);
    EXPECT_EQ(human.out, "CORS 规则已添加\n");
    auto humanError = run({"config", "reset", "--human"});
    EXPECT_EQ(humanError.status, 2);
    EXPECT_EQ(humanError.out, "");
    EXPECT_EQ(humanError.err, "重置配置需要显式传入 --yes。\n");
    // A result without a message is printed as JSON even with --human.
    auto list = run({"cors", "list", "--human"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.json()["ok"], true);
    EXPECT_FALSE(list.json().contains("message"));
}

TEST_F(Grammar, OptionFormsAndRepetition) {
    // --name=value, a value beginning with "--" through "=", the last
    // occurrence wins, extra positionals are ignored.
    auto added = ok({"mock", "add", "--url-contains=/a=b", "--body=--raw--", "--status", "201", "--status",
                     "204", "extra-positional"});
    EXPECT_EQ(added["data"]["urlContains"], "/a=b");
    EXPECT_EQ(added["data"]["responseBody"], "--raw--");
    EXPECT_EQ(added["data"]["statusCodeText"], "204");
    EXPECT_EQ(added["message"], "MOCK 规则已添加");
    // A single dash is an ordinary value.
    auto dashed = ok({"header", "add", "--name", "X-A", "--value", "-x"});
    EXPECT_EQ(dashed["data"]["value"], "-x");
    // A value of only spaces counts as given.
    auto spaced = run({"source-apps", "set", "--apps", "   "});
    EXPECT_EQ(spaced.status, 0) << spaced.err;
}

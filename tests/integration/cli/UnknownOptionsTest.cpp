// Options a command does not accept are refused before anything is read or
// stored, with the closest accepted option named; every option the manifest
// lists is accepted; --help and -h print a command's usage.
#include <set>

#include "CLIFixture.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

JSON sourceManifest() {
    return JSON::parse(
        readFile(std::filesystem::path(ORLINTH_SOURCE_DIR) / "resources/OrlinthAI/command-manifest.json"));
}

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) line += word + " ";
    return line;
}

class UnknownOptions : public CLIFixture {};

}  // namespace

TEST_F(UnknownOptions, AreRefusedWithTheClosestKnownOptionAndNothingIsStored) {
    ok({"forward", "add", "--name", "kept", "--match", "/kept/", "--target", "http://127.0.0.1:9"});
    const std::string stored = storedBytes();
    ASSERT_FALSE(stored.empty());
    const JSON trafficSettings = ok({"traffic", "settings"})["data"];

    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"forward", "add", "--name", "x", "--match", "/y/", "--target", "https://localhost:9",
          "--bogus-thing"},
         "未知选项：--bogus-thing。运行 orlinthctl forward add --help 查看可用选项。"},
        {{"mock", "add", "--url-contains", "/api", "--status", "500", "--bodyy", R"({"e":1})"},
         "未知选项：--bodyy。是否想用 --body？"},
        // The "=" form, a swap of two letters, letter case, a missing letter.
        {{"mock", "add", "--url-contains", "/api", "--bodyy={}"}, "未知选项：--bodyy。是否想用 --body？"},
        {{"header", "add", "--name", "X-A", "--value", "1", "--stgae", "response"},
         "未知选项：--stgae。是否想用 --stage？"},
        {{"config", "reset", "--yes", "--Pretty"}, "未知选项：--Pretty。是否想用 --pretty？"},
        {{"cors", "add", "--url-contains", "/x", "--disable"}, "未知选项：--disable。是否想用 --disabled？"},
        // The beginning of a longer option.
        {{"mock", "add", "--url", "/api"}, "未知选项：--url。是否想用 --url-contains？"},
        // The first unknown one is named; known options of other commands are unknown here.
        {{"source-apps", "set", "--apps", "curl", "--app", "wget", "--limit", "3"},
         "未知选项：--app。是否想用 --apps？"},
        {{"version", "--verbose"}, "未知选项：--verbose。运行 orlinthctl version --help 查看可用选项。"},
        {{"--jsonl"}, "未知选项：--jsonl。运行 orlinthctl help --help 查看可用选项。"},
        {{"cert", "install", "--sytem"}, "未知选项：--sytem。是否想用 --system？"},
        {{"traffic", "settings", "--log", "off", "--bodys", "on"}, "未知选项：--bodys。是否想用 --bodies？"},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, 2) << joined(c.arguments);
        EXPECT_EQ(result.out, "") << joined(c.arguments);
        EXPECT_EQ(result.err, R"({"ok":false,"error":{"code":"invalid_argument","message":")" + c.message +
                                  R"(","details":{}}})" + "\n")
            << joined(c.arguments);
        EXPECT_EQ(storedBytes(), stored) << joined(c.arguments);
    }
    // The certificate step never ran: no root was made, no administrator asked.
    EXPECT_FALSE(std::filesystem::exists(dataHome / "orlinth/Certificates"));
    EXPECT_TRUE(pkexecCalls().empty());
    // The traffic settings were not written either.
    EXPECT_EQ(ok({"traffic", "settings"})["data"], trafficSettings);

    // A missing or unknown subcommand is reported as such before any option.
    EXPECT_EQ(run({"forward", "--bogus"}).errorJSON()["error"]["message"], "缺少forward 子命令。");
    EXPECT_EQ(run({"forward", "frob", "--bogus"}).errorJSON()["error"]["message"],
              "未知 forward 子命令：frob。");
}

TEST_F(UnknownOptions, EveryOptionTheManifestListsIsAccepted) {
    // Each command with all of its options (and the global output switches)
    // at once: whatever else it reports, it never refuses one of them.
    auto manifest = sourceManifest();
    for (const auto& command : manifest["commands"]) {
        std::vector<std::string> arguments(command["argv"].begin() + 1, command["argv"].end());
        for (const auto& argument : command["arguments"]) {
            const std::string flag = argument["flag"], type = argument["type"];
            if (type == "boolean") {
                arguments.push_back(flag);
                continue;
            }
            std::string value = "x";
            if (type == "uuid") value = "00000000-0000-4000-8000-000000000000";
            if (type == "integer") value = std::to_string(argument.value("min", 1));
            if (type == "enum") value = argument["values"][0];
            if (type == "path") value = (work / ("missing-" + argument["name"].get<std::string>())).string();
            arguments.push_back(flag + "=" + value);
        }
        arguments.push_back("--pretty");
        arguments.push_back("--human");
        // A command that follows the log until interrupted gets a few seconds:
        // an option it refused would have ended it at once. (Without the
        // sanitizers' leak check at its exit: interrupted on a loaded
        // machine, that check has been seen to stall for good, holding the
        // output open. Killed if the interruption does not end it.)
        const bool follows = arguments[0] == "traffic" && arguments[1] == "tail";
        if (follows) arguments.insert(arguments.begin(), {"--kill-after=10", "3", ORLINTH_CLI_PATH});
        auto result =
            follows ? runProgram("/usr/bin/timeout", arguments,
                                 {{"ASAN_OPTIONS", "detect_leaks=0"}, {"LSAN_OPTIONS", "detect_leaks=0"}})
                    : run(arguments);
        EXPECT_EQ(result.err.find("未知选项"), std::string::npos) << joined(arguments) << result.err;
        EXPECT_EQ(result.err.find("未知命令"), std::string::npos) << joined(arguments) << result.err;
    }
}

TEST_F(UnknownOptions, HelpPrintsTheUsageOfTheCommandItNames) {
    const std::string forwardAdd =
        "用法：orlinthctl forward add --match <string> --target <string> [--methods <string>] "
        "[--exclude <string>] [--insecure-upstream] --name <string> [--disabled]\n";
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"forward", "add", "--help"},
                                               {"forward", "add", "-h"},
                                               {"-h", "forward", "add", "--bogus"},
                                               {"forward", "add", "--match", "m", "--help"}}) {
        auto result = run(arguments);
        EXPECT_EQ(result.status, 0) << joined(arguments) << result.err;
        EXPECT_EQ(result.out.rfind(forwardAdd, 0), 0u) << joined(arguments) << result.out;
        EXPECT_NE(
            result.out.find("\n  --match <string>\n      必需；non-empty text contained in the request URL"),
            std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("\n示例：\n  orlinthctl forward add --name local-api"), std::string::npos);
    }
    EXPECT_TRUE(storedBytes().empty());

    auto manifest = sourceManifest();
    auto overview = run({"--help"});
    auto group = run({"forward", "-h"});
    ASSERT_EQ(overview.status, 0);
    ASSERT_EQ(group.status, 0);
    for (const auto& command : manifest["commands"]) {
        std::string line = "\n  orlinthctl";
        for (std::size_t i = 1; i < command["argv"].size(); ++i)
            line += " " + command["argv"][i].get<std::string>();
        EXPECT_NE(overview.out.find(line), std::string::npos) << line;
        if (command["argv"].size() == 3 && command["argv"][1] == "forward") {
            EXPECT_NE(group.out.find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(group.out.find("orlinthctl mock"), std::string::npos);

    // The certificate commands' usage comes from the tool itself, without running them.
    auto certificate = run({"cert", "install", "--help"});
    EXPECT_EQ(certificate.out.rfind("用法：orlinthctl cert install [--system]\n", 0), 0u) << certificate.out;
    EXPECT_TRUE(pkexecCalls().empty());

    EXPECT_EQ(run({"forward", "frob", "--help"}).status, 2);
    EXPECT_EQ(run({"frob", "-h"}).status, 2);
}

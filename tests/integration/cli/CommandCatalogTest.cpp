// The dispatcher's command table, the command manifest and the help text
// describe the same commands.
#include <set>
#include <sstream>

#include "CLIFixture.hpp"
#include "cli/CLICommandTable.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {
class CommandCatalog : public CLIFixture {};
}  // namespace

TEST_F(CommandCatalog, ManifestHelpAndDispatcherAgree) {
    std::set<std::string> tableIds;
    for (const auto& entry : CLICommandTable::entries) {
        if (entry.subcommands.empty()) tableIds.insert(std::string(entry.command));
        for (auto subcommand : entry.subcommands)
            tableIds.insert(std::string(entry.command) + "." + std::string(subcommand));
    }

    auto manifest = JSON::parse(
        readFile(std::filesystem::path(ORLINTH_SOURCE_DIR) / "resources/OrlinthAI/command-manifest.json"));
    std::set<std::string> manifestIds;
    for (const auto& command : manifest["commands"]) manifestIds.insert(command["id"].get<std::string>());
    EXPECT_EQ(manifestIds, tableIds);

    // Every command of the help text is in the table.
    std::istringstream help(run({"help", "--human"}).out);
    std::string line;
    int helpCommands = 0;
    while (std::getline(help, line)) {
        if (line.rfind("  orlinthctl ", 0) != 0) continue;
        std::istringstream words(line);
        std::string tool, command, subcommand;
        words >> tool >> command >> subcommand;
        EXPECT_TRUE(tableIds.contains(command + "." + subcommand)) << line;
        ++helpCommands;
    }
    EXPECT_EQ(helpCommands, 12);

    // The dispatcher handles every listed command: none is reported as
    // unknown. Commands that change things outside the configuration run
    // harmlessly here (temporary link folder, no application to open).
    for (const auto& command : manifest["commands"]) {
        std::vector<std::string> arguments(command["argv"].begin() + 1, command["argv"].end());
        // The command that follows the log until interrupted gets two
        // seconds; still following then (timeout's 124) is its success.
        if (command["id"] == "traffic.tail") {
            arguments.insert(arguments.begin(), {"2", ORLINTH_CLI_PATH});
            auto result = runProgram("/usr/bin/timeout", arguments);
            EXPECT_EQ(result.err.find("未知"), std::string::npos) << result.err;
            EXPECT_EQ(result.status, 124) << result.err;
            continue;
        }
        auto result = run(arguments);
        EXPECT_EQ(result.err.find("未知"), std::string::npos) << command["id"] << ": " << result.err;
        EXPECT_TRUE(result.status == 0 || result.errorJSON()["ok"] == false) << command["id"];
    }
}

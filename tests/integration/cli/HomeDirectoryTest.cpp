// Without an absolute home the tool writes nothing anywhere and says why.
#include "CLIFixture.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

using HomeDirectory = CLIFixture;

TEST_F(HomeDirectory, WithoutAnAbsoluteHomeNothingIsWrittenAndTheErrorSaysWhy) {
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::geteuid() != 0)
        GTEST_SKIP() << "needs setpriv and root to run as a user the password database does not know";
    // A relative HOME, no XDG folders and a user without a password entry: a
    // change and a look at the traffic log both say why instead of working in
    // folders relative to the working directory.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"forward", "add", "--name", "api", "--match", "api.example.com",
                                   "--target", "http://127.0.0.1:1"},
          std::vector<std::string>{"traffic", "list"}}) {
        std::vector<std::string> arguments{"--reuid=54321", "--regid=54321", "--clear-groups",
                                           ORLINTH_CLI_PATH};
        arguments.insert(arguments.end(), command.begin(), command.end());
        auto result = runProgram("/usr/bin/setpriv", arguments,
                                 {{"HOME", "relative-home"},
                                  {"XDG_CONFIG_HOME", ""},
                                  {"XDG_DATA_HOME", ""},
                                  {"XDG_STATE_HOME", ""}});
        EXPECT_EQ(result.status, 1) << command[0] << result.out << result.err;
        EXPECT_NE(result.err.find("无法确定用户目录：HOME 不是绝对路径"), std::string::npos) << result.err;
    }
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_FALSE(fs::exists(configHome / "com.tamblewick.orlinth"));
}

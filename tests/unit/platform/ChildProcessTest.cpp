#include "core/platform/ChildProcess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

using namespace orlinth;

TEST(ChildProcess, CollectsBothStreamsAndExitStatus) {
    auto result = runProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(result.launched);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.standardOutput, "out\n");
    EXPECT_EQ(result.standardError, "err\n");
}

TEST(ChildProcess, LargeOutputAndInputDoNotDeadlock) {
    std::string input(1 << 20, 'x');
    ProcessOptions options;
    options.standardInput = input;
    auto result = runProcess("cat", {}, options);
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput.size(), input.size());
}

// A child that ends (or closes its input) without reading what it is fed:
// the write into its pipe fails, and neither that nor SIGPIPE may end this
// program, even with SIGPIPE's default action (which ends a process). The
// input is larger than a pipe holds, so a write after the child's end is
// certain. Run in a child of the test, where the default action is set.
TEST(ChildProcessDeathTest, ChildThatReadsNoInputIsReportedAndNeverEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        int exitStatus;
        std::string output;
    };
    for (const auto& c :
         {Case{"exits at once", "/bin/true", {}, 0, ""}, Case{"closes its input, then writes and fails",
                                                              "/bin/sh",
                                                              {"-c", "exec 0<&-; echo read nothing; exit 3"},
                                                              3,
                                                              "read nothing\n"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ::signal(SIGPIPE, SIG_DFL);
                ProcessOptions options;
                options.standardInput = std::string(1 << 20, 'x');
                bool reported = true;
                for (int round = 0; round < 3; ++round) {
                    auto result = runProcess(c.program, c.arguments, options);
                    reported = reported && result.launched && !result.timedOut &&
                               result.exitStatus == c.exitStatus && result.standardOutput == c.output;
                }
                // Nothing of a SIGPIPE is left pending either.
                sigset_t pending;
                sigemptyset(&pending);
                ::sigpending(&pending);
                std::_Exit(reported && sigismember(&pending, SIGPIPE) == 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(ChildProcess, MissingProgramIsNotLaunched) {
    auto result = runProcess("/nonexistent/program", {});
    EXPECT_FALSE(result.launched);
    EXPECT_FALSE(result.launchError.empty());
}

TEST(ChildProcess, EnvironmentOverridesAndTimeout) {
    ProcessOptions options;
    options.environmentOverrides = {{"ORLINTH_PROBE", "42"}};
    auto result = runProcess("/bin/sh", {"-c", "printf %s \"$ORLINTH_PROBE\""}, options);
    EXPECT_EQ(result.standardOutput, "42");

    ProcessOptions slow;
    slow.timeout = std::chrono::milliseconds(200);
    auto timedOut = runProcess("sleep", {"30"}, slow);
    EXPECT_TRUE(timedOut.timedOut);
    EXPECT_FALSE(timedOut.succeeded());
}

TEST(ChildProcess, ChildInheritsNoDescriptorBeyondTheStandardStreams) {
    // Opened without close-on-exec, as a library on another thread might.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    auto probe = "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo inherited || echo closed";
    auto result = runProcess("/bin/sh", {"-c", probe});
    EXPECT_EQ(result.standardOutput, "closed\n");
    ::close(leaked);
}

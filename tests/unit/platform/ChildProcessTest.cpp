#include "core/platform/ChildProcess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

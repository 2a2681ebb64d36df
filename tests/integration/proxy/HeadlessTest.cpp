#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ProxyFixture.hpp"
#include "core/platform/ProxyRuntimeState.hpp"
#include "support/PrivateSessionBus.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

// A home of its own: the stored configuration, the preference file and the
// data folders of the program and of the test live there.
struct IsolatedHome {
    TemporaryDirectory directory;
    ScopedEnvironment home{"HOME", directory.path().string()};
    ScopedEnvironment config{"XDG_CONFIG_HOME", (directory.path() / "config").string()};
    ScopedEnvironment data{"XDG_DATA_HOME", (directory.path() / "data").string()};
    ScopedEnvironment state{"XDG_STATE_HOME", (directory.path() / "state").string()};
};

// The port of one headless run with `arguments`, stopped at once.
std::uint16_t headlessPort(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--headless"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    RunningProgram program(ORLINTH_APP_PATH, all);
    auto line = program.readLine();
    if (!line) {
        ADD_FAILURE() << "no event line";
        return 0;
    }
    auto listening = JSON::parse(*line);
    EXPECT_EQ(listening["event"], "listening") << *line;
    program.sendSignal(SIGTERM);
    while (program.readLine()) {
    }
    EXPECT_EQ(program.wait(), 0);
    return listening.value("port", std::uint16_t{0});
}

JSON nextEvent(RunningProgram& program) {
    auto line = program.readLine();
    if (!line) {
        ADD_FAILURE() << "no event line";
        return JSON::object();
    }
    return JSON::parse(*line);
}

// Adds a request header rule with orlinthctl, which validates and stores the
// configuration and announces the change on the session bus (when there is
// one).
void addHeaderRuleWithTool(const std::string& name, const std::string& value) {
    auto result = runProcess(ORLINTH_CLI_PATH, {"header", "add", "--name", name, "--value", value});
    ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    EXPECT_EQ(JSON::parse(result.standardOutput)["ok"], true);
}

std::string originHeader(std::uint16_t proxyPort, const OriginServer& origin) {
    auto response = parseResponse(
        roundTrip(proxyPort, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n"));
    return response.body;
}

void checkLiveReload() {
    OriginServer origin([](const OriginRequest& request) {
        return OriginReply::text(fieldValue(request.headers, "X-Stage").value_or("none"));
    });
    // Rules apply to every application: this test program is the client, and
    // the default selection (the installed browsers) would leave it out.
    auto cleared = runProcess(ORLINTH_CLI_PATH, {"source-apps", "clear"});
    ASSERT_EQ(cleared.exitStatus, 0) << cleared.standardOutput << cleared.standardError;
    RunningProgram program(ORLINTH_APP_PATH, {"--headless", "--port", "0"});
    auto listening = nextEvent(program);
    ASSERT_EQ(listening["event"], "listening");
    const std::uint16_t port = listening["port"].get<std::uint16_t>();
    ASSERT_GT(port, 0);

    EXPECT_EQ(originHeader(port, origin), "none");
    EXPECT_EQ(nextEvent(program), (JSON{{"event", "request"}, {"method", "GET"}, {"path", "/"}}));

    addHeaderRuleWithTool("X-Stage", "saved");
    // The change reaches the running server on its own; no restart.
    EXPECT_TRUE(waitUntil([&] { return originHeader(port, origin) == "saved"; }));

    program.sendSignal(SIGTERM);
    std::optional<std::string> last;
    while (auto line = program.readLine()) last = line;
    EXPECT_EQ(last, "{\"event\":\"stopped\"}");
    EXPECT_EQ(program.wait(), 0);
}

}  // namespace

TEST(Headless, AppliesSavedChangesAnnouncedOnTheSessionBus) {
    if (!PrivateSessionBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    IsolatedHome home;
    PrivateSessionBus bus;
    checkLiveReload();
}

TEST(Headless, AppliesSavedChangesWithoutASessionBus) {
    IsolatedHome home;
    NoSessionBus noBus;
    checkLiveReload();
}

// The settings folder removed while the proxy runs, and made again (with its
// file, in one go) by orlinthctl: the change still reaches the server.
TEST(Headless, FollowsTheSettingsFolderRemovedAndMadeAgain) {
    IsolatedHome home;
    NoSessionBus noBus;
    OriginServer origin([](const OriginRequest& request) {
        return OriginReply::text(fieldValue(request.headers, "X-Stage").value_or("none"));
    });
    auto cleared = runProcess(ORLINTH_CLI_PATH, {"source-apps", "clear"});
    ASSERT_EQ(cleared.exitStatus, 0) << cleared.standardError;
    RunningProgram program(ORLINTH_APP_PATH, {"--headless", "--port", "0"});
    auto listening = nextEvent(program);
    ASSERT_EQ(listening["event"], "listening");
    const std::uint16_t port = listening["port"].get<std::uint16_t>();
    const auto folder = home.directory.path() / "config" / "com.tamblewick.orlinth";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove_all(folder);
        // The removal is seen (the proxy falls back to the defaults, which
        // leave this program out) before the folder comes back.
        ASSERT_TRUE(waitUntil([&] { return originHeader(port, origin) == "none"; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto importing = runProcess(ORLINTH_CLI_PATH, {"header", "add", "--name", "X-Stage", "--value",
                                                       "back" + std::to_string(round)});
        ASSERT_EQ(importing.exitStatus, 0) << importing.standardError;
        auto clearing = runProcess(ORLINTH_CLI_PATH, {"source-apps", "clear"});
        ASSERT_EQ(clearing.exitStatus, 0) << clearing.standardError;
        EXPECT_TRUE(waitUntil([&] { return originHeader(port, origin) == "back" + std::to_string(round); }));
    }
    program.sendSignal(SIGTERM);
    while (program.readLine()) {
    }
    EXPECT_EQ(program.wait(), 0);
}

// Without --port a run listens where the last one did, on any port when that
// one is taken, and on the port fixed in the application's state.
TEST(Headless, ListensOnTheRememberedPortWhenFree) {
    IsolatedHome home;
    NoSessionBus noBus;
    const auto first = headlessPort({"--port", "0"});
    ASSERT_GT(first, 0);
    EXPECT_EQ(headlessPort({}), first);
    {
        // Another program on that port.
        const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(first);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(taken, 1), 0);
        const auto other = headlessPort({});
        ::close(taken);
        EXPECT_NE(other, first);
        EXPECT_GT(other, 0);
    }
    // The fixed port wins over the last one.
    auto state = ProxyRuntimeState::load();
    state.fixedPort = first;
    std::string error;
    ASSERT_TRUE(state.save(error)) << error;
    EXPECT_EQ(headlessPort({}), first);
}

TEST(Headless, StopsCleanlyOnEachTerminationSignal) {
    IsolatedHome home;
    NoSessionBus noBus;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        RunningProgram program(ORLINTH_APP_PATH, {"--headless", "--port=0"});
        auto listening = nextEvent(program);
        ASSERT_EQ(listening["event"], "listening");
        const std::uint16_t port = listening["port"].get<std::uint16_t>();
        // A tunnel whose upstream refuses: "tunnel", then "failure".
        roundTrip(port, "CONNECT 127.0.0.1:" + std::to_string(closedPort()) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(nextEvent(program)["event"], "tunnel");
        EXPECT_EQ(nextEvent(program)["event"], "failure");
        RawConnection idle(port);
        program.sendSignal(signal);
        EXPECT_EQ(nextEvent(program), (JSON{{"event", "stopped"}}));
        EXPECT_EQ(program.wait(), 0) << signal;
    }
}

TEST(Headless, CommandLine) {
    auto help = runProcess(ORLINTH_APP_PATH, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_TRUE(help.standardOutput.starts_with("Usage: orlinth [--headless] [--port N]"))
        << help.standardOutput;
    // Every event line headless mode prints is explained; -h is --help.
    for (const char* event : {"listening", "request", "tunnel", "interceptedHTTPS", "failure", "dropped",
                              "rootCertificateChanged", "systemProxy", "stopped"})
        EXPECT_NE(help.standardOutput.find("{\"event\":\"" + std::string(event) + "\""), std::string::npos)
            << event;
    EXPECT_EQ(runProcess(ORLINTH_APP_PATH, {"-h"}).standardOutput, help.standardOutput);
    auto version = runProcess(ORLINTH_APP_PATH, {"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_TRUE(version.standardOutput.starts_with("orlinth 0.")) << version.standardOutput;

    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"--port", "70000"}, std::vector<std::string>{"--port"},
          std::vector<std::string>{"--bogus"}}) {
        auto result = runProcess(ORLINTH_APP_PATH, arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_FALSE(result.standardError.empty());
    }

    // A port that is taken: one failure line, exit status 1.
    IsolatedHome home;
    NoSessionBus noBus;
    RawListener taken;
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result =
        runProcess(ORLINTH_APP_PATH, {"--headless", "--port", std::to_string(taken.port())}, options);
    EXPECT_EQ(result.exitStatus, 1);
    auto line = JSON::parse(result.standardOutput.substr(0, result.standardOutput.find('\n')));
    EXPECT_EQ(line["event"], "failure");
    EXPECT_EQ(line["message"],
              "无法在 127.0.0.1:" + std::to_string(taken.port()) + " 上监听：Address already in use");
}

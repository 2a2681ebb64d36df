// `orlinth --headless` chained to an upstream proxy set with orlinthctl while
// it runs: the setting applies at once, `explain` and the traffic log say
// which proxy was used, and clearing it sends requests straight again.
#include <gtest/gtest.h>

#include "support/PrivateSessionBus.hpp"
#include "support/ProxyTestSupport.hpp"
#include "support/Tinyproxy.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

struct IsolatedHome {
    TemporaryDirectory directory;
    ScopedEnvironment home{"HOME", directory.path().string()};
    ScopedEnvironment config{"XDG_CONFIG_HOME", (directory.path() / "config").string()};
    ScopedEnvironment data{"XDG_DATA_HOME", (directory.path() / "data").string()};
    ScopedEnvironment state{"XDG_STATE_HOME", (directory.path() / "state").string()};
    // The environment's proxy variables are not what this test is about.
    ScopedEnvironment noProxy{"http_proxy", ""};
    ScopedEnvironment noSecureProxy{"https_proxy", ""};
};

JSON cli(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto run = runProcess(ORLINTH_CLI_PATH, arguments, options);
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    return run.exitStatus == 0 ? JSON::parse(run.standardOutput) : JSON();
}

}  // namespace

TEST(HeadlessUpstream, ASettingMadeWhileRunningAppliesAtOnceAndIsExplained) {
    IsolatedHome home;
    NoSessionBus noBus;
    OriginServer origin(
        [](const OriginRequest& request) { return OriginReply::text("origin:" + request.target); });
    Tinyproxy upstream({}, false);
    RunningProgram program(ORLINTH_APP_PATH, {"--headless", "--port", "0"});
    auto listening = program.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(listening);
    const auto port = JSON::parse(*listening)["port"].get<std::uint16_t>();
    const auto base = "http://127.0.0.1:" + std::to_string(origin.port());
    auto get = [&](const std::string& path) {
        return runCurl(port, {"-sS", "--max-time", "60"}, base + path).standardOutput;
    };

    EXPECT_EQ(get("/before"), "origin:/before");
    cli({"upstream", "set", "--url", "http://" + upstream.authority(), "--bypass", ""});
    // The watcher refreshes the router on its own; a few requests may still
    // go straight before it has.
    int sent = 0;
    EXPECT_TRUE(waitUntil([&] {
        const auto path = "/chained/" + std::to_string(++sent);
        EXPECT_EQ(get(path), "origin:" + path);
        return upstream.log().find("/chained/") != std::string::npos;
    }));
    auto explained = cli({"explain", "--url", base + "/x"})["data"];
    EXPECT_EQ(explained["upstream"]["route"], "PROXY " + upstream.authority() + " (explicit)")
        << explained.dump();

    cli({"upstream", "clear"});
    EXPECT_TRUE(waitUntil([&] {
        const auto before = upstream.log();
        get("/after");
        return upstream.log() == before;
    }));
    explained = cli({"explain", "--url", base + "/x"})["data"];
    EXPECT_EQ(explained["upstream"]["route"], "DIRECT (none)") << explained.dump();

    program.sendSignal(SIGTERM);
    while (program.readLine()) {
    }
    EXPECT_EQ(program.wait(), 0);
    // The traffic log says which way each exchange went.
    auto log = readFile(home.directory.path() / "state" / "orlinth" / "traffic.jsonl");
    EXPECT_NE(log.find("\"upstreamRoute\":\"PROXY " + upstream.authority() + " (explicit)\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"upstreamRoute\":\"DIRECT (none)\""), std::string::npos);
}

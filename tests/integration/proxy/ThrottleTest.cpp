// Throttle rules through the running proxy, with curl as the client: the
// latency and the rates slow the exchanges the rule matches (plain requests,
// served files, uploads, tunnels) and nothing else. Only lower bounds are
// checked: a slow machine may take longer, never shorter.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "ProxyFixture.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

using Clock = std::chrono::steady_clock;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

struct Timed {
    ProcessResult run;
    double seconds = 0;
};

Timed timedCurl(std::uint16_t port, const std::vector<std::string>& arguments, const std::string& url) {
    const auto start = Clock::now();
    Timed timed;
    timed.run = runCurl(port, arguments, url);
    timed.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return timed;
}

}  // namespace

TEST(Throttle, LatencyAndRatesSlowTheMatchedExchangesOnly) {
    const std::string big = pattern(192 * 1024);
    OriginServer origin([&](const OriginRequest& request) {
        if (request.method == "POST")
            return OriginReply::text("received " + std::to_string(request.body.size()));
        if (request.target.ends_with("/big")) return OriginReply::text(big);
        return OriginReply::text("small");
    });
    TemporaryDirectory files;
    writeFile(files.path() / "big.bin", big);

    auto configuration = plainConfiguration();
    configuration.throttleRules = {ThrottleRule{Uuid::random(), "/slow/", 400, 96, 64, true}};
    configuration.mapLocalRules = {
        MapLocalRule{Uuid::random(), "/slow/local/", "", files.path().string(), true}};
    RunningProxy proxy(configuration);
    const auto base = "http://127.0.0.1:" + std::to_string(origin.port());

    // Unmatched: no latency, no rate, no diagnostic entry.
    auto fast = timedCurl(proxy.port, {"-s", "-D", "-", "-o", "/dev/null"}, base + "/fast/big");
    ASSERT_EQ(fast.run.exitStatus, 0) << fast.run.standardError;
    EXPECT_EQ(fast.run.standardOutput.find("throttle="), std::string::npos);

    // The latency comes before the head, once.
    auto small = timedCurl(proxy.port, {"-s", "-D", "-"}, base + "/slow/small");
    ASSERT_EQ(small.run.exitStatus, 0) << small.run.standardError;
    EXPECT_NE(small.run.standardOutput.find("throttle=/slow/"), std::string::npos)
        << small.run.standardOutput;
    EXPECT_GE(small.seconds, 0.4);

    // 192 KiB at 96 KiB/s: two seconds at least (plus the latency), from the
    // origin and from a local file alike; the bytes arrive intact.
    for (const auto& url : {base + "/slow/big", std::string("http://localhost:1/slow/local/big.bin")}) {
        auto download = timedCurl(proxy.port, {"-s"}, url);
        ASSERT_EQ(download.run.exitStatus, 0) << url << download.run.standardError;
        EXPECT_EQ(download.run.standardOutput, big) << url;
        EXPECT_GE(download.seconds, 2.3) << url;
    }

    // 128 KiB uploaded at 64 KiB/s.
    TemporaryDirectory upload;
    writeFile(upload.path() / "body", pattern(128 * 1024));
    auto sent = timedCurl(proxy.port, {"-s", "--data-binary", "@" + (upload.path() / "body").string()},
                          base + "/slow/up");
    ASSERT_EQ(sent.run.exitStatus, 0) << sent.run.standardError;
    EXPECT_EQ(sent.run.standardOutput, "received 131072");
    EXPECT_GE(sent.seconds, 2.3);
}

TEST(Throttle, AnEmptyMatchSlowsTunnelsAsAWhole) {
    const std::string big = pattern(128 * 1024);
    OriginServer origin([&](const OriginRequest&) { return OriginReply::text(big); });
    auto configuration = plainConfiguration();
    configuration.throttleRules = {ThrottleRule{Uuid::random(), "", 0, 64, 0, true}};
    RunningProxy proxy(configuration);

    // curl -p: a CONNECT tunnel, then the request inside it.
    auto tunnelled =
        timedCurl(proxy.port, {"-s", "-p"}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/x");
    ASSERT_EQ(tunnelled.run.exitStatus, 0) << tunnelled.run.standardError;
    EXPECT_EQ(tunnelled.run.standardOutput, big);
    EXPECT_GE(tunnelled.seconds, 1.8);
}

TEST(Throttle, StoppingTheProxyEndsAWaitAtOnce) {
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("late"); });
    auto configuration = plainConfiguration();
    configuration.throttleRules = {
        ThrottleRule{Uuid::random(), "", ThrottleRule::maximumLatencyMs, 0, 0, true}};
    RunningProxy proxy(configuration);
    RawConnection client(proxy.port);
    client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return proxy.server->activeConnectionCount() == 1; }));
    // The exchange waits out its minute on a timer of its loop, which the
    // stop cancels (a hang guard far below the minute, not a timing check).
    auto stopped = std::async(std::launch::async, [&] { proxy.server->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    stopped.wait();
    EXPECT_EQ(origin.requestCount(), 0u);
}

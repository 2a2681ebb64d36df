// Upstream host names are resolved on a pool of their own, within the connect
// limit: a slow name holds up neither the loop nor the lookups of other names.
// The names are resolved by a lookup the test controls (support/HeldLookup),
// so none reaches a DNS server.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "ProxyFixture.hpp"
#include "services/proxy/EventLoopGroup.hpp"
#include "services/proxy/UpstreamConnector.hpp"
#include "support/HeldLookup.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace asio = boost::asio;

namespace {

struct ResolvingProxy : RunningProxy {
    ResolvingProxy(const HeldNames& names, const TimeLimits& limits = {})
        : RunningProxy(plainConfiguration(), nullptr, [&](ProxyServer& server) {
              server.setResolverPool(names.pool);
              server.setTimeLimits(limits);
          }) {}
};

std::string requestTo(const std::string& host, std::uint16_t port) {
    return "GET http://" + host + ":" + std::to_string(port) + "/ HTTP/1.1\r\n\r\n";
}

}  // namespace

TEST(NameResolution, ASlowNameDoesNotDelayAnother) {
    HeldNames names({"slow-one.test", "slow-two.test"});
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("ok"); });
    ResolvingProxy proxy(names);

    RawConnection slowOne(proxy.port);
    slowOne.send(requestTo("slow-one.test", origin.port()));
    RawConnection slowTwo(proxy.port);
    slowTwo.send(requestTo("slow-two.test", origin.port()));
    // Both slow names are looked up at once...
    ASSERT_TRUE(names.lookup.waitStarted("slow-one.test"));
    ASSERT_TRUE(names.lookup.waitStarted("slow-two.test"));
    // ...and a third name is resolved and answered while both still block.
    auto fast = parseResponse(roundTrip(proxy.port, requestTo("fast.test", origin.port())));
    EXPECT_EQ(fast.status, 200);
    EXPECT_EQ(fast.body, "ok");

    names.lookup.release();
    for (auto* connection : {&slowOne, &slowTwo}) {
        auto answer = parseResponse(connection->receiveAll());
        EXPECT_EQ(answer.status, 502);
        EXPECT_NE(answer.body.find("Host not found"), std::string::npos) << answer.body;
    }
    EXPECT_EQ(origin.requestCount(), 1u);
}

TEST(NameResolution, ALookupLongerThanTheConnectLimitTimesOut) {
    HeldNames names({"slow.test"});
    TimeLimits limits;
    limits.upstreamConnect = std::chrono::milliseconds(300);
    ResolvingProxy proxy(names, limits);
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("ok"); });
    const auto port = std::to_string(origin.port());

    // A request: the engine's 502, while the lookup still blocks.
    auto answer = parseResponse(roundTrip(proxy.port, requestTo("slow.test", origin.port())));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, "Bad Gateway: 无法连接上游 slow.test:" + port + "：Connection timed out\n");
    // A tunnel: closed, with a failure.
    auto tunnel = roundTrip(
        proxy.port, "CONNECT slow.test:" + port + " HTTP/1.1\r\nHost: slow.test:" + port + "\r\n\r\n");
    EXPECT_EQ(tunnel, "");
    auto failures = proxy.recorder.failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0], "无法连接上游 slow.test:" + port + "：Connection timed out");
    EXPECT_EQ(failures[1], "Connection timed out");
    // Each waited on the one lookup, which has not ended.
    EXPECT_EQ(names.lookup.started("slow.test"), 1u);

    // Once it ends, the name can be asked for again.
    names.lookup.release();
    answer = parseResponse(roundTrip(proxy.port, requestTo("slow.test", origin.port())));
    EXPECT_EQ(answer.status, 502);
    EXPECT_NE(answer.body.find("Host not found"), std::string::npos) << answer.body;
}

TEST(NameResolution, CancelEndsAWaitingLookupAtOnce) {
    HeldNames names({"slow-one.test", "slow-two.test"});

    // Cancelled while its lookup blocks: it ends without waiting for it.
    EventLoopGroup loops(1);
    UpstreamConnector connector(loops.loop(0).get_executor(), TimeLimits{}, names.pool.get());
    std::promise<boost::system::error_code> ended;
    asio::co_spawn(
        loops.loop(0),
        [&]() -> Awaitable<void> { ended.set_value(co_await connector.connect("slow-one.test", 80, 2)); },
        asio::detached);
    ASSERT_TRUE(names.lookup.waitStarted("slow-one.test"));
    asio::post(loops.loop(0), [&connector] { connector.cancel(); });
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), asio::error::operation_aborted);

    // A connector destroyed with its loop while its lookup blocks: the result
    // that comes later is dropped.
    {
        EventLoopGroup otherLoops(1);
        asio::co_spawn(
            otherLoops.loop(0),
            [&]() -> Awaitable<void> {
                UpstreamConnector gone(co_await asio::this_coro::executor, TimeLimits{}, names.pool.get());
                co_await gone.connect("slow-two.test", 80, 0);
                ADD_FAILURE() << "the connect ended";
            },
            asio::detached);
        EXPECT_TRUE(names.lookup.waitStarted("slow-two.test"));
        otherLoops.shutdownGracefully();
    }
    names.lookup.release();
    // The pool still answers afterwards.
    std::promise<ResolverPool::Result> resolved;
    names.pool->resolve("fast.test", [&resolved](const ResolverPool::Result& r) { resolved.set_value(r); });
    auto fast = resolved.get_future();
    ASSERT_EQ(fast.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(fast.get().error);
}

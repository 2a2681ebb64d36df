#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ProxyFixture.hpp"
#include "services/proxy/ActiveChannelRegistry.hpp"
#include "services/proxy/ClientChannel.hpp"

using namespace orlinth;
using namespace orlinth::test;

TEST(ProxyServer, StartBindsASystemChosenPortAndWritesItBack) {
    EventRecorder recorder;
    ProxyServer server(plainConfiguration(), recorder.handler());
    EXPECT_FALSE(server.listenPort());
    auto started = server.start();
    ASSERT_TRUE(started) << started.error().description();
    const auto port = started.value();
    EXPECT_GT(port, 0);
    EXPECT_EQ(server.listenPort(), port);
    EXPECT_EQ(server.configurationStore().snapshot()->listenPort, port);
    EXPECT_EQ(server.loopCount(), EventLoopGroup::onlineProcessorCount());
    ASSERT_TRUE(server.verifyLocalServiceReachable());

    server.stop();
    EXPECT_FALSE(server.listenPort());
    EXPECT_EQ(recorder.events(),
              (std::vector<ProxyEvent>{ProxyEvent::listening(port), ProxyEvent::stopped()}));

    auto unreachable = server.verifyLocalServiceReachable();
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().description(),
              "本地代理服务未能在 127.0.0.1:" + std::to_string(port) + " 正常运行：Connection refused");
}

TEST(ProxyServer, SecondServerOnTheSamePortFailsAndTheFirstKeepsServing) {
    RunningProxy first;
    auto configuration = plainConfiguration();
    configuration.listenPort = first.port;
    EventRecorder recorder;
    ProxyServer second(configuration, recorder.handler());
    auto started = second.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, ProxyServerError::Kind::bindFailed);
    EXPECT_EQ(started.error().description(),
              "无法在 127.0.0.1:" + std::to_string(first.port) + " 上监听：Address already in use");
    EXPECT_FALSE(second.listenPort());

    // Stopping a server whose start failed still reports `stopped`.
    second.stop();
    EXPECT_EQ(recorder.events(), std::vector<ProxyEvent>{ProxyEvent::stopped()});

    auto answer = parseResponse(roundTrip(first.port, "GET /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "请求缺少 Host 头。\n");
}

TEST(ProxyServer, StopClosesKeepAliveClientsTunnelsAndUpstreamRequests) {
    OriginServer origin([](const OriginRequest&) { return OriginReply{{}, OriginReply::Then::hold}; });
    OriginServer keptAlive([](const OriginRequest&) { return OriginReply::keepAlive("kept"); });
    RawListener tunnelTarget;
    const auto descriptorsBefore = openDescriptorCount();
    const auto threadsBefore = threadCount();

    EventRecorder recorder;
    auto server = std::make_unique<ProxyServer>(plainConfiguration(), recorder.handler());
    auto port = server->start().value();
    {
        std::vector<std::unique_ptr<RawConnection>> idle;
        for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawConnection>(port));

        RawConnection tunnel(port);
        tunnel.send("CONNECT 127.0.0.1:" + std::to_string(tunnelTarget.port()) + " HTTP/1.1\r\n\r\n");
        int upstream = tunnelTarget.accept();
        ASSERT_GE(upstream, 0);
        EXPECT_TRUE(tunnel.receiveUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK"));

        RawConnection inFlight(port);
        inFlight.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/slow HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(waitUntil([&] { return origin.requestCount() == 1; }));

        // A client connection that waits for its next request, and the
        // upstream connection that the proxy keeps for it.
        RawConnection answered(port);
        answered.send("GET http://127.0.0.1:" + std::to_string(keptAlive.port()) + "/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(parseResponse(answered.receiveResponse()).body, "kept");
        ASSERT_TRUE(waitUntil([&] { return server->activeConnectionCount() == 6; }));

        server->stop();

        EXPECT_EQ(server->activeConnectionCount(), 0u);
        auto events = recorder.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), ProxyEvent::stopped());
        for (auto& connection : idle) {
            bool closed = false;
            EXPECT_EQ(connection->receiveAll(&closed), "");
            EXPECT_TRUE(closed);
        }
        bool closed = false;
        tunnel.receiveAll(&closed);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(peerClosed(upstream));
        ::close(upstream);
        closed = false;
        EXPECT_EQ(inFlight.receiveAll(&closed), "");
        EXPECT_TRUE(closed);
        closed = false;
        EXPECT_EQ(answered.receiveAll(&closed), "");
        EXPECT_TRUE(closed);
    }
    // The origins notice the proxy's closed upstream connections on their own threads.
    ASSERT_TRUE(waitUntil([&] { return origin.openConnections() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return keptAlive.openConnections() == 0; }));
    server.reset();
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST(ActiveChannelRegistry, ChannelRegisteredDuringShutdownIsClosedAtOnce) {
    namespace asio = boost::asio;
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
    asio::ip::tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    auto registry = std::make_shared<ActiveChannelRegistry>();
    auto early = std::make_shared<ClientChannel>(acceptor.accept());
    registry->insert(early);
    EXPECT_EQ(registry->count(), 1u);

    registry->beginShutdown();
    context.run();  // runs the close that beginShutdown asked for
    EXPECT_FALSE(early->isActive());

    asio::ip::tcp::socket second(context);
    second.connect(acceptor.local_endpoint());
    auto late = std::make_shared<ClientChannel>(acceptor.accept());
    registry->insert(late);
    EXPECT_FALSE(late->isActive());
    EXPECT_EQ(registry->count(), 2u);

    auto lateClosed = late->closeSignal();
    late.reset();
    early.reset();
    EXPECT_TRUE(lateClosed->isSet());
    EXPECT_EQ(registry->count(), 0u);
    registry->closeAllAndWait();
}

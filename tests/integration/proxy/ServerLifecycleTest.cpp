#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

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

namespace {

// One IPv4 TCP socket of /proc/net/tcp.
struct TCPSocketRow {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::string state;  // "0A": listening
    std::string inode;
};

std::vector<TCPSocketRow> tcpSocketTable() {
    std::vector<TCPSocketRow> rows;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    auto port = [](const std::string& address) {
        return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        rows.push_back({port(local), port(remote), state, inode});
    }
    return rows;
}

std::size_t listeningSocketCount(std::uint16_t port) {
    std::size_t count = 0;
    for (const auto& row : tcpSocketTable())
        if (row.state == "0A" && row.localPort == port) ++count;
    return count;
}

}  // namespace

// Each loop listens on the port itself; to anybody else the port is taken as
// with one listener, and stopping frees it of every listener.
TEST(ProxyServer, EveryLoopListensOnTheOnePort) {
    for (std::size_t loops : {1u, 4u}) {
        SCOPED_TRACE(loops);
        EventRecorder recorder;
        ProxyServer server(plainConfiguration(), recorder.handler(), nullptr, loops);
        const auto port = server.start().value();
        EXPECT_EQ(listeningSocketCount(port), loops);

        // To anybody else the port is taken: a plain bind fails.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(errno, EADDRINUSE);
        ::close(fd);

        // Whichever listener the system picks, every client is answered.
        for (int i = 0; i < 24; ++i) {
            auto answer = parseResponse(roundTrip(port, "GET /x HTTP/1.1\r\n\r\n"));
            EXPECT_EQ(answer.status, 400);
        }
        server.stop();
        EXPECT_EQ(listeningSocketCount(port), 0u);
    }
}

TEST(ProxyServer, StopClosesKeepAliveClientsTunnelsAndUpstreamRequests) {
    OriginServer origin([](const OriginRequest&) { return OriginReply{{}, OriginReply::Then::hold}; });
    OriginServer keptAlive([](const OriginRequest&) { return OriginReply::keepAlive("kept"); });
    RawListener tunnelTarget;
    // The process-wide source-app resolver (its queue thread and folder
    // watch) lives for the whole process; it is not the server's to stop.
    defaultSourceAppResolver();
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
    // The shared resolver may still be finishing a lookup for one of the
    // closed connections; what it holds for that goes soon after.
    EXPECT_TRUE(waitUntil([&] { return openDescriptorCount() == descriptorsBefore; }))
        << openDescriptorCount() << " open, " << descriptorsBefore << " before";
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

namespace {

// The inodes of IPv4 TCP sockets in /proc/net/tcp whose local port is
// `localPort`, or whose remote port is `remotePort` (and local port is not).
std::set<std::string> tcpSocketInodes(std::uint16_t localPort, std::uint16_t remotePort) {
    std::set<std::string> inodes;
    for (const auto& row : tcpSocketTable())
        if (row.localPort == localPort || (row.remotePort == remotePort && row.localPort != remotePort))
            inodes.insert(row.inode);
    return inodes;
}

// The socket inodes among a process's open descriptors.
std::set<std::string> heldSocketInodes(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

}  // namespace

TEST(ProxyServer, ChildProcessesHoldNoneOfItsSocketsAndARestartBindsTheSamePort) {
    RawListener upstream;
    auto first = std::make_unique<RunningProxy>();
    const auto port = first->port;

    // A tunnel in use: the client's connection and the upstream one.
    RawConnection client(port);
    auto target = "127.0.0.1:" + std::to_string(upstream.port());
    client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    int accepted = upstream.accept();
    ASSERT_GE(accepted, 0);
    EXPECT_NE(client.receiveUntil("\r\n\r\n").find(" 200 "), std::string::npos);

    // A child started the plainest way (as any library may start one): only
    // close-on-exec keeps the proxy's descriptors out of it.
    char program[] = "/bin/sleep";
    char duration[] = "120";
    char* arguments[] = {program, duration, nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, arguments, environ), 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};

    auto proxySockets = tcpSocketInodes(port, upstream.port());
    EXPECT_GE(proxySockets.size(), 3u);  // listener, client connection, upstream connection
    std::set<std::string> inherited;
    for (const auto& inode : heldSocketInodes(child))
        if (proxySockets.count(inode)) inherited.insert(inode);
    EXPECT_TRUE(inherited.empty()) << inherited.size() << " of the proxy's sockets are open in the child";

    ::close(accepted);
    first.reset();
    // The child still runs, and the port is free again at once.
    auto configuration = plainConfiguration();
    configuration.listenPort = port;
    EventRecorder recorder;
    ProxyServer second(configuration, recorder.handler());
    auto restarted = second.start();
    ASSERT_TRUE(restarted) << restarted.error().description();
    EXPECT_EQ(restarted.value(), port);
    second.stop();
}

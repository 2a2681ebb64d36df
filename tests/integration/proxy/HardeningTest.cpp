// One misbehaving client, reader or server must not stop the proxy from
// serving the others.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <poll.h>

#include "ProxyFixture.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "support/HeldLookup.hpp"

using namespace orlinth;
using namespace orlinth::test;

TEST(Hardening, AStalledEventReaderDoesNotStopRequests) {
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("ok"); });
    TemporaryDirectory directory;
    ScopedEnvironment home{"HOME", directory.path().string()};
    ScopedEnvironment config{"XDG_CONFIG_HOME", (directory.path() / "config").string()};
    ScopedEnvironment data{"XDG_DATA_HOME", (directory.path() / "data").string()};
    // The program's events go to a pipe that the test stops reading after
    // the first line.
    RunningProgram program(ORLINTH_APP_PATH, {"--headless", "--port", "0"});
    auto line = program.readLine();
    ASSERT_TRUE(line);
    auto listening = JSON::parse(*line);
    ASSERT_EQ(listening["event"], "listening");
    const std::uint16_t port = listening["port"].get<std::uint16_t>();

    // Each request makes an event line of some 200 bytes: far more than a
    // pipe holds.
    const std::string path = "/" + std::string(150, 'p');
    for (int i = 0; i < 1500; ++i) {
        auto response = parseResponse(roundTrip(
            port, "GET http://127.0.0.1:" + std::to_string(origin.port()) + path + " HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(response.body, "ok") << "request " << i;
    }
    // It still stops when asked, with the reader still stalled.
    program.sendSignal(SIGTERM);
    EXPECT_EQ(program.wait(std::chrono::seconds(30)), 0);
}

namespace {

// Short limits, so that the tests need not wait for the real ones.
TimeLimits shortLimits() {
    TimeLimits limits;
    limits.requestHead = std::chrono::milliseconds(800);
    limits.keepAliveIdle = std::chrono::milliseconds(800);
    limits.upstreamSilence = std::chrono::milliseconds(800);
    limits.tlsHandshake = std::chrono::milliseconds(800);
    limits.bodyStall = std::chrono::milliseconds(800);
    return limits;
}

struct ShortLimitsProxy : RunningProxy {
    explicit ShortLimitsProxy(ProxyConfiguration configuration = plainConfiguration())
        : RunningProxy(std::move(configuration), nullptr,
                       [](ProxyServer& server) { server.setTimeLimits(shortLimits()); }) {}
};

}  // namespace

TEST(Hardening, ClientsThatTakeTooLongAreCutOff) {
    OriginServer origin([](const OriginRequest&) { return OriginReply::keepAlive("ok"); });
    ShortLimitsProxy proxy;
    const auto target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";

    struct Case {
        std::string name;
        std::string sent;
        bool answered408;
    };
    const Case cases[] = {
        {"nothing sent", "", false},
        {"half a head", "GET " + target + " HTTP/1.1\r\nHost: 127.", true},
    };
    for (const auto& c : cases) {
        RawConnection client(proxy.port);
        client.send(c.sent);
        bool closed = false;
        auto received = client.receiveAll(&closed);
        EXPECT_TRUE(closed) << c.name;
        if (c.answered408) {
            auto response = parseResponse(received);
            EXPECT_EQ(response.status, 408) << c.name;
            EXPECT_EQ(fieldValue(response.headers, "x-orlinth-rule"), "proxy=active; matched=error");
        } else {
            EXPECT_EQ(received, "") << c.name;
        }
    }
    // A kept-alive connection is closed when no next request comes.
    RawConnection client(proxy.port);
    client.send("GET " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parseResponse(client.receiveResponse()).body, "ok");
    bool closed = false;
    EXPECT_EQ(client.receiveAll(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(proxy.recorder.failures().size(), 1u);
}

TEST(Hardening, StalledBodiesAreCutOff) {
    // Only bodies are cut short here: a head that a loaded machine delays is
    // not what this test is about.
    RunningProxy proxy(plainConfiguration(), nullptr, [](ProxyServer& server) {
        auto limits = shortLimits();
        limits.requestHead = TimeLimits{}.requestHead;
        server.setTimeLimits(limits);
    });

    // A request body that stops coming: 408, and nothing reaches the origin.
    OriginServer origin([](const OriginRequest&) { return OriginReply::keepAlive("ok"); });
    RawConnection slowSender(proxy.port);
    slowSender.send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
                    "/ HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    bool closed = false;
    auto answer = parseResponse(slowSender.receiveAll(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.status, 408);
    EXPECT_EQ(answer.body, "请求未能在时限内完整到达。\n");
    EXPECT_EQ(origin.requestCount(), 0u);

    // An upstream that stops taking the request body: 502.
    RawListener notReading;
    const std::string body(32 * 1024 * 1024, 'b');
    RawConnection uploader(proxy.port);
    uploader.send("POST http://127.0.0.1:" + std::to_string(notReading.port()) +
                  "/ HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    int upstream = notReading.accept();
    ASSERT_GE(upstream, 0);
    closed = false;
    answer = parseResponse(uploader.receiveAll(&closed));
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, "Bad Gateway: 上游服务器超过 0.8 秒没有接收请求体。\n");
    EXPECT_TRUE(peerClosed(upstream));
    ::close(upstream);

    // A client that stops reading its response: its connection and the
    // upstream one are closed, so the origin's writes fail.
    RawListener talkative;
    RawConnection notReader(proxy.port);
    notReader.send("GET http://127.0.0.1:" + std::to_string(talkative.port()) + "/ HTTP/1.1\r\n\r\n");
    int origin2 = talkative.accept();
    ASSERT_GE(origin2, 0);
    readSome(origin2);
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n";
        ::send(origin2, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string piece(1024 * 1024, 'x');
        // Bounded: a gigabyte is far more than the sockets on the way hold.
        for (int i = 0; i < 1024; ++i) {
            if (::send(origin2, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) {
                writeFailed = true;
                return;
            }
        }
    });
    writer.join();
    EXPECT_TRUE(writeFailed);
    ::close(origin2);
    EXPECT_TRUE(waitUntil([&] { return proxy.server->activeConnectionCount() == 0; }));
}

TEST(Hardening, RequestsAddressedToTheProxyItselfAreAnsweredLocally) {
    TemporaryDirectory directory;
    ScopedEnvironment home{"HOME", directory.path().string()};
    ScopedEnvironment data{"XDG_DATA_HOME", (directory.path() / "data").string()};
    // A root certificate to offer, where this process's authority keeps it
    // (only when that is inside the temporary folder).
    const auto rootPath = CertificateAuthority::shared().caCertificatePath();
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const bool hasRoot = rootPath.string().starts_with(directory.path().string());
    if (hasRoot) {
        std::filesystem::create_directories(rootPath.parent_path());
        writeFile(rootPath, pem);
    }

    auto configuration = plainConfiguration();
    configuration.forwardRuleGroups = {forwardGroup("loop.test", "http://127.0.0.1:1")};
    RunningProxy proxy(configuration);
    const auto port = std::to_string(proxy.port);
    // A forward rule that points at the proxy counts too.
    auto looped = *proxy.server->configurationStore().snapshot();
    looped.forwardRuleGroups = {forwardGroup("loop.test", "http://localhost:" + port)};
    proxy.server->configurationStore().update(looped);

    struct Case {
        std::string request;
        unsigned status;
        std::string bodyPart;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 200, "Orlinth 正在运行"},
        {"GET http://localhost:" + port + "/?x=1 HTTP/1.1\r\n\r\n", 200,
         hasRoot ? "/orlinthRootCA.pem" : "根证书尚未生成"},
        {"GET http://[::1]:" + port + "/nothing HTTP/1.1\r\n\r\n", 404, "/nothing"},
        {"GET http://loop.test/ HTTP/1.1\r\n\r\n", 200, "Orlinth 正在运行"},
        {"GET http://127.1:" + port + "/ HTTP/1.1\r\n\r\n", 200, "Orlinth 正在运行"},
        {"GET http://[::ffff:127.0.0.1]:" + port + "/ HTTP/1.1\r\n\r\n", 200, "Orlinth 正在运行"},
        {"POST / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 0\r\n\r\n", 405, "GET"},
    };
    for (const auto& c : cases) {
        bool closed = false;
        RawConnection client(proxy.port);
        client.send(c.request);
        auto response = parseResponse(client.receiveAll(&closed));
        EXPECT_TRUE(closed) << c.request;
        EXPECT_EQ(response.status, c.status) << c.request;
        EXPECT_NE(response.body.find(c.bodyPart), std::string::npos) << c.request << response.body;
        // No connection to itself: the one client connection only.
        EXPECT_TRUE(waitUntil([&] { return proxy.server->activeConnectionCount() == 0; })) << c.request;
    }
    if (hasRoot) {
        auto certificate = parseResponse(
            roundTrip(proxy.port, "GET /orlinthRootCA.pem HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n"));
        EXPECT_EQ(certificate.status, 200);
        EXPECT_EQ(certificate.body, pem);
        EXPECT_EQ(fieldValue(certificate.headers, "Content-Type"), "application/x-pem-file");
    }
    EXPECT_TRUE(proxy.recorder.failures().empty());
}

namespace {

// A port forward on 127.0.0.1: every connection it accepts is relayed, byte
// for byte, to `target` on its own thread.
class PortForward {
public:
    explicit PortForward(std::uint16_t target) : target_(target) {
        thread_ = std::thread([this] {
            while (!stopping_) {
                int accepted = listener_.accept();
                if (accepted < 0 || stopping_) {
                    if (accepted >= 0) ::close(accepted);
                    continue;
                }
                ++connections_;
                relays_.emplace_back([this, accepted] { relay(accepted); });
            }
        });
    }
    ~PortForward() {
        stopping_ = true;
        RawConnection wake(listener_.port());
        thread_.join();
        for (auto& relay : relays_) relay.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    std::size_t connections() const { return connections_; }

private:
    void relay(int client) {
        RawConnection upstream(target_);
        int ends[2] = {client, upstream.descriptor()};
        char buffer[65536];
        for (;;) {
            pollfd entries[2] = {{ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
            if (::poll(entries, 2, 30000) <= 0) break;
            int from = (entries[0].revents != 0) ? 0 : 1;
            auto n = ::recv(ends[from], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            writeAll(ends[1 - from], std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        ::close(client);
    }

    RawListener listener_;
    std::uint16_t target_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
    std::vector<std::thread> relays_;
};

}  // namespace

// A request that would reach the proxy again by another way than one of its
// own addresses is not forwarded round and round: a name that resolves to the
// proxy gets its own page, and a request that comes back through a port
// forward is refused as a loop.
TEST(Hardening, ARequestThatWouldComeBackToTheProxyIsNotForwarded) {
    HeldNames names({});
    RunningProxy proxy(plainConfiguration(), nullptr, [&](ProxyServer& server) {
        server.setResolverPool(names.pool);
        // Should it loop after all, it ends soon.
        server.setMaximumClientConnections(32);
    });
    const auto port = std::to_string(proxy.port);
    PortForward forward(proxy.port);
    struct Case {
        std::string request;
        unsigned status;
        std::string bodyPart;
        std::size_t forwardedConnections;
    };
    // "fast.test" resolves as "localhost" does.
    const Case cases[] = {
        {"GET http://fast.test:" + port + "/ HTTP/1.1\r\n\r\n", 200, "Orlinth 正在运行", 0},
        {"GET / HTTP/1.1\r\nHost: fast.test:" + port + "\r\n\r\n", 200, "Orlinth 正在运行", 0},
        {"GET http://127.0.0.1:" + std::to_string(forward.port()) + "/x HTTP/1.1\r\n\r\n", 508, "环路", 1},
        {"POST http://127.0.0.1:" + std::to_string(forward.port()) +
             "/x HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
         508, "环路", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        bool closed = false;
        RawConnection client(proxy.port);
        client.send(c.request);
        auto response = parseResponse(client.receiveAll(&closed));
        EXPECT_TRUE(closed);
        EXPECT_EQ(response.status, c.status);
        EXPECT_NE(response.body.find(c.bodyPart), std::string::npos) << response.body;
        EXPECT_EQ(forward.connections(), c.forwardedConnections);
        EXPECT_TRUE(waitUntil([&] { return proxy.server->activeConnectionCount() == 0; }));
    }
}

// An upstream may answer before it has taken the whole request (a 413 for a
// body too large for it) and then read no more: its answer is relayed at
// once, not a 502 once the body has stalled.
TEST(Hardening, AnAnswerBeforeTheWholeBodyWasTakenIsRelayed) {
    RawListener upstream;
    RunningProxy proxy;
    RawConnection client(proxy.port);
    // Far more than the socket buffers between the proxy and the upstream hold.
    const std::string body(32 * 1024 * 1024, 'x');
    client.send("POST http://127.0.0.1:" + std::to_string(upstream.port()) +
                "/upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // The body goes on while the upstream answers (the proxy passes it on as
    // it comes, so the client is still sending); it stops when the proxy
    // stops taking it.
    std::thread sender([&client, &body] {
        std::size_t sent = 0;
        while (sent < body.size()) {
            auto n = ::send(client.descriptor(), body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    });
    int server = upstream.accept();
    ASSERT_GE(server, 0);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto piece = readSome(server);
        ASSERT_FALSE(piece.empty());
        head += piece;
    }
    writeAll(server,
             "HTTP/1.1 413 Content Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!");
    auto response = parseResponse(client.receiveResponse());
    EXPECT_EQ(response.status, 413u);
    EXPECT_EQ(response.body, "too big!");
    ::close(server);
    client.abort();
    sender.join();
}

// "101 Switching Protocols" to a request that asked for no protocol switch
// is not passed on: both sides would be left with a connection neither
// understands.
TEST(Hardening, ASwitchNobodyAskedForIsAnswered502) {
    RawListener upstream;
    RunningProxy proxy;
    RawConnection client(proxy.port);
    client.send("GET http://127.0.0.1:" + std::to_string(upstream.port()) + "/ HTTP/1.1\r\n\r\n");
    int server = upstream.accept();
    ASSERT_GE(server, 0);
    EXPECT_FALSE(readSome(server).empty());
    writeAll(server, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    bool closed = false;
    auto response = parseResponse(client.receiveAll(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(response.status, 502u);
    EXPECT_NE(response.body.find("101"), std::string::npos) << response.body;
    EXPECT_TRUE(peerClosed(server));
    ::close(server);
}

TEST(Hardening, AnUpstreamThatSaysNothingIsAnswered502) {
    OriginServer silent([](const OriginRequest&) { return OriginReply{{}, OriginReply::Then::hold}; });
    ShortLimitsProxy proxy;
    auto response = parseResponse(roundTrip(
        proxy.port, "GET http://127.0.0.1:" + std::to_string(silent.port()) + "/ HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(response.status, 502);
    EXPECT_NE(response.body.find("没有发送数据"), std::string::npos) << response.body;
    EXPECT_TRUE(waitUntil([&] { return silent.openConnections() == 0; }));
}

TEST(Hardening, ClientsThatLeaveWhileTheUpstreamIsSilentReleaseTheirConnections) {
    OriginServer silent([](const OriginRequest&) { return OriginReply{{}, OriginReply::Then::hold}; });
    RunningProxy proxy;  // the real limits: nothing here waits for them
    for (int i = 0; i < 20; ++i) {
        RawConnection client(proxy.port);
        client.send("GET http://127.0.0.1:" + std::to_string(silent.port()) + "/" + std::to_string(i) +
                    " HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(waitUntil([&] { return silent.requestCount() == static_cast<std::size_t>(i + 1); }));
    }
    // Every client has closed: the proxy closes their connections and the
    // upstream ones.
    EXPECT_TRUE(waitUntil([&] { return proxy.server->activeConnectionCount() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return silent.openConnections() == 0; }));
}

TEST(Hardening, TheOpenFileLimitIsRaisedAndClientConnectionsAreBounded) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit lowered = limit;
    lowered.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    {
        OriginServer origin([](const OriginRequest&) { return OriginReply::text("ok"); });
        RunningProxy proxy(plainConfiguration(), nullptr,
                           [](ProxyServer& server) { server.setMaximumClientConnections(3); });
        rlimit raised{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
        EXPECT_EQ(raised.rlim_cur, limit.rlim_max);

        std::vector<std::unique_ptr<RawConnection>> idle;
        for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawConnection>(proxy.port));
        ASSERT_TRUE(waitUntil([&] { return proxy.server->activeConnectionCount() == 3; }));
        // Over the bound: closed at once, reported once however many come.
        for (int i = 0; i < 3; ++i) {
            RawConnection refused(proxy.port);
            bool closed = false;
            EXPECT_EQ(refused.receiveAll(&closed), "");
            EXPECT_TRUE(closed);
        }
        EXPECT_EQ(proxy.recorder.failures(),
                  std::vector<std::string>{"客户端连接数已达上限 3，新连接已关闭。"});
        // Below it again: served.
        idle.pop_back();
        ASSERT_TRUE(waitUntil([&] { return proxy.server->activeConnectionCount() == 2; }));
        auto response = parseResponse(roundTrip(
            proxy.port, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(response.body, "ok");
    }
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Hardening, AThousandIdleConnectionsDoNotDelayARequestAndAreReleased) {
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("ok"); });
    ShortLimitsProxy proxy;
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawConnection>(proxy.port));
    auto response = parseResponse(roundTrip(
        proxy.port, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(response.body, "ok");
    EXPECT_TRUE(waitUntil([&] { return proxy.server->activeConnectionCount() == 0; }));
    for (auto& connection : idle) {
        bool closed = false;
        connection->receiveAll(&closed);
        EXPECT_TRUE(closed);
    }
}

TEST(Hardening, RequestBodiesAreStreamedNotHeldBack) {
    OriginServer origin(
        [](const OriginRequest& request) { return OriginReply::text(std::to_string(request.body.size())); });
    RunningProxy proxy;
    const std::string target = "POST http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n";

    // One body announced and still coming is on its way upstream already.
    RawConnection holder(proxy.port);
    holder.send(target + "Content-Length: 800000\r\n\r\n" + std::string(1000, 'a'));

    // Others, announced or chunked, go through beside it, each at once.
    const std::vector<std::pair<std::string, std::string>> others = {
        {target + "Content-Length: 400000\r\n\r\n" + std::string(400000, 'b'), "400000"},
        {target + "Transfer-Encoding: chunked\r\n\r\n40000\r\n" + std::string(0x40000, 'c') +
             "\r\n40000\r\n" + std::string(0x40000, 'c') + "\r\n0\r\n\r\n",
         std::to_string(2 * 0x40000)},
    };
    for (const auto& [request, size] : others) {
        RawConnection client(proxy.port);
        client.send(request);
        auto response = parseResponse(client.receiveResponse());
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, size);
    }

    // The first body completes and is answered.
    holder.send(std::string(799000, 'a'));
    EXPECT_EQ(parseResponse(holder.receiveResponse()).body, "800000");
    EXPECT_EQ(origin.requestCount(), 3u);
}

TEST(Hardening, AnUnreachableUpstreamIsAnsweredBeforeTheBodyIsSent) {
    RunningProxy proxy;
    RawConnection client(proxy.port);
    client.send("POST http://127.0.0.1:1/upload HTTP/1.1\r\nContent-Length: 200000000\r\n\r\n" +
                std::string(1000, 'x'));
    bool closed = false;
    auto response = parseResponse(client.receiveAll(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(response.status, 502);
    EXPECT_NE(response.body.find("无法连接上游"), std::string::npos) << response.body;

    // A reachable upstream gets the whole body, on the connection opened
    // as soon as the head was read.
    OriginServer origin(
        [](const OriginRequest& request) { return OriginReply::text(std::to_string(request.body.size())); });
    RawConnection uploader(proxy.port);
    uploader.send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
                  "/upload HTTP/1.1\r\nContent-Length: 300000\r\n\r\n");
    ASSERT_TRUE(waitUntil([&] { return origin.acceptedConnections() == 1; }));
    uploader.send(std::string(300000, 'y'));
    EXPECT_EQ(parseResponse(uploader.receiveResponse()).body, "300000");
    EXPECT_EQ(origin.acceptedConnections(), 1u);
}

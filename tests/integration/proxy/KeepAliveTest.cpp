// Client connections that carry several requests, and upstream connections
// that the proxy keeps for the next request to the same server.

#include <gtest/gtest.h>

#include <unistd.h>

#include "ProxyFixture.hpp"
#include "services/traffic/TrafficLog.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

std::string get(const OriginServer& origin, const std::string& path, const std::string& extraFields = "") {
    return "GET http://127.0.0.1:" + std::to_string(origin.port()) + path + " HTTP/1.1\r\n" + extraFields +
           "\r\n";
}

}  // namespace

TEST(KeepAlive, TwoRequestsOnOneConnectionTheSecondWithTheRulesSavedBetween) {
    OriginServer origin([](const OriginRequest& request) {
        return OriginReply::keepAlive(request.target + " " +
                                      fieldValue(request.headers, "X-Version").value_or("none"));
    });
    RunningProxy proxy;
    RawConnection client(proxy.port);

    client.send(get(origin, "/one"));
    auto first = parseResponse(client.receiveResponse());
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "/one none");
    EXPECT_FALSE(fieldValue(first.headers, "Connection"));

    auto configuration = *proxy.server->configurationStore().snapshot();
    configuration.additionalHeaders = {headerRule("X-Version: 2")};
    proxy.server->configurationStore().update(configuration);

    client.send(get(origin, "/two"));
    auto second = parseResponse(client.receiveResponse());
    EXPECT_EQ(second.body, "/two 2");
    EXPECT_EQ(fieldValue(second.headers, "x-orlinth-rule"),
              "proxy=active; header=request:X-Version; app=all");

    // Both went over one upstream connection, which was asked to stay open.
    auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    EXPECT_EQ(requests[1].earlierOnConnection, 1u);
    EXPECT_EQ(fieldValue(requests[0].headers, "Connection"), "keep-alive");
    EXPECT_EQ(proxy.events(), (std::vector<ProxyEvent>{ProxyEvent::request("GET", "/one"),
                                                       ProxyEvent::request("GET", "/two")}));
}

TEST(KeepAlive, EachExchangeIsOneTrafficRecordAndASwitchIsRecordedAtIts101) {
    OriginServer origin([](const OriginRequest& request) { return OriginReply::keepAlive(request.target); });
    RawListener switching;
    TemporaryDirectory directory;
    auto log = std::make_shared<TrafficLog>(TrafficLog::Options{directory.path() / "traffic.jsonl"});
    RunningProxy proxy(plainConfiguration(), nullptr,
                       [&](ProxyServer& server) { server.setTrafficLog(log); });
    RawConnection client(proxy.port);

    client.send(get(origin, "/one"));
    EXPECT_EQ(parseResponse(client.receiveResponse()).body, "/one");
    client.send(get(origin, "/two"));
    EXPECT_EQ(parseResponse(client.receiveResponse()).body, "/two");
    // The third request on the connection switches protocols.
    client.send("GET http://127.0.0.1:" + std::to_string(switching.port()) +
                "/socket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    int upstream = switching.accept();
    ASSERT_GE(upstream, 0);
    std::string handshake;
    while (handshake.find("\r\n\r\n") == std::string::npos) {
        auto piece = readSome(upstream);
        ASSERT_FALSE(piece.empty());
        handshake += piece;
    }
    writeAll(upstream,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_EQ(parseResponse(client.receiveUntil("\r\n\r\n")).status, 101);

    // While the relay still runs, the switch is in the log already.
    auto written = [&] {
        log->flush();
        return readTrafficLog(log->path()).records;
    };
    ASSERT_TRUE(waitUntil([&] { return written().size() == 3; }));
    client.send("ping");
    EXPECT_EQ(readExactly(upstream, 4), "ping");
    ::close(upstream);
    bool closed = false;
    client.receiveAll(&closed);
    EXPECT_TRUE(closed);

    // Nothing more once the relay ended: one record per exchange.
    proxy.server->stop();
    auto records = written();
    ASSERT_EQ(records.size(), 3u);
    const auto base = "http://127.0.0.1:" + std::to_string(origin.port());
    EXPECT_EQ(records[0].url, base + "/one");
    EXPECT_EQ(records[1].url, base + "/two");
    EXPECT_EQ(records[2].url, "http://127.0.0.1:" + std::to_string(switching.port()) + "/socket");
    EXPECT_EQ(records[0].status, 200);
    EXPECT_EQ(records[1].status, 200);
    EXPECT_EQ(records[2].status, 101);
    for (const auto& record : records) {
        EXPECT_EQ(record.answer, "upstream");
        EXPECT_TRUE(record.connectMs) << record.url;
        EXPECT_FALSE(record.error) << record.url;
    }
}

TEST(KeepAlive, PipelinedRequestsAreAnsweredInOrder) {
    OriginServer origin([](const OriginRequest& request) {
        if (request.method == "HEAD")
            return OriginReply{{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"}, OriginReply::Then::next};
        return OriginReply::keepAlive(request.method + " " + request.target + " " + request.body);
    });
    RunningProxy proxy;
    RawConnection client(proxy.port);
    const auto base = "http://127.0.0.1:" + std::to_string(origin.port());
    client.send("GET " + base + "/a HTTP/1.1\r\n\r\n" +                            //
                "POST " + base + "/b HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody" +  //
                "HEAD " + base + "/c HTTP/1.1\r\n\r\n" +                           //
                "POST " + base + "/d HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n" +
                "GET " + base + "/e HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parseResponse(client.receiveResponse()).body, "GET /a ");
    EXPECT_EQ(parseResponse(client.receiveResponse()).body, "POST /b body");
    auto head = parseResponse(client.receiveResponse(true));
    EXPECT_EQ(fieldValue(head.headers, "Content-Length"), "8");
    EXPECT_EQ(head.rawBody, "");
    EXPECT_EQ(parseResponse(client.receiveResponse()).body, "POST /d xy");
    // The last one asked to close: the answer says so and the proxy closes.
    bool closed = false;
    auto last = parseResponse(client.receiveAll(&closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(last.body, "GET /e ");
    EXPECT_EQ(fieldValue(last.headers, "Connection"), "close");
}

TEST(KeepAlive, ConnectionCloseFromEitherSideEndsTheClientConnection) {
    OriginServer origin([](const OriginRequest& request) {
        if (request.target == "/closing") return OriginReply::text("origin closes");
        return OriginReply::keepAlive("stays");
    });
    RunningProxy proxy;
    struct Case {
        std::string request;
        std::string body;
    };
    const Case cases[] = {
        // The client asks to close.
        {get(origin, "/x", "Connection: close\r\n"), "stays"},
        {get(origin, "/x", "Proxy-Connection: close\r\n"), "stays"},
        // An HTTP/1.0 client closes after each answer unless told otherwise.
        {"GET http://127.0.0.1:" + std::to_string(origin.port()) + "/x HTTP/1.0\r\n\r\n", "stays"},
        // The origin says it closes.
        {get(origin, "/closing"), "origin closes"},
    };
    for (const auto& c : cases) {
        RawConnection client(proxy.port);
        client.send(c.request);
        bool closed = false;
        auto response = parseResponse(client.receiveAll(&closed));
        EXPECT_TRUE(closed) << c.request;
        EXPECT_EQ(response.body, c.body) << c.request;
        EXPECT_EQ(fieldValue(response.headers, "Connection"), "close") << c.request;
    }
}

TEST(KeepAlive, AnIdleUpstreamConnectionThatTheServerClosedIsNotUsed) {
    // The origin answers without announcing a close, then closes.
    OriginServer origin([](const OriginRequest& request) {
        auto reply = OriginReply::keepAlive(request.body.empty() ? "first" : "got " + request.body);
        reply.then = OriginReply::Then::close;
        return reply;
    });
    RunningProxy proxy;
    RawConnection client(proxy.port);
    client.send(get(origin, "/one"));
    EXPECT_EQ(parseResponse(client.receiveResponse()).body, "first");
    // The proxy notices the close of its idle connection and lets it go.
    EXPECT_TRUE(waitUntil([&] { return origin.openConnections() == 0; }));

    // A request with a body, which must not be sent on a dead connection.
    client.send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
                "/two HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    auto second = parseResponse(client.receiveResponse());
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "got hello");
    EXPECT_EQ(origin.acceptedConnections(), 2u);
    EXPECT_TRUE(proxy.events().size() == 2u);
}

TEST(KeepAlive, ARequestLostOnAReusedConnectionIsSentAgainOnAFreshOne) {
    // The origin keeps its connections but drops each one's second request
    // unanswered, as a server does whose idle time-out ends just as the
    // request arrives.
    OriginServer origin([](const OriginRequest& request) {
        if (request.earlierOnConnection > 0) return OriginReply{{}, OriginReply::Then::reset};
        return OriginReply::keepAlive("answered " + request.target);
    });
    RunningProxy proxy;
    RawConnection client(proxy.port);
    client.send(get(origin, "/one"));
    EXPECT_EQ(parseResponse(client.receiveResponse()).body, "answered /one");
    client.send(get(origin, "/two"));
    auto second = parseResponse(client.receiveResponse());
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "answered /two");
    EXPECT_EQ(origin.acceptedConnections(), 2u);

    // A body that went out on the lost connection is not sent twice: 502.
    client.send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
                "/three HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    auto third = parseResponse(client.receiveResponse());
    EXPECT_EQ(third.status, 502);
    EXPECT_EQ(origin.acceptedConnections(), 2u);
}

TEST(KeepAlive, UpstreamConnectionsAreKeptPerServerAndTransport) {
    const auto& certificates = TestCertificates::shared();
    ScopedEnvironment trust("SSL_CERT_FILE", certificates.caCertificate.string());
    ScopedEnvironment noDirectory("SSL_CERT_DIR", "/nonexistent");
    OriginServer plain(
        [](const OriginRequest& request) { return OriginReply::keepAlive("plain " + request.target); });
    OriginServer secure(
        [](const OriginRequest& request) { return OriginReply::keepAlive("tls " + request.target); },
        OriginServer::TLSFiles{certificates.serverCertificate, certificates.serverKey});
    auto configuration = plainConfiguration();
    configuration.forwardRuleGroups = {
        forwardGroup("rule.test/secure", "https://localhost:" + std::to_string(secure.port())),
        forwardGroup("rule.test/plain", "http://127.0.0.1:" + std::to_string(plain.port()))};
    RunningProxy proxy(configuration);

    RawConnection client(proxy.port);
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {"http://rule.test/secure/1", "tls /1"},
        {"http://rule.test/plain/2", "plain /2"},
        {"http://127.0.0.1:" + std::to_string(plain.port()) + "/3", "plain /3"},
        {"http://rule.test/secure/4", "tls /4"},
    };
    for (const auto& [url, body] : exchanges) {
        client.send("GET " + url + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(parseResponse(client.receiveResponse()).body, body) << url;
    }
    // One connection each: the TLS one was reused, and so was the plain one,
    // whether a rule or the request itself named the server.
    EXPECT_EQ(secure.acceptedConnections(), 1u);
    EXPECT_EQ(plain.acceptedConnections(), 1u);
    EXPECT_EQ(secure.requests().at(1).earlierOnConnection, 1u);
}

TEST(KeepAlive, AnUpstreamConnectionWithBytesBeyondItsAnswerIsNotReused) {
    // The origin's first answer on each connection has something behind it
    // in the same segment (over TLS a record of its own): a second response
    // nobody asked for, or body bytes after the head of a HEAD answer.
    // Whoever's request went out next on that connection would read them as
    // its own answer.
    const auto& certificates = TestCertificates::shared();
    ScopedEnvironment trust("SSL_CERT_FILE", certificates.caCertificate.string());
    ScopedEnvironment noDirectory("SSL_CERT_DIR", "/nonexistent");
    const OriginHandler handler = [](const OriginRequest& request) {
        if (request.target != "/first") return OriginReply::keepAlive("own " + request.target);
        OriginReply reply{{}, OriginReply::Then::next, true};
        if (request.method == "HEAD") {
            reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", "stray!"};
        } else {
            reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
                            "HTTP/1.1 200 OK\r\nX-Forged: 1\r\nContent-Length: 6\r\n\r\nFORGED"};
        }
        return reply;
    };
    OriginServer plain(handler);
    OriginServer secure(handler,
                        OriginServer::TLSFiles{certificates.serverCertificate, certificates.serverKey});
    struct Case {
        std::string base;
        const OriginServer* origin;
        std::string method;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(plain.port()), &plain, "GET"},
        {"http://127.0.0.1:" + std::to_string(plain.port()), &plain, "HEAD"},
        {"https://localhost:" + std::to_string(secure.port()), &secure, "GET"},
        {"https://localhost:" + std::to_string(secure.port()), &secure, "HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.base);
        RunningProxy proxy;
        const auto connectionsBefore = c.origin->acceptedConnections();
        RawConnection client(proxy.port);
        client.send(c.method + " " + c.base + "/first HTTP/1.1\r\n\r\n");
        auto first = parseResponse(client.receiveResponse(c.method == "HEAD"));
        EXPECT_EQ(first.status, 200u);
        EXPECT_EQ(first.body, c.method == "GET" ? "first" : "");

        client.send("GET " + c.base + "/second HTTP/1.1\r\n\r\n");
        auto second = parseResponse(client.receiveResponse());
        EXPECT_EQ(second.status, 200u);
        EXPECT_EQ(second.body, "own /second");
        EXPECT_FALSE(fieldValue(second.headers, "X-Forged"));
        // The second request went out on a connection of its own.
        EXPECT_EQ(c.origin->acceptedConnections() - connectionsBefore, 2u);
    }
}

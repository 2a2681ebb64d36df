// WebSocket handshakes through the plain listener: a real client and server
// (python3-websockets) talk through the proxy, which relays bytes both ways
// after the server's "101 Switching Protocols".

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ProxyFixture.hpp"

using namespace orlinth;
using namespace orlinth::test;

TEST(WebSocket, EchoThroughTheProxyDirectAndByForwardRule) {
    WebSocketEchoServer echo;
    auto configuration = plainConfiguration();
    configuration.forwardRuleGroups = {
        forwardGroup("chat.test", "ws://127.0.0.1:" + std::to_string(echo.port()) + "/base")};
    configuration.additionalHeaders = {headerRule("X-Upgraded: yes", HeaderInjectionStage::response)};
    RunningProxy proxy(configuration);

    struct Case {
        std::string url;
        std::string path;  // as the server saw it
    };
    const Case cases[] = {
        {"ws://127.0.0.1:" + std::to_string(echo.port()) + "/direct", "/direct"},
        {"ws://chat.test/room?id=1", "/base/room?id=1"},
    };
    for (const auto& c : cases) {
        auto result = talkWebSocket(proxy.port, c.url);
        ASSERT_TRUE(result.is_object()) << c.url;
        EXPECT_EQ(result["welcome"], "welcome " + c.path);
        EXPECT_EQ(result["text"], "hello");
        EXPECT_EQ(result["binary"], nlohmann::json::array({0, 1, 254, 255}));
        EXPECT_EQ(result["clientClose"], 1000);
        EXPECT_EQ(result["serverClose"], 4000);
    }
    // Two handshakes per case, each reported like any request.
    auto events = proxy.events();
    EXPECT_EQ(events, (std::vector<ProxyEvent>{ProxyEvent::request("GET", "/direct"),
                                               ProxyEvent::request("GET", "/direct"),
                                               ProxyEvent::request("GET", "/base/room?id=1"),
                                               ProxyEvent::request("GET", "/base/room?id=1")}));
}

TEST(WebSocket, TheSwitchingAnswerCarriesTheRulesAndBytesSentEarlyArePassedOn) {
    RawListener server;
    auto configuration = plainConfiguration();
    configuration.additionalHeaders = {headerRule("X-Upgraded: yes", HeaderInjectionStage::response)};
    RunningProxy proxy(configuration);

    // The client speaks right after its handshake, before the answer.
    RawConnection client(proxy.port);
    client.send("GET http://127.0.0.1:" + std::to_string(server.port()) +
                "/socket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nclient-first");
    int upstream = server.accept();
    ASSERT_GE(upstream, 0);
    std::string handshake;
    while (handshake.find("\r\n\r\n") == std::string::npos) {
        auto piece = readSome(upstream);
        ASSERT_FALSE(piece.empty());
        handshake += piece;
    }
    EXPECT_NE(handshake.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << handshake;
    EXPECT_NE(handshake.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << handshake;
    EXPECT_NE(handshake.find("\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), std::string::npos);

    // The server speaks first too, in the same write as its answer.
    writeAll(upstream,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
             "server-first");
    auto response = parseResponse(client.receiveUntil("\r\n\r\n"));
    EXPECT_EQ(response.status, 101);
    EXPECT_EQ(fieldValue(response.headers, "X-Upgraded"), "yes");
    EXPECT_EQ(fieldValue(response.headers, "x-orlinth-rule"),
              "proxy=active; header=response:X-Upgraded; app=all");
    auto received = response.rawBody;
    if (received.size() < 12) received += client.receiveExactly(12 - received.size());
    EXPECT_EQ(received, "server-first");
    EXPECT_EQ(readExactly(upstream, 12), "client-first");

    client.send("ping");
    EXPECT_EQ(readExactly(upstream, 4), "ping");
    writeAll(upstream, "pong");
    EXPECT_EQ(client.receiveExactly(4), "pong");
    ::close(upstream);
    bool closed = false;
    EXPECT_EQ(client.receiveAll(&closed), "");
    EXPECT_TRUE(closed);

    // h2c is never offered upstream: such a request is an ordinary one.
    OriginServer plain([](const OriginRequest& request) {
        return OriginReply::text(fieldValue(request.headers, "Upgrade").value_or("none") + " " +
                                 fieldValue(request.headers, "Connection").value_or(""));
    });
    auto h2c = parseResponse(
        roundTrip(proxy.port, "GET http://127.0.0.1:" + std::to_string(plain.port()) +
                                  "/ HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                                  "HTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n"));
    EXPECT_EQ(h2c.body, "none keep-alive");
}

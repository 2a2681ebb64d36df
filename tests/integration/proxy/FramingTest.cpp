// A message's framing is the proxy's own on each connection: nothing the
// client or the server wrote about lengths or codings is passed on, and a
// message whose framing could be read two ways is refused.

#include <gtest/gtest.h>

#include "ProxyFixture.hpp"
#include "services/proxy/HTTPMessage.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

std::string post(std::uint16_t origin, std::string_view fields, std::string_view body,
                 std::string_view version = "HTTP/1.1") {
    return "POST http://127.0.0.1:" + std::to_string(origin) + "/ " + std::string(version) + "\r\n" +
           std::string(fields) + "\r\n" + std::string(body);
}

}  // namespace

TEST(Framing, RequestsWhoseFramingIsAmbiguousAreRefusedBeforeTheOrigin) {
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("ok"); });
    RunningProxy proxy;
    const auto port = origin.port();
    const std::string chunkedBody = "3\r\nabc\r\n0\r\n\r\n";
    struct Case {
        std::string request;
        std::string message;
    };
    const Case cases[] = {
        {post(port, "Transfer-Encoding: chunked,\r\n", chunkedBody), "Transfer-Encoding"},
        {post(port, "Transfer-Encoding: chunked, chunked\r\n", chunkedBody), "Transfer-Encoding"},
        {post(port, "Transfer-Encoding: chunked, chunked\r\nContent-Length: 3\r\n", "abc"), ""},
        {post(port, "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc"), ""},
        {post(port, "Transfer-Encoding: gzip, chunked\r\n", chunkedBody), "Transfer-Encoding"},
        {post(port, "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunkedBody), ""},
        {post(port, "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunkedBody), ""},
        {post(port, "Transfer-Encoding: chunked\r\n", chunkedBody, "HTTP/1.0"), "HTTP/1.0"},
        {post(port, "X-Folded: one\r\n two\r\nContent-Length: 3\r\n", "abc"), "obs-fold"},
        {post(port, "X-Folded:\r\n\ttwo\r\nContent-Length: 3\r\n", "abc"), "obs-fold"},
    };
    for (const auto& c : cases) {
        bool closed = false;
        RawConnection client(proxy.port);
        client.send(c.request);
        auto response = parseResponse(client.receiveAll(&closed));
        EXPECT_TRUE(closed) << c.request;
        EXPECT_EQ(response.status, 400) << c.request;
        EXPECT_TRUE(response.body.starts_with("无法解析请求：")) << c.request << response.body;
        EXPECT_NE(response.body.find(c.message), std::string::npos) << c.request << response.body;
    }
    EXPECT_EQ(origin.requestCount(), 0u);
}

TEST(Framing, TheOriginSeesTheProxysOwnFramingAndNoConnectionFields) {
    OriginServer origin([](const OriginRequest&) { return OriginReply::keepAlive("ok"); });
    auto configuration = plainConfiguration();
    // Header rules cannot frame a message.
    configuration.additionalHeaders = {headerRule("Content-Length: 99\nTransfer-Encoding: gzip\nX-Rule: on")};
    RunningProxy proxy(configuration);
    const auto port = origin.port();
    // A chunked body is passed on chunked as it comes, a body with a length
    // with that length.
    struct Case {
        std::string request;
        std::optional<std::string> length;  // nullopt: chunked
        std::string body;
        Fields trailers;
    };
    const Case cases[] = {
        {post(port, "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
         std::nullopt,
         "abcde",
         {}},
        {post(port, "Transfer-Encoding: CHUNKED\r\n", "0\r\n\r\n"), std::nullopt, "", {}},
        {post(port, "Content-Length: 3, 3\r\n", "abc"), "3", "abc", {}},
        {post(port, "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\nX-Sum: 1\r\n\r\n"),
         std::nullopt,
         "x",
         {{"X-Sum", "1"}}},
        {"GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\n\r\n", std::string(), "", {}},
        {post(port, "Connection: X-Secret, keep-alive\r\nX-Secret: 1\r\nKeep-Alive: timeout=5\r\n", ""),
         std::string(),
         "",
         {}},
    };
    for (const auto& c : cases) {
        RawConnection client(proxy.port);
        client.send(c.request);
        auto response = parseResponse(client.receiveResponse());
        ASSERT_EQ(response.status, 200) << c.request;
        auto received = origin.requests().back();
        EXPECT_EQ(received.body, c.body) << c.request;
        EXPECT_EQ(received.chunked, !c.length.has_value()) << c.request;
        const auto length = fieldValue(received.headers, "Content-Length");
        if (c.length && c.length->empty()) {
            EXPECT_FALSE(length) << c.request;
        } else if (c.length) {
            EXPECT_EQ(length, *c.length) << c.request;
        } else {
            EXPECT_FALSE(length) << c.request;
            EXPECT_EQ(received.trailers, c.trailers) << c.request;
        }
        std::size_t codings = 0;
        for (const auto& [name, value] : received.headers) {
            if (headers::namesEqual(name, "Transfer-Encoding")) ++codings;
            EXPECT_FALSE(headers::namesEqual(name, "X-Secret")) << c.request;
            EXPECT_FALSE(headers::namesEqual(name, "Keep-Alive")) << c.request;
        }
        EXPECT_EQ(codings, c.length ? 0u : 1u) << c.request;
        EXPECT_EQ(fieldValue(received.headers, "X-Rule"), "on") << c.request;
    }
}

TEST(Framing, ResponsesAreReframedAndAmbiguousOnesAnswered502) {
    struct Case {
        std::string reply;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         502, "Content-Length"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 502,
         "Transfer-Encoding"},
        {"HTTP/1.1 200 OK\r\nX-Folded: a\r\n b\r\nContent-Length: 3\r\n\r\nabc", 502, "obs-fold"},
        {"HTTP/1.1 200 OK\r\nConnection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\nContent-Length: 3, "
         "3\r\n\r\nabc",
         200, "abc"},
    };
    for (const auto& c : cases) {
        OriginServer origin([&](const OriginRequest&) {
            return OriginReply{{c.reply}, OriginReply::Then::close};
        });
        RunningProxy proxy;
        RawConnection client(proxy.port);
        client.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n");
        auto response = parseResponse(client.receiveResponse());
        EXPECT_EQ(response.status, c.status) << c.reply;
        EXPECT_NE(response.body.find(c.body), std::string::npos) << c.reply << response.body;
        if (c.status == 200) {
            EXPECT_EQ(fieldValue(response.headers, "Content-Length"), "3");
            EXPECT_FALSE(fieldValue(response.headers, "X-Hop"));
            EXPECT_FALSE(fieldValue(response.headers, "Keep-Alive"));
        }
    }
}

TEST(Framing, AChunkedResponseReachesAnHTTP10ClientWithoutChunks) {
    OriginServer origin([](const OriginRequest&) {
        return OriginReply{
            {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
            OriginReply::Then::close};
    });
    RunningProxy proxy;
    auto bytes =
        roundTrip(proxy.port, "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.0\r\n\r\n");
    auto response = parseResponse(bytes);
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.chunked);
    EXPECT_FALSE(fieldValue(response.headers, "Transfer-Encoding"));
    EXPECT_EQ(response.rawBody, "abcde");
    EXPECT_EQ(fieldValue(response.headers, "Connection"), "close");
}

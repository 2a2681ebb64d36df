#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <random>

#include "ProxyFixture.hpp"
#include "services/proxy/EngineAnswers.hpp"
#include "services/traffic/TrafficLog.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

std::string connectRequest(const std::string& target, const std::string& version = "1.1") {
    return "CONNECT " + target + " HTTP/" + version + "\r\nHost: " + target + "\r\n\r\n";
}

// How many bytes went one way, and their SHA-256.
struct StreamDigest {
    std::uint64_t bytes = 0;
    std::string sha256;
    friend bool operator==(const StreamDigest&, const StreamDigest&) = default;
};

std::string finished(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// Sends `total` bytes (64 KiB pieces of random bytes, each starting with its
// number, so that a lost, repeated or reordered piece changes the digest),
// then shuts down the sending side.
StreamDigest sendStream(int fd, std::uint64_t total, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> piece(8192);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    StreamDigest sent;
    for (std::uint64_t number = 0; sent.bytes < total; ++number) {
        for (auto& word : piece) word = random();
        piece[0] = number;
        auto size = std::min<std::uint64_t>(total - sent.bytes, piece.size() * sizeof(std::uint64_t));
        auto* bytes = reinterpret_cast<const char*>(piece.data());
        for (std::uint64_t offset = 0; offset < size;) {
            auto n = ::send(fd, bytes + offset, size - offset, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ADD_FAILURE() << "send failed after " << sent.bytes + offset << " bytes";
                ::shutdown(fd, SHUT_WR);
                sent.sha256 = finished(context);
                return sent;
            }
            offset += static_cast<std::uint64_t>(n);
        }
        EVP_DigestUpdate(context, bytes, size);
        sent.bytes += size;
    }
    ::shutdown(fd, SHUT_WR);
    sent.sha256 = finished(context);
    return sent;
}

// Reads until the peer ends its sending (or a read fails or waits a minute).
StreamDigest receiveStream(int fd) {
    std::vector<char> buffer(256 * 1024);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    StreamDigest received;
    for (;;) {
        auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) ADD_FAILURE() << "receive failed after " << received.bytes << " bytes: " << errno;
            break;
        }
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
        received.bytes += static_cast<std::uint64_t>(n);
    }
    received.sha256 = finished(context);
    return received;
}

void limitWaits(int fd) {
    timeval limit{60, 0};  // a hang guard only
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

TEST(ClientHandler, ConnectTargetsThatDoNotParseAreAnswered400) {
    RunningProxy proxy;
    for (std::string target : {"example.com:http", "[::1", "[::1]:", "example.com:70000", "a:b:c"}) {
        auto received = roundTrip(proxy.port, connectRequest(target));
        EXPECT_EQ(received, EngineAnswers::errorResponse(400, "目标地址无效：" + target)) << target;
    }
    EXPECT_EQ(proxy.recorder.failures(),
              (std::vector<std::string>{"目标地址无效：example.com:http", "目标地址无效：[::1",
                                        "目标地址无效：[::1]:", "目标地址无效：example.com:70000",
                                        "目标地址无效：a:b:c"}));
    // A blank target, which the head parser refuses, is answered the same way.
    for (std::string target : {"", " ", "\t"}) {
        EXPECT_EQ(roundTrip(proxy.port, "CONNECT " + target + " HTTP/1.1\r\n\r\n"),
                  EngineAnswers::errorResponse(400, "目标地址无效：" + target))
            << "[" << target << "]";
        EXPECT_EQ(proxy.recorder.failures().back(), "目标地址无效：" + target);
    }
    // Other request lines the parser refuses keep the parser's answer.
    auto blankGet = parseResponse(roundTrip(proxy.port, "GET  HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(blankGet.body, "无法解析请求：bad target\n");
    EXPECT_EQ(proxy.events().size(), 9u);
}

TEST(ClientHandler, TunnelRelaysBothWaysAndPassesHalfClosesOn) {
    RunningProxy proxy;
    RawListener target;
    RawConnection client(proxy.port);
    // Bytes sent before the answer belong to the tunnel.
    client.send(connectRequest("127.0.0.1:" + std::to_string(target.port())) + "early");
    int upstream = target.accept();
    ASSERT_GE(upstream, 0);
    EXPECT_EQ(client.receiveExactly(EngineAnswers::connectAccepted(11).size()),
              EngineAnswers::connectAccepted(11));
    EXPECT_EQ(readExactly(upstream, 5), "early");

    client.send("ping");
    EXPECT_EQ(readExactly(upstream, 4), "ping");
    writeAll(upstream, "pong");
    EXPECT_EQ(client.receiveExactly(4), "pong");

    // The client stops sending: the upstream is told, and answers still arrive.
    client.shutdownSending();
    EXPECT_TRUE(peerClosed(upstream));
    writeAll(upstream, "still open");
    EXPECT_EQ(client.receiveExactly(10), "still open");

    // The upstream's close ends the tunnel.
    ::close(upstream);
    bool closed = false;
    EXPECT_EQ(client.receiveAll(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(proxy.events(), std::vector<ProxyEvent>{ProxyEvent::tunnel("127.0.0.1", target.port())});
}

TEST(ClientHandler, TunnelCarries64MiBEachWayIntactWithHalfClosesBothWaysAndExactCounts) {
    TemporaryDirectory directory;
    auto log = std::make_shared<TrafficLog>(TrafficLog::Options{directory.path() / "traffic.jsonl"});
    RunningProxy proxy(plainConfiguration(), nullptr,
                       [&](ProxyServer& server) { server.setTrafficLog(log); });
    constexpr std::uint64_t size = 64ull << 20;
    struct Case {
        const char* name;
        bool clientFirst;   // the client sends and half-closes first, else the upstream
        std::string early;  // sent by the client together with the CONNECT
    };
    const std::vector<Case> cases{{"the client ends its sending first", true, "early"},
                                  {"the upstream ends its sending first", false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawListener target;
        RawConnection client(proxy.port);
        client.send(connectRequest("127.0.0.1:" + std::to_string(target.port())) + c.early);
        int upstream = target.accept();
        ASSERT_GE(upstream, 0);
        ASSERT_EQ(client.receiveExactly(EngineAnswers::connectAccepted(11).size()),
                  EngineAnswers::connectAccepted(11));
        if (!c.early.empty()) {
            EXPECT_EQ(readExactly(upstream, c.early.size()), c.early);
        }
        limitWaits(upstream);
        limitWaits(client.descriptor());

        // One side sends everything and half-closes while the other only
        // reads to the end; then the other way: each half-close reaches the
        // far side while the other direction stays open.
        const int first = c.clientFirst ? client.descriptor() : upstream;
        const int second = c.clientFirst ? upstream : client.descriptor();
        auto arrived = std::async(std::launch::async, [second] { return receiveStream(second); });
        auto sent = sendStream(first, size, 1);
        EXPECT_EQ(arrived.get(), sent);
        auto arrivedBack = std::async(std::launch::async, [first] { return receiveStream(first); });
        auto sentBack = sendStream(second, size, 2);
        EXPECT_EQ(arrivedBack.get(), sentBack);
        EXPECT_EQ(sent.bytes, size);
        EXPECT_EQ(sentBack.bytes, size);
        ::close(upstream);
    }

    // One record per tunnel, counting every byte each way.
    proxy.server->stop();
    log->flush();
    auto records = readTrafficLog(log->path()).records;
    ASSERT_EQ(records.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(records[i].method, "CONNECT");
        EXPECT_EQ(records[i].bytesUp, std::optional<std::uint64_t>(size + cases[i].early.size()));
        EXPECT_EQ(records[i].bytesDown, std::optional<std::uint64_t>(size));
        EXPECT_FALSE(records[i].error);
    }
}

TEST(ClientHandler, TunnelEndsWhenTheClientGoes) {
    RunningProxy proxy;
    RawListener target;
    const auto request = connectRequest("127.0.0.1:" + std::to_string(target.port()), "1.0");

    // A client that resets the connection ends the tunnel at once.
    {
        RawConnection client(proxy.port);
        client.send(request);
        int upstream = target.accept();
        ASSERT_GE(upstream, 0);
        EXPECT_EQ(client.receiveExactly(EngineAnswers::connectAccepted(10).size()),
                  EngineAnswers::connectAccepted(10));
        client.abort();
        EXPECT_TRUE(peerClosed(upstream));
        ::close(upstream);
    }
    // A client that closes looks like one that only stopped sending, until
    // the proxy's next write to it fails.
    int upstream;
    {
        RawConnection client(proxy.port);
        client.send(request);
        upstream = target.accept();
        ASSERT_GE(upstream, 0);
        client.receiveExactly(EngineAnswers::connectAccepted(10).size());
    }
    bool closed = false;
    for (int attempt = 0; attempt < 200 && !closed; ++attempt) {
        writeAll(upstream, "data");
        closed = peerClosed(upstream, std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed);
    ::close(upstream);
}

TEST(ClientHandler, FailedTunnelConnectClosesWithoutAnAnswer) {
    RunningProxy proxy;
    const auto port = closedPort();
    EXPECT_EQ(roundTrip(proxy.port, connectRequest("127.0.0.1:" + std::to_string(port))), "");
    EXPECT_EQ(proxy.events(), (std::vector<ProxyEvent>{ProxyEvent::tunnel("127.0.0.1", port),
                                                       ProxyEvent::failure("Connection refused")}));
}

TEST(ClientHandler, Port443IsReportedBeforeTheInterceptionDecision) {
    auto configuration = plainConfiguration();
    configuration.interceptHTTPS = true;
    configuration.sourceApps = "chromium";  // asks for the (unattributed) source application
    // Interception on: the server makes sure a root certificate authority
    // exists, which must not be the real user's.
    TemporaryDirectory home;
    ScopedEnvironment homeVariable{"HOME", home.path().string()};
    ScopedEnvironment dataVariable{"XDG_DATA_HOME", (home.path() / "data").string()};
    RunningProxy proxy(configuration);
    // The unattributed client may be intercepted: the CONNECT is answered and
    // the proxy waits for a TLS handshake that never comes (the client ends
    // its input instead); the CONNECT was still reported first.
    RawConnection connection(proxy.port);
    connection.send(connectRequest("127.0.0.1:443"));
    connection.shutdownSending();
    connection.receiveAll();
    auto events = proxy.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), ProxyEvent::tunnel("127.0.0.1", 443));
}

TEST(ClientHandler, RequestsThatCannotBeReadGetTheEngineErrorAnswer) {
    RunningProxy proxy;
    struct Case {
        std::string request;
        unsigned status;
        std::string message;  // empty: only the status is checked
    };
    const std::string hugeHead =
        "GET http://example.test/ HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    const std::vector<Case> cases = {
        {"GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", 400, "请求缺少 Host 头。"},
        {"GET /x HTTP/1.1\r\nHost: example.com:abc\r\n\r\n", 400, "目标地址无效：example.com:abc"},
        {hugeHead, 431, "请求头超过 64 KiB 的上限。"},
        {"GARBAGE\r\n\r\n", 400, ""},
        {"GET / HTTP/9.9\r\n\r\n", 400, ""},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), 400, ""},
        {"POST http://example.test/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         ""},
        {"POST http://example.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
    };
    for (const auto& c : cases) {
        RawConnection connection(proxy.port);
        connection.send(c.request);
        connection.shutdownSending();
        bool closed = false;
        auto received = connection.receiveAll(&closed);
        EXPECT_TRUE(closed);
        auto response = parseResponse(received);
        EXPECT_EQ(response.status, c.status) << c.request.substr(0, 60);
        EXPECT_EQ(response.version, 11u);
        EXPECT_EQ(response.headers.front(),
                  (std::pair<std::string, std::string>{"x-orlinth-rule", "proxy=active; matched=error"}));
        EXPECT_EQ(fieldValue(response.headers, "Connection"), "close");
        EXPECT_EQ(fieldValue(response.headers, "Content-Length"), std::to_string(response.body.size()));
        EXPECT_TRUE(response.body.ends_with("\n"));
        if (!c.message.empty()) {
            EXPECT_EQ(received, EngineAnswers::errorResponse(c.status, c.message));
        }
    }
    // Every answer was reported, and the server still serves.
    EXPECT_EQ(proxy.recorder.failures().size(), cases.size());
    EXPECT_EQ(parseResponse(roundTrip(proxy.port, "GET /x HTTP/1.1\r\n\r\n")).status, 400);
}

TEST(ClientHandler, ClientThatLeavesSilentlyIsNotReported) {
    RunningProxy proxy;
    { RawConnection connection(proxy.port); }
    {
        RawConnection connection(proxy.port);
        connection.shutdownSending();
        bool closed = false;
        EXPECT_EQ(connection.receiveAll(&closed), "");
        EXPECT_TRUE(closed);
    }
    ASSERT_TRUE(waitUntil([&] { return proxy.server->activeConnectionCount() == 0; }));
    EXPECT_TRUE(proxy.events().empty());
}

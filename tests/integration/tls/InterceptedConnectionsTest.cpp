// Decrypted connections that carry several requests, and WebSockets inside
// them.

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "InterceptionFixture.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

ForwardRuleGroup rules(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<ForwardRuleEntry> list;
    for (const auto& [match, target] : entries) list.push_back({Uuid::random(), match, target, "", ""});
    return ForwardRuleGroup::make(Uuid::random(), "Test", "", list, true);
}

// A TLS client of the proxy's decrypted side: CONNECT, then TLS trusting the
// proxy's root, then requests and responses one by one.
class DecryptedClient {
public:
    DecryptedClient(std::uint16_t proxyPort, const std::string& host, const std::filesystem::path& root)
        : socket_(loop_), trust_(asio::ssl::context::tls_client), tls_(socket_, trust_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), proxyPort});
        asio::write(socket_,
                    asio::buffer("CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n"));
        std::string answer;
        asio::read_until(socket_, asio::dynamic_buffer(answer), "\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        trust_.load_verify_file(root.string());
        trust_.set_verify_mode(asio::ssl::verify_peer);
        tls_.set_verify_callback(asio::ssl::host_name_verification(host));
        SSL_set_tlsext_host_name(tls_.native_handle(), host.c_str());
        tls_.handshake(asio::ssl::stream_base::client);
    }

    http::response<http::string_body> exchange(const std::string& request) {
        asio::write(tls_, asio::buffer(request));
        http::response<http::string_body> response;
        boost::system::error_code ec;
        http::read(tls_, buffer_, response, ec);
        EXPECT_FALSE(ec) << ec.message();
        return response;
    }

    // True when the proxy ended the TLS connection (with or without its
    // close-notify) and nothing more came.
    bool closedByProxy() {
        char byte;
        boost::system::error_code ec;
        auto n = tls_.read_some(asio::buffer(&byte, 1), ec);
        return n == 0 && (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated);
    }

private:
    asio::io_context loop_;
    tcp::socket socket_;
    asio::ssl::context trust_;
    asio::ssl::stream<tcp::socket&> tls_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace

using InterceptedConnectionsTest = InterceptionFixture;

TEST_F(InterceptedConnectionsTest, TwoRequestsOnOneDecryptedConnectionTheSecondWithTheRulesSavedBetween) {
    OriginServer origin([](const OriginRequest& request) {
        return OriginReply::keepAlive(request.target + " " +
                                      fieldValue(request.headers, "X-Version").value_or("none"));
    });
    ProxyConfiguration configuration;
    configuration.forwardRuleGroups = {
        rules({{"keep.example.com", "http://127.0.0.1:" + std::to_string(origin.port())}})};
    startProxy(configuration);

    DecryptedClient client(port_, "keep.example.com", world_->proxyRoot());
    auto first = client.exchange("GET /one HTTP/1.1\r\nHost: keep.example.com\r\n\r\n");
    EXPECT_EQ(first.body(), "/one none");

    configuration.listenPort = port_;
    configuration.interceptHTTPS = true;
    configuration.additionalHeaders = {HTTPHeader::make(Uuid::random(), "X-Version", "2", std::nullopt,
                                                        HeaderInjectionStage::request, true, {})};
    server_->configurationStore().update(configuration);

    auto second = client.exchange("GET /two HTTP/1.1\r\nHost: keep.example.com\r\n\r\n");
    EXPECT_EQ(second.body(), "/two 2");
    EXPECT_EQ(second["x-orlinth-rule"],
              "proxy=active; header=request:X-Version; forward=keep.example.com; app=all");

    // The client asks to close: answered, then the TLS connection ends.
    auto last = client.exchange("GET /three HTTP/1.1\r\nHost: keep.example.com\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(last.body(), "/three 2");
    EXPECT_EQ(last["Connection"], "close");
    EXPECT_TRUE(client.closedByProxy());

    // One CONNECT, three decrypted requests, one upstream connection.
    EXPECT_EQ(events_.all<ProxyEvent::Tunnel>().size(), 1u);
    EXPECT_EQ(events_.all<ProxyEvent::InterceptedHTTPS>(),
              (std::vector<ProxyEvent::InterceptedHTTPS>{{"keep.example.com", "GET", "/one"},
                                                         {"keep.example.com", "GET", "/two"},
                                                         {"keep.example.com", "GET", "/three"}}));
    EXPECT_EQ(origin.acceptedConnections(), 1u);
    EXPECT_TRUE(events_.all<ProxyEvent::Failure>().empty());
}

TEST_F(InterceptedConnectionsTest, WebSocketsInsideDecryptedConnectionsGoWhereTheRulesSay) {
    const auto& origin = world_->origin();
    WebSocketEchoServer plain;
    WebSocketEchoServer secure(WebSocketEchoServer::TLSFiles{origin.certificate, origin.key});
    ProxyConfiguration configuration;
    configuration.forwardRuleGroups = {
        rules({{"socket.example.com/plain", "ws://127.0.0.1:" + std::to_string(plain.port()) + "/local"},
               {"socket.example.com/secure", "wss://localhost:" + std::to_string(secure.port()) + "/tls"}})};
    startProxy(configuration);

    struct Case {
        std::string url;
        std::string welcome;
    };
    const Case cases[] = {
        // wss:// in the browser, a local ws:// server behind the rule.
        {"wss://socket.example.com/plain/room", "welcome /local/room"},
        // wss:// both ways: the upstream TLS is verified as for any request.
        {"wss://socket.example.com/secure/room", "welcome /tls/room"},
    };
    for (const auto& c : cases) {
        auto result = talkWebSocket(port_, c.url, std::string("socket.example.com:443"), world_->proxyRoot());
        ASSERT_TRUE(result.is_object()) << c.url;
        EXPECT_EQ(result["welcome"], c.welcome);
        EXPECT_EQ(result["text"], "hello");
        EXPECT_EQ(result["binary"], nlohmann::json::array({0, 1, 254, 255}));
        EXPECT_EQ(result["clientClose"], 1000);
        EXPECT_EQ(result["serverClose"], 4000);
    }
    EXPECT_EQ(events_.all<ProxyEvent::InterceptedHTTPS>().size(), 4u);
    EXPECT_TRUE(events_.all<ProxyEvent::Failure>().empty())
        << events_.all<ProxyEvent::Failure>().front().message;
}

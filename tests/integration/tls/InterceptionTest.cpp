#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <tuple>

#include "InterceptionFixture.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "core/model/MockRule.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* fallbackPrefix = "HTTPS 拦截失败，已改为隧道透传：";

ForwardRuleGroup forwardGroup(const std::string& match, const std::string& target) {
    ForwardRuleEntry entry{Uuid::random(), match, target, "", ""};
    return ForwardRuleGroup::make(Uuid::random(), "Test", "", std::vector{entry}, true);
}

nlohmann::json bodyJSON(const HTTPReply& reply) {
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply.body;
    return parsed;
}

std::string originHeader(const nlohmann::json& body, const std::string& name) {
    for (const auto& pair : body["headers"])
        if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
    return {};
}

// An RSA key that belongs to no root.
void makeOtherKey(const fs::path& path) {
    auto made = runProcess("/usr/bin/openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                "rsa_keygen_bits:2048", "-out", path.string()});
    ASSERT_TRUE(made.succeeded()) << made.standardError;
}

}  // namespace

using InterceptionTest = InterceptionFixture;

TEST_F(InterceptionTest, DecryptedRequestTakesTheRulesAndReachesTheHTTPSOrigin) {
    LocalOrigin origin(&world_->origin());
    ProxyConfiguration configuration;
    configuration.forwardRuleGroups = {
        forwardGroup("api.example.com", "https://127.0.0.1:" + std::to_string(origin.port()))};
    configuration.additionalHeaders = {HTTPHeader::make(Uuid::random(), "X-Intercepted", "yes", std::nullopt,
                                                        HeaderInjectionStage::response, true, {})};
    startProxy(configuration);

    auto reply =
        curl({"-H", "Host: other.example.org", "https://api.example.com/a?b=1"}, world_->proxyRoot());
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    EXPECT_EQ(reply.status, 200);
    // The leaf for the parent domain, signed by the local root.
    EXPECT_NE(reply.diagnostics.find("subject: CN=*.example.com"), std::string::npos) << reply.diagnostics;
    EXPECT_NE(reply.diagnostics.find("issuer: CN=orlinth Local Root CA"), std::string::npos);
    // curl offers HTTP/2, and the decrypted connection speaks it.
    EXPECT_NE(reply.diagnostics.find("ALPN: server accepted h2"), std::string::npos);

    auto body = bodyJSON(reply);
    EXPECT_EQ(body["origin"], "https");
    EXPECT_EQ(body["method"], "GET");
    EXPECT_EQ(body["target"], "/a?b=1");
    EXPECT_EQ(originHeader(body, "Host"), "127.0.0.1:" + std::to_string(origin.port()));
    EXPECT_EQ(reply.headers["x-orlinth-rule"],
              "proxy=active; header=response:X-Intercepted; forward=api.example.com; app=all");
    EXPECT_EQ(reply.headers["x-orlinth-forwarding"], "forwarded=rule; matchedRule=api.example.com");
    EXPECT_EQ(reply.headers["x-intercepted"], "yes");
    EXPECT_EQ(reply.headers["cache-control"], "upstream");

    EXPECT_EQ(events_.all<ProxyEvent::Tunnel>(), (std::vector<ProxyEvent::Tunnel>{{"api.example.com", 443}}));
    EXPECT_EQ(events_.all<ProxyEvent::InterceptedHTTPS>(),
              (std::vector<ProxyEvent::InterceptedHTTPS>{{"api.example.com", "GET", "/a?b=1"}}));
    EXPECT_TRUE(events_.all<ProxyEvent::Failure>().empty());
}

TEST_F(InterceptionTest, AnOriginThatClosesEndsTheDecryptedConnection) {
    LocalOrigin origin;  // plain HTTP: a decrypted request may go upstream in plain text
    ProxyConfiguration configuration;
    configuration.forwardRuleGroups = {
        forwardGroup("cdn.example.com", "http://127.0.0.1:" + std::to_string(origin.port()))};
    startProxy(configuration);

    auto reply = curl({"--http1.1", "https://cdn.example.com/one", "https://cdn.example.com/two"},
                      world_->proxyRoot());
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    auto requests = origin.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/one");
    EXPECT_EQ(requests[1].target, "/two");
    // curl asked to keep the connection, but the origin answered
    // "Connection: close"; the proxy passed that on and closed, so a second
    // CONNECT came.
    EXPECT_EQ(events_.all<ProxyEvent::Tunnel>().size(), 2u);
    EXPECT_EQ(events_.all<ProxyEvent::InterceptedHTTPS>().size(), 2u);
}

TEST_F(InterceptionTest, MockRuleCORSPreflightAndRuleErrorsAreAnsweredInsideTLS) {
    ProxyConfiguration configuration;
    configuration.mockRules = {
        MockRule{Uuid::random(), "api.example.com/mock", "", "201", "{\"mocked\":true}", true}};
    configuration.cors.rules = {CORSRule{Uuid::random(), "api.example.com/cors", true}};
    startProxy(configuration);

    auto mocked = curl({"https://api.example.com/mock?x=1"}, world_->proxyRoot());
    ASSERT_EQ(mocked.exitStatus, 0) << mocked.diagnostics;
    EXPECT_EQ(mocked.status, 201);
    EXPECT_EQ(mocked.body, "{\"mocked\":true}");
    EXPECT_EQ(mocked.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(mocked.headers["x-orlinth-rule"], "proxy=active; mock=api.example.com/mock; app=all");

    auto preflight = curl({"-X", "OPTIONS", "-H", "Origin: https://app.example", "-H",
                           "Access-Control-Request-Method: PUT", "https://api.example.com/cors"},
                          world_->proxyRoot());
    ASSERT_EQ(preflight.exitStatus, 0) << preflight.diagnostics;
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.headers["access-control-allow-origin"], "https://app.example");
    EXPECT_EQ(preflight.headers["access-control-allow-methods"], "PUT");
    EXPECT_EQ(preflight.headers["x-orlinth-rule"], "proxy=active; cors=api.example.com/cors; app=all");

    EXPECT_EQ(events_.all<ProxyEvent::InterceptedHTTPS>(),
              (std::vector<ProxyEvent::InterceptedHTTPS>{{"api.example.com", "GET", "/mock?x=1"},
                                                         {"api.example.com", "OPTIONS", "/cors"}}));

    // A forward rule that cannot be used: 400 inside TLS, with the reason.
    server_->stop();
    ProxyConfiguration broken;
    broken.forwardRuleGroups = {forwardGroup("api.example.com", "http://")};
    events_.clear();
    startProxy(broken);
    auto refused = curl({"https://api.example.com/x"}, world_->proxyRoot());
    ASSERT_EQ(refused.exitStatus, 0) << refused.diagnostics;
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.headers["x-orlinth-rule"], "proxy=active; matched=error");
    auto failures = events_.all<ProxyEvent::Failure>();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(refused.body, failures[0].message + "\n");
}

TEST_F(InterceptionTest, ClientThatDoesNotTrustTheRootFailsTheHandshakeOnce) {
    startProxy();
    auto reply = curl({"https://untrusted.example.com/"});
    EXPECT_EQ(reply.exitStatus, 60) << reply.diagnostics;  // peer certificate cannot be authenticated
    auto failures = events_.waitFor<ProxyEvent::Failure>(1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].message.find("unknown ca"), std::string::npos) << failures[0].message;
    EXPECT_TRUE(events_.all<ProxyEvent::InterceptedHTTPS>().empty());
    EXPECT_EQ(events_.all<ProxyEvent::Tunnel>().size(), 1u);
}

TEST_F(InterceptionTest, WhenNoLeafCanBeIssuedTheConnectFallsBackToATunnel) {
    auto origin = LocalOrigin::onPort443(world_->origin());
    if (!origin) GTEST_SKIP() << "needs the right to bind port 443 on a loopback address";
    startProxy();
    auto& authority = world_->authority();
    ASSERT_TRUE(authority.clearGeneratedCertificates());
    // A file where the leaf folder should be: no leaf can be written.
    auto generated = authority.certificatesDirectory();
    fs::remove_all(generated);
    writeFile(generated, "");

    // The client sees the origin itself, through an ordinary tunnel.
    auto reply = curl({"https://" + origin->address() + "/tunnelled"}, world_->origin().rootCertificate);
    fs::remove(generated);
    ASSERT_TRUE(authority.clearGeneratedCertificates());
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(bodyJSON(reply)["target"], "/tunnelled");
    EXPECT_EQ(reply.headers.count("x-orlinth-rule"), 0u);
    EXPECT_NE(reply.diagnostics.find("subject: CN=origin.test"), std::string::npos);

    auto failures = events_.all<ProxyEvent::Failure>();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].message.starts_with(std::string(fallbackPrefix) + "Not a directory"))
        << failures[0].message;
    EXPECT_TRUE(events_.all<ProxyEvent::InterceptedHTTPS>().empty());
}

TEST_F(InterceptionTest, UnusableRootIsNeitherMadeNorReplacedAndTheConnectIsTunnelled) {
    auto origin = LocalOrigin::onPort443(world_->origin());
    if (!origin) GTEST_SKIP() << "needs the right to bind port 443 on a loopback address";
    startProxy();
    auto& authority = world_->authority();
    // The client trusts the proxy's root as it was installed, and the origin.
    auto installedRoot = readFile(authority.caCertificatePath());
    TemporaryDirectory client;
    auto trusted = client.path() / "trusted.pem";
    writeFile(trusted, installedRoot + readFile(world_->origin().rootCertificate));

    const std::string advice =
        "。请运行 orlinthctl cert install 或在面板中安装根证书，以生成并信任新的根证书。";
    const std::vector<std::tuple<std::string, std::function<void()>, std::string>> damages{
        {"key removed", [&] { fs::remove(authority.caKeyPath()); }, "本地根证书文件不完整或证书与私钥不匹配"},
        {"key of another root",
         [&] {
             TemporaryDirectory other;
             makeOtherKey(other.path() / "other.key.pem");
             fs::copy_file(other.path() / "other.key.pem", authority.caKeyPath(),
                           fs::copy_options::overwrite_existing);
         },
         "本地根证书文件不完整或证书与私钥不匹配"},
        {"certificate folder removed", [&] { fs::remove_all(authority.settings().rootDirectory); },
         "本地根证书不存在"},
    };
    for (const auto& [name, damage, problem] : damages) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(authority.clearGeneratedCertificates());  // no leaf for the host yet
        events_.clear();
        damage();
        auto certificateBefore = fs::exists(authority.caCertificatePath());

        // Browsing goes on: the client reaches the origin itself through a tunnel.
        auto reply = curl({"https://" + origin->address() + "/tunnelled"}, trusted);
        ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(bodyJSON(reply)["target"], "/tunnelled");
        EXPECT_NE(reply.diagnostics.find("subject: CN=origin.test"), std::string::npos);
        EXPECT_EQ(events_.all<ProxyEvent::Failure>(),
                  (std::vector<ProxyEvent::Failure>{{std::string(fallbackPrefix) + problem + advice}}));
        EXPECT_TRUE(events_.all<ProxyEvent::InterceptedHTTPS>().empty());
        // No root was made in place of the damaged one.
        EXPECT_EQ(fs::exists(authority.caCertificatePath()), certificateBefore);
        if (certificateBefore) {
            EXPECT_EQ(readFile(authority.caCertificatePath()), installedRoot);
        }
        EXPECT_TRUE(authority.takeNotices().empty());

        // Installing puts a new root in place (here without the trust
        // steps); the connection after it is intercepted again.
        ASSERT_TRUE(authority.ensureRootCA());
        authority.takeNotices();
        writeFile(trusted, readFile(authority.caCertificatePath()));
        installedRoot = readFile(authority.caCertificatePath());
        events_.clear();
        auto intercepted = curl({"https://" + origin->address() + "/again"}, trusted);
        ASSERT_EQ(intercepted.exitStatus, 0) << intercepted.diagnostics;
        EXPECT_NE(intercepted.diagnostics.find("issuer: CN=orlinth Local Root CA"), std::string::npos);
        EXPECT_EQ(events_.all<ProxyEvent::InterceptedHTTPS>().size(), 1u);
        writeFile(trusted, installedRoot + readFile(world_->origin().rootCertificate));
    }
}

namespace {

// `openssl s_client` through the proxy to `host`:443, trusting only `root`
// and checking the host name; it sends one request that asks the proxy to
// close the connection after its answer, and waits for that close.
ProcessResult secureClient(std::uint16_t proxyPort, const std::string& host, const fs::path& root,
                           const std::vector<std::string>& extra) {
    std::vector<std::string> arguments{"s_client",
                                       "-proxy",
                                       "127.0.0.1:" + std::to_string(proxyPort),
                                       "-connect",
                                       host + ":443",
                                       "-servername",
                                       host,
                                       "-verify_hostname",
                                       host,
                                       "-verify_return_error",
                                       "-CAfile",
                                       root.string(),
                                       "-ign_eof"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.standardInput = "GET /tls HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    options.timeout = std::chrono::seconds(60);
    return runProcess("/usr/bin/openssl", arguments, options);
}

}  // namespace

TEST_F(InterceptionTest, TheLeafFollowsTheClientsSignatureAlgorithmsAndSessionsResume) {
    LocalOrigin origin;
    ProxyConfiguration configuration;
    configuration.forwardRuleGroups = {
        forwardGroup("tls.example.com", "http://127.0.0.1:" + std::to_string(origin.port()))};
    startProxy(configuration);
    const auto root = world_->proxyRoot();
    TemporaryDirectory sessions;

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string signature;  // s_client's "Peer signature type"
        std::string key;        // and "Server public key is"
    };
    const std::vector<Case> cases{
        {"TLS 1.3, openssl's default offer", {}, "ECDSA", "256 bit"},
        {"TLS 1.3, RSA signatures only", {"-sigalgs", "RSA-PSS+SHA256:RSA+SHA256"}, "RSA-PSS", "2048 bit"},
        {"TLS 1.2, openssl's default offer", {"-tls1_2"}, "ECDSA", "256 bit"},
        {"TLS 1.2, RSA signatures only",
         {"-tls1_2", "-sigalgs", "RSA+SHA256:RSA-PSS+SHA256"},
         "RSA",
         "2048 bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = secureClient(port_, "tls.example.com", root, c.arguments);
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        EXPECT_NE(result.standardOutput.find("Peer signature type: " + c.signature + "\n"), std::string::npos)
            << result.standardOutput;
        EXPECT_NE(result.standardOutput.find("Server public key is " + c.key), std::string::npos);
        EXPECT_NE(result.standardOutput.find("Verify return code: 0 (ok)"), std::string::npos);
        EXPECT_NE(result.standardOutput.find("HTTP/1.1 200"), std::string::npos);
    }

    for (const auto& version : {std::vector<std::string>{}, std::vector<std::string>{"-tls1_2"}}) {
        SCOPED_TRACE(version.empty() ? "TLS 1.3" : "TLS 1.2");
        auto session = sessions.path() / "session.pem";
        auto with = [&](const char* option) {
            auto arguments = version;
            arguments.insert(arguments.end(), {option, session.string()});
            auto result = secureClient(port_, "tls.example.com", root, arguments);
            EXPECT_TRUE(result.succeeded()) << result.standardError;
            EXPECT_NE(result.standardOutput.find("Verify return code: 0 (ok)"), std::string::npos);
            EXPECT_NE(result.standardOutput.find("HTTP/1.1 200"), std::string::npos);
            return result.standardOutput;
        };
        EXPECT_NE(with("-sess_out").find("\nNew, "), std::string::npos);
        EXPECT_NE(with("-sess_in").find("\nReused, "), std::string::npos);
        // The host's context made again from its files still resumes it.
        world_->authority().forgetLoadedCertificates();
        EXPECT_NE(with("-sess_in").find("\nReused, "), std::string::npos);
    }
    EXPECT_TRUE(events_.all<ProxyEvent::Failure>().empty());
}

TEST_F(InterceptionTest, HostLongerThanACommonNameIsIntercepted) {
    LocalOrigin origin(&world_->origin());
    const std::string host = std::string(62, 'x') + ".example";  // 70 characters
    ProxyConfiguration configuration;
    configuration.forwardRuleGroups = {
        forwardGroup(host, "https://127.0.0.1:" + std::to_string(origin.port()))};
    startProxy(configuration);

    auto reply = curl({"https://" + host + "/long"}, world_->proxyRoot());
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(events_.all<ProxyEvent::InterceptedHTTPS>(),
              (std::vector<ProxyEvent::InterceptedHTTPS>{{host, "GET", "/long"}}));
    EXPECT_TRUE(events_.all<ProxyEvent::Failure>().empty());
}

TEST_F(InterceptionTest, WithoutARuleTheCONNECTTargetIsTheDestinationWhateverTheHostHeader) {
    auto origin = LocalOrigin::onPort443(world_->origin());
    if (!origin) GTEST_SKIP() << "needs the right to bind port 443 on a loopback address";
    startProxy();
    auto reply =
        curl({"-H", "Host: elsewhere.test", "https://" + origin->address() + "/direct"}, world_->proxyRoot());
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    EXPECT_EQ(reply.status, 200);
    // The leaf names the address (IP type), and the origin was verified upstream.
    EXPECT_NE(reply.diagnostics.find("subject: CN=" + origin->address()), std::string::npos);
    auto body = bodyJSON(reply);
    EXPECT_EQ(body["origin"], "https");
    EXPECT_EQ(originHeader(body, "Host"), origin->address());
    EXPECT_EQ(reply.headers["x-orlinth-rule"], "proxy=active; matched=none; app=all");
    EXPECT_EQ(events_.all<ProxyEvent::InterceptedHTTPS>(),
              (std::vector<ProxyEvent::InterceptedHTTPS>{{origin->address(), "GET", "/direct"}}));
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A client socket for a TLS client that does not wait for the CONNECT answer:
// its first write carries the CONNECT head and the ClientHello together, and
// its first read skips the proxy's answer head.
class PipeliningSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    PipeliningSocket(tcp::socket& socket, std::string connectHead)
        : socket_(&socket), connectHead_(std::move(connectHead)) {}
    executor_type get_executor() { return socket_->get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (connectHead_.empty()) return socket_->write_some(buffers, ec);
        std::string all = std::exchange(connectHead_, {});
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            all.append(static_cast<const char*>(asio::const_buffer(*it).data()),
                       asio::const_buffer(*it).size());
        asio::write(*socket_, asio::buffer(all), ec);
        return asio::buffer_size(buffers);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (!skipped_) {
            auto end = asio::read_until(*socket_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
            if (ec) return 0;
            answerHead_ = pending_.substr(0, end);
            pending_.erase(0, end);
            skipped_ = true;
        }
        if (!pending_.empty()) {
            auto n = asio::buffer_copy(buffers, asio::buffer(pending_));
            pending_.erase(0, n);
            return n;
        }
        return socket_->read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code ec;
        auto n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        auto n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    const std::string& answerHead() const { return answerHead_; }

private:
    tcp::socket* socket_;
    std::string connectHead_;
    std::string pending_;
    std::string answerHead_;
    bool skipped_ = false;
};

}  // namespace

TEST_F(InterceptionTest, HandshakeBytesSentWithTheCONNECTAreKeptAndUncleanCloseIsNotReported) {
    ProxyConfiguration configuration;
    configuration.mockRules = {
        MockRule{Uuid::random(), "api.example.com/early", "", "200", "{\"early\":true}", true}};
    startProxy(configuration);

    asio::io_context loop;
    asio::ssl::context trust(asio::ssl::context::tls_client);
    trust.load_verify_file(world_->proxyRoot().string());
    trust.set_verify_mode(asio::ssl::verify_peer);

    // A client that sends its ClientHello along with the CONNECT.
    {
        tcp::socket socket(loop);
        socket.connect({asio::ip::make_address("127.0.0.1"), port_});
        asio::ssl::stream<PipeliningSocket> tls(
            PipeliningSocket(socket,
                             "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n"),
            trust);
        tls.set_verify_callback(asio::ssl::host_name_verification("api.example.com"));
        SSL_set_tlsext_host_name(tls.native_handle(), "api.example.com");
        tls.handshake(asio::ssl::stream_base::client);
        EXPECT_TRUE(tls.next_layer().answerHead().starts_with("HTTP/1.1 200 OK\r\n"));
        asio::write(tls, asio::buffer(std::string("GET /early HTTP/1.1\r\nHost: api.example.com\r\n\r\n")));
        std::string response;
        boost::system::error_code ec;
        asio::read(tls, asio::dynamic_buffer(response), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) << ec.message();
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
        EXPECT_TRUE(response.ends_with("{\"early\":true}")) << response;
    }

    // A client that completes the handshake, then ends the TCP connection
    // without a close-notify: no failure is reported.
    {
        tcp::socket socket(loop);
        socket.connect({asio::ip::make_address("127.0.0.1"), port_});
        asio::write(socket, asio::buffer(std::string("CONNECT api.example.com:443 HTTP/1.1\r\n\r\n")));
        std::string answer;
        asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
        asio::ssl::stream<tcp::socket&> tls(socket, trust);
        SSL_set_tlsext_host_name(tls.native_handle(), "api.example.com");
        tls.handshake(asio::ssl::stream_base::client);
        // End of input without a close-notify; the proxy then closes.
        socket.shutdown(tcp::socket::shutdown_send);
        std::string rest;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(rest), ec);
        EXPECT_EQ(ec, asio::error::eof);
        socket.close();
    }
    // A later request on a fresh connection: by its end the dropped one has been handled.
    auto reply = curl({"https://api.example.com/early"}, world_->proxyRoot());
    EXPECT_EQ(reply.status, 200);
    events_.waitFor<ProxyEvent::InterceptedHTTPS>(2);
    EXPECT_EQ(events_.all<ProxyEvent::InterceptedHTTPS>().size(), 2u);
    EXPECT_TRUE(events_.all<ProxyEvent::Failure>().empty())
        << events_.all<ProxyEvent::Failure>().front().message;
}

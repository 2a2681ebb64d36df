/*
 * Sends real requests through a running proxy, as raw bytes or with curl, and compares what the
 * client receives, what a scripted origin recorded and which events the proxy reported. Where a
 * test has an origin, it is built before the proxy, because its port goes into the URLs or forward
 * rules. Tests in which the proxy itself speaks TLS upstream also set the OpenSSL trust variables
 * before the proxy starts. Events and origin requests accumulate during a test, so indexes and
 * counts depend on the order in which requests are sent.
 */
#include <gtest/gtest.h>

#include <random>

#include "ProxyFixture.hpp"
#include "services/proxy/EngineAnswers.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Keeping the low
// byte of each number produces all kinds of values, including NUL and line breaks, which a body
// must survive unchanged.
std::string randomBytes(std::size_t size) {
    std::mt19937 generator(42);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator());
    return out;
}

std::string absolute(const OriginServer& origin, const std::string& path,
                     const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(origin.port()) + path;
}

// as<Failure>() tests false for events of another kind, so an empty list or one with only requests
// and tunnels yields false.
bool hasFailure(const std::vector<ProxyEvent>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const ProxyEvent& e) { return e.as<ProxyEvent::Failure>(); });
}

}  // namespace

TEST(Forwarding, CurlRequestWithRequestAndResponseRules) {
    OriginServer origin([](const OriginRequest&) {
        // The origin sets both fields itself, so the checks below show that the response rule and
        // the CORS rule replace existing values instead of adding a second one.
        return OriginReply::text("hello", 200,
                                 {{"Cache-Control", "max-age=60"}, {"Access-Control-Allow-Origin", "x"}});
    });
    auto configuration = plainConfiguration();
    configuration.additionalHeaders = {headerRule("X-Req: on"),
                                       headerRule("Cache-Control: no-store", HeaderInjectionStage::response)};
    configuration.cors.rules = {CORSRule{Uuid::random(), "/page", true}};
    RunningProxy proxy(configuration);

    // --include puts the response head on standard output, where parseResponse needs it. The TE
    // field concerns only the client's own connection and must not reach the origin.
    auto result = runCurl(proxy.port, {"--include", "-H", "Origin: http://app.test", "-H", "TE: trailers"},
                          absolute(origin, "/page?q=1"));
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    auto response = parseResponse(result.standardOutput);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    EXPECT_EQ(fieldValue(response.headers, "Cache-Control"), "no-store");
    // The CORS rule answers with the Origin the client sent. Without that field the value is "*",
    // as the forwarded request in PreflightAndMockAnswersComeFromTheProxy shows.
    EXPECT_EQ(fieldValue(response.headers, "Access-Control-Allow-Origin"), "http://app.test");
    // The diagnostic field must be the last one, and its parts have a fixed order: request
    // headers, response headers, CORS, then the application scope.
    EXPECT_EQ(response.headers.back(),
              (std::pair<std::string, std::string>{
                  "x-orlinth-rule",
                  "proxy=active; header=request:X-Req; header=response:Cache-Control; cors=/page; "
                  "app=all"}));

    ASSERT_EQ(origin.requestCount(), 1u);
    auto request = origin.requests().front();
    EXPECT_EQ(request.target, "/page?q=1");
    EXPECT_EQ(request.headers.front(),
              (std::pair<std::string, std::string>{"Host", "127.0.0.1:" + std::to_string(origin.port())}));
    EXPECT_EQ(fieldValue(request.headers, "X-Req"), "on");
    // The engine's own fields come last: the connection's, then the mark
    // of having passed through this proxy.
    ASSERT_GE(request.headers.size(), 2u);
    EXPECT_EQ(request.headers[request.headers.size() - 2],
              (std::pair<std::string, std::string>{"Connection", "keep-alive"}));
    EXPECT_EQ(request.headers.back().first, "X-Orlinth-Hop");
    // curl adds Proxy-Connection by itself when it sends a plain request to a proxy, so this
    // checks removal although the test does not set the field.
    EXPECT_FALSE(fieldValue(request.headers, "Proxy-Connection"));
    EXPECT_FALSE(fieldValue(request.headers, "TE"));
    // The event carries the path and query, not the absolute URL the client sent. Comparing the
    // full list also proves that no failure was reported.
    EXPECT_EQ(proxy.events(), std::vector<ProxyEvent>{ProxyEvent::request("GET", "/page?q=1")});
}

TEST(Forwarding, ChunkedResponsesStayChunkedAndLargeBodiesStream) {
    // The extra 17 bytes make the size odd, so the body cannot end exactly on the boundary of an
    // even-sized buffer. The origin's handler captures this string by reference, so it has to be
    // declared before the origin.
    const std::string large = randomBytes(8 * 1024 * 1024 + 17);
    OriginServer origin([&](const OriginRequest& request) {
        if (request.target == "/large") return OriginReply::text(large);
        // The head, the chunks and the trailer are separate pieces, so the proxy has to cope with
        // a message that need not arrive in one read.
        return OriginReply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Origin: 1\r\n\r\n",
                            "5\r\nfirst\r\n", "6\r\nsecond\r\n", "0\r\nX-Trailer: t\r\n\r\n"},
                           OriginReply::Then::close};
    });
    RunningProxy proxy;

    // (The client asks to close, so that the whole answer is what arrives
    // until the proxy closes.)
    auto chunked = parseResponse(roundTrip(
        proxy.port, "GET " + absolute(origin, "/chunked") + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(chunked.status, 200);
    EXPECT_TRUE(chunked.chunked);
    EXPECT_EQ(chunked.body, "firstsecond");
    // rawBody still has the chunk framing, so this shows that the trailer field passes through
    // along with the final zero-length chunk.
    EXPECT_TRUE(chunked.rawBody.ends_with("0\r\nX-Trailer: t\r\n\r\n"));

    // A HEAD answer carries the chunked header but no body at all.
    auto head = roundTrip(proxy.port,
                          "HEAD " + absolute(origin, "/chunked") + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    // Nothing may follow the blank line: a client expects no body after HEAD and would read
    // leftover chunk bytes as the start of the next response.
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));
    EXPECT_EQ(parseResponse(head).rawBody, "");

    TemporaryDirectory directory;
    auto output = directory.path() / "large.bin";
    auto result = runCurl(proxy.port, {"--output", output.string()}, absolute(origin, "/large"));
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(readFile(output) == large);
}

TEST(Forwarding, RequestBodiesKeepTheirFraming) {
    OriginServer origin(
        [](const OriginRequest& request) { return OriginReply::text(std::to_string(request.body.size())); });
    RunningProxy proxy;

    // The chunks hold 3 and 4 bytes, so the origin counts 7 and answers "7". The trailer field
    // arrives only after the last chunk and has to be carried across as well.
    auto chunked = parseResponse(
        roundTrip(proxy.port, "POST " + absolute(origin, "/upload") +
                                  " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                                  "3\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Sum: 7\r\n\r\n"));
    EXPECT_EQ(chunked.body, "7");
    auto request = origin.requests().at(0);
    EXPECT_TRUE(request.chunked);
    EXPECT_EQ(request.body, "abcdefg");
    EXPECT_EQ(request.trailers, (Fields{{"X-Sum", "7"}}));
    // The trailer itself is forwarded, but the Trailer field that announces it is not.
    EXPECT_FALSE(fieldValue(request.headers, "Trailer"));

    // curl sends "Expect: 100-continue" for a large body; the proxy lets it
    // send at once.
    TemporaryDirectory directory;
    const std::string body = randomBytes(3 * 1024 * 1024);
    writeFile(directory.path() / "body.bin", body);
    // curl holds the body back until it gets an interim answer or the limit runs out. With 30
    // seconds instead of its default of one, it really depends on the proxy's go-ahead.
    auto result = runCurl(proxy.port,
                          {"--data-binary", "@" + (directory.path() / "body.bin").string(), "-H",
                           "Content-Type: application/octet-stream", "--expect100-timeout", "30"},
                          absolute(origin, "/big"));
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(result.standardOutput, std::to_string(body.size()));
    // Index 1, because the chunked upload above was this origin's first request.
    EXPECT_TRUE(origin.requests().at(1).body == body);
}

TEST(Forwarding, ConnectFailuresAreAnswered502) {
    auto configuration = plainConfiguration();
    configuration.additionalHeaders = {headerRule("X-Req: on")};
    RunningProxy proxy(configuration);
    // Nothing listens on this port, so each connection attempt is refused at once.
    const auto port = std::to_string(closedPort());
    const std::string debug = "proxy=active; header=request:X-Req; app=all";

    struct Case {
        std::string host;
        std::string message;
    };
    // The message keeps the host as the client spelled it. Only lower-case "localhost" is expected
    // to name the dialled address after "via"; the address literal and the upper-case name go
    // without it.
    const std::vector<Case> cases = {
        {"localhost", "无法连接上游 localhost:" + port + " via 127.0.0.1:" + port + "：Connection refused"},
        {"127.0.0.1", "无法连接上游 127.0.0.1:" + port + "：Connection refused"},
        {"LOCALHOST", "无法连接上游 LOCALHOST:" + port + "：Connection refused"},
    };
    for (const auto& c : cases) {
        auto received = roundTrip(proxy.port, "GET http://" + c.host + ":" + port + "/x HTTP/1.1\r\n\r\n");
        // Compares the whole answer byte for byte, so an additional or reordered header fails as
        // well as a wrong message.
        EXPECT_EQ(received, EngineAnswers::badGatewayResponse(c.message, {{"x-orlinth-rule", debug}}))
            << c.host;
    }
    // All requests share one proxy, so the list must hold a request event followed by its failure
    // for each case, in the order sent.
    std::vector<ProxyEvent> expected;
    for (const auto& c : cases) {
        expected.push_back(ProxyEvent::request("GET", "/x"));
        expected.push_back(ProxyEvent::failure(c.message));
    }
    EXPECT_EQ(proxy.events(), expected);
}

TEST(Forwarding, UpstreamErrorsBeforeAndAfterTheHead) {
    OriginServer origin([](const OriginRequest& request) {
        // An empty list of pieces closes the connection without sending a byte. The last reply
        // promises 100 bytes, sends 10 and then resets, so it breaks off after a valid head.
        if (request.target == "/silent-close") return OriginReply{{}, OriginReply::Then::close};
        if (request.target == "/garbage") return OriginReply{{"NOT HTTP\r\n\r\n"}, OriginReply::Then::close};
        return OriginReply{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
                           OriginReply::Then::reset};
    });
    RunningProxy proxy;

    // Neither reply contains a valid response head, so nothing has gone to the client yet and the
    // proxy can still answer 502 itself.
    for (std::string path : {"/silent-close", "/garbage"}) {
        auto response =
            parseResponse(roundTrip(proxy.port, "GET " + absolute(origin, path) + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(response.status, 502) << path;
        EXPECT_TRUE(response.body.starts_with("Bad Gateway: ")) << response.body;
        EXPECT_EQ(fieldValue(response.headers, "x-orlinth-rule"), "proxy=active; matched=none; app=all");
    }

    // Here the client already has the 200 head, so a second status line would land inside the
    // body. Closing after 10 of the 100 promised bytes is how the client learns that the response
    // is incomplete.
    RawConnection client(proxy.port);
    client.send("GET " + absolute(origin, "/reset") + " HTTP/1.1\r\n\r\n");
    bool closed = false;
    auto truncated = client.receiveAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(truncated.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(truncated.ends_with("0123456789")) << truncated;
    EXPECT_EQ(truncated.find("502"), std::string::npos);

    // Upstream errors are answered, not reported.
    EXPECT_FALSE(hasFailure(proxy.events()));
}

TEST(Forwarding, TLSUpstreamsAreVerified) {
    const auto& certificates = TestCertificates::shared();
    OriginServer trusted([](const OriginRequest&) { return OriginReply::text("secure"); },
                         OriginServer::TLSFiles{certificates.serverCertificate, certificates.serverKey});
    OriginServer wrongName(
        [](const OriginRequest&) { return OriginReply::text("wrong"); },
        OriginServer::TLSFiles{certificates.wrongNameCertificate, certificates.wrongNameKey});
    // OpenSSL takes its default trust locations from these two variables. Pointing the directory
    // at a path that does not exist leaves the test authority as the only source of trust, so the
    // machine's own certificates cannot affect the result.
    ScopedEnvironment trust("SSL_CERT_FILE", certificates.caCertificate.string());
    ScopedEnvironment noDirectory("SSL_CERT_DIR", "/nonexistent");

    auto configuration = plainConfiguration();
    // The three rules differ in how the certificate is matched: by host name, by IP address, and
    // against a name it does not cover. The first also has a base path, which turns /secure/a?b=1
    // into /base/a?b=1.
    configuration.forwardRuleGroups = {
        forwardGroup("plain.test/secure", "https://localhost:" + std::to_string(trusted.port()) + "/base"),
        forwardGroup("plain.test/address", "https://127.0.0.1:" + std::to_string(trusted.port())),
        forwardGroup("plain.test/wrong", "https://localhost:" + std::to_string(wrongName.port()))};
    RunningProxy proxy(configuration);

    auto secure = parseResponse(roundTrip(proxy.port, "GET http://plain.test/secure/a?b=1 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(secure.status, 200);
    EXPECT_EQ(secure.body, "secure");
    EXPECT_EQ(fieldValue(secure.headers, "X-Orlinth-Forwarding"),
              "forwarded=rule; matchedRule=plain.test/secure");
    auto request = trusted.requests().at(0);
    EXPECT_EQ(request.target, "/base/a?b=1");
    // The name sent in the handshake is the host of the rule's target, not plain.test from the
    // client's URL.
    EXPECT_EQ(request.serverName, "localhost");
    // HTTP/2 is offered; this origin chose HTTP/1.1.
    EXPECT_EQ(request.offeredProtocols, "h2,http/1.1");

    // An address is verified against the certificate's IP entry; no SNI.
    auto address = parseResponse(roundTrip(proxy.port, "GET http://plain.test/address HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(address.status, 200);
    EXPECT_EQ(trusted.requests().at(1).serverName, "");

    auto wrong = parseResponse(roundTrip(proxy.port, "GET http://plain.test/wrong HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(wrong.status, 502);
    EXPECT_NE(wrong.body.find("certificate verify failed"), std::string::npos) << wrong.body;
    // Verification fails during the handshake, so no HTTP request, with whatever headers it
    // carries, reaches the wrongly named server.
    EXPECT_EQ(wrongName.requestCount(), 0u);
}

TEST(Forwarding, AnAbsoluteFormHTTPSTargetGoesUpstreamOverVerifiedTLS) {
    const auto& certificates = TestCertificates::shared();
    OriginServer trusted([](const OriginRequest&) { return OriginReply::text("secure"); },
                         OriginServer::TLSFiles{certificates.serverCertificate, certificates.serverKey});
    ScopedEnvironment trust("SSL_CERT_FILE", certificates.caCertificate.string());
    ScopedEnvironment noDirectory("SSL_CERT_DIR", "/nonexistent");
    RunningProxy proxy;

    // The client speaks plain HTTP to the proxy and names an https URL in the request line, so the
    // proxy makes the TLS connection. The origin sees only the path and query, and "localhost" as
    // the server name.
    auto secure = parseResponse(roundTrip(
        proxy.port, "GET https://localhost:" + std::to_string(trusted.port()) + "/a?b=1 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(secure.status, 200);
    EXPECT_EQ(secure.body, "secure");
    auto request = trusted.requests().at(0);
    EXPECT_EQ(request.target, "/a?b=1");
    EXPECT_EQ(request.serverName, "localhost");

    // Any other scheme is refused before anything goes upstream.
    auto refused = parseResponse(roundTrip(
        proxy.port, "GET ftp://127.0.0.1:" + std::to_string(trusted.port()) + "/x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "不支持的请求协议：ftp（只支持 http 和 https）\n");
    EXPECT_EQ(trusted.requestCount(), 1u);
}

TEST(Forwarding, UntrustedUpstreamCertificateIsRefused) {
    const auto& certificates = TestCertificates::shared();
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("secure"); },
                        OriginServer::TLSFiles{certificates.serverCertificate, certificates.serverKey});
    TemporaryDirectory empty;
    // An empty certificate file and a directory without certificates leave nothing to trust. The
    // server certificate is the one accepted in TLSUpstreamsAreVerified, so only the trust
    // settings can cause the refusal.
    writeFile(empty.path() / "none.pem", "");
    ScopedEnvironment trust("SSL_CERT_FILE", (empty.path() / "none.pem").string());
    ScopedEnvironment noDirectory("SSL_CERT_DIR", empty.path().string());
    auto configuration = plainConfiguration();
    configuration.forwardRuleGroups = {
        forwardGroup("plain.test", "https://localhost:" + std::to_string(origin.port()))};
    RunningProxy proxy(configuration);

    auto response = parseResponse(roundTrip(proxy.port, "GET http://plain.test/ HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(response.status, 502);
    EXPECT_NE(response.body.find("certificate verify failed"), std::string::npos) << response.body;
}

TEST(Forwarding, PreflightAndMockAnswersComeFromTheProxy) {
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("origin"); });
    auto configuration = plainConfiguration();
    configuration.cors.rules = {CORSRule{Uuid::random(), "/api", true}};
    // The path also matches the CORS rule, so an OPTIONS request fits both rules. The CORS
    // preflight must win, although the diagnostic field still names the mock.
    configuration.mockRules = {MockRule{Uuid::random(), "/api/mock", "", "299", "{\"mocked\":true}", true}};
    RunningProxy proxy(configuration);
    const std::string debug = "proxy=active; cors=/api; mock=/api/mock; app=all";

    auto preflight = roundTrip(proxy.port, "OPTIONS " + absolute(origin, "/api/mock") +
                                               " HTTP/1.1\r\nOrigin: http://app.test\r\n"
                                               "Access-Control-Request-Method: PUT\r\n\r\n");
    // Allow-Methods repeats the method the client asked for, while Allow-Headers is a default
    // list, since this request names no headers. The full comparison also fixes the order of the
    // fields.
    EXPECT_EQ(
        preflight,
        "HTTP/1.1 204 No Content\r\n"
        "Access-Control-Allow-Origin: http://app.test\r\n"
        "Access-Control-Allow-Credentials: true\r\n"
        "Access-Control-Allow-Methods: PUT\r\n"
        "Access-Control-Allow-Headers: Origin, Content-Type, Accept, Authorization, X-Requested-With\r\n"
        "Access-Control-Max-Age: 86400\r\n"
        "Vary: Origin\r\n"
        "x-orlinth-rule: " +
            debug +
            "\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n\r\n");

    auto mock = roundTrip(proxy.port, "GET " + absolute(origin, "/api/mock") + " HTTP/1.0\r\n\r\n");
    // The answer uses the client's HTTP/1.0. Status 299 has no standard reason phrase, so the
    // status line ends with a space after the code. No Origin was sent, hence "*".
    EXPECT_TRUE(mock.starts_with("HTTP/1.0 299 \r\nAccess-Control-Allow-Origin: *\r\n")) << mock;
    EXPECT_TRUE(mock.ends_with("x-orlinth-rule: " + debug +
                               "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 15\r\n"
                               "Connection: close\r\n\r\n{\"mocked\":true}"))
        << mock;
    EXPECT_EQ(origin.requestCount(), 0u);

    // The same URL's GET without a mock match is forwarded with the CORS headers.
    auto forwarded =
        parseResponse(roundTrip(proxy.port, "GET " + absolute(origin, "/api/x") + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(forwarded.body, "origin");
    EXPECT_EQ(fieldValue(forwarded.headers, "Access-Control-Allow-Origin"), "*");
    // Requests answered by the proxy itself are reported in the same way as the forwarded one.
    EXPECT_EQ(proxy.events(), (std::vector<ProxyEvent>{ProxyEvent::request("OPTIONS", "/api/mock"),
                                                       ProxyEvent::request("GET", "/api/mock"),
                                                       ProxyEvent::request("GET", "/api/x")}));
}

TEST(Forwarding, RuleChangesApplyToTheNextRequest) {
    OriginServer origin([](const OriginRequest& request) {
        return OriginReply::text(fieldValue(request.headers, "X-Version").value_or("none"));
    });
    RunningProxy proxy;
    const auto request = "GET " + absolute(origin, "/") + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(parseResponse(roundTrip(proxy.port, request)).body, "none");

    // Makes a copy of the current configuration and changes one field, because update takes a
    // complete configuration and the other settings should stay as they are. The same proxy keeps
    // running, so the second answer shows the change without a restart.
    auto configuration = *proxy.server->configurationStore().snapshot();
    configuration.additionalHeaders = {headerRule("X-Version: 2")};
    proxy.server->configurationStore().update(configuration);
    EXPECT_EQ(parseResponse(roundTrip(proxy.port, request)).body, "2");
}

TEST(Forwarding, CurlThroughATunnelToATLSOrigin) {
    const auto& certificates = TestCertificates::shared();
    const std::string body = randomBytes(2 * 1024 * 1024);
    OriginServer origin([&](const OriginRequest&) { return OriginReply::text(body); },
                        OriginServer::TLSFiles{certificates.serverCertificate, certificates.serverKey});
    RunningProxy proxy;
    TemporaryDirectory directory;
    auto output = directory.path() / "body.bin";
    // For an https URL curl asks the proxy for a tunnel and does TLS with the origin through it.
    // It trusts only the test authority here, so the download succeeds only if the origin's own
    // certificate comes through.
    auto result =
        runCurl(proxy.port, {"--cacert", certificates.caCertificate.string(), "--output", output.string()},
                "https://localhost:" + std::to_string(origin.port()) + "/file");
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_TRUE(readFile(output) == body);
    // The traffic inside the tunnel is encrypted, so the proxy reports the host and port but no
    // request event.
    EXPECT_EQ(proxy.events(), std::vector<ProxyEvent>{ProxyEvent::tunnel("localhost", origin.port())});
}

namespace {
// Stands in for the system's socket-table resolver behind the engine's hook.
class FixedResolver : public SourceAppResolving {
public:
    explicit FixedResolver(SourceAppResolution answer) : answer_(std::move(answer)) {}
    boost::asio::awaitable<SourceAppResolution> resolve(
        std::optional<boost::asio::ip::tcp::endpoint> peer,
        std::optional<boost::asio::ip::tcp::endpoint> proxy) override {
        // Checks that the engine passes both ends of the client's connection. ASSERT_TRUE could
        // not be used: on failure it executes a plain return, which a coroutine does not allow.
        EXPECT_TRUE(peer && proxy);
        ++calls;
        co_return answer_;
    }
    // Atomic because the proxy increments it while serving a request and the test reads it from
    // its own thread.
    std::atomic<int> calls{0};

private:
    SourceAppResolution answer_;
};
}  // namespace

TEST(Forwarding, SourceApplicationDecidesTheScope) {
    OriginServer origin([](const OriginRequest& request) {
        return OriginReply::text(fieldValue(request.headers, "X-Req").value_or("none"));
    });
    auto configuration = plainConfiguration();
    configuration.additionalHeaders = {headerRule("X-Req: on")};
    configuration.sourceApps = "Safari";
    // The name does not match the selected "Safari", so the request is still proxied but gets
    // neither the rule's header nor a diagnostic field.
    auto chrome =
        std::make_shared<FixedResolver>(SourceAppResolution{"Google Chrome", "test=fixed", std::nullopt});
    RunningProxy outOfScope(configuration, chrome);
    auto response =
        parseResponse(roundTrip(outOfScope.port, "GET " + absolute(origin, "/") + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(response.body, "none");
    EXPECT_FALSE(fieldValue(response.headers, "x-orlinth-rule"));
    EXPECT_EQ(chrome->calls, 1);

    // With no name the proxy cannot tell whether the client was selected, and the rules apply: the
    // origin sees X-Req, and the diagnostic field says "app=unresolved" with the resolver's own
    // text "test=miss" after "diagnostic=".
    auto unknown =
        std::make_shared<FixedResolver>(SourceAppResolution{std::nullopt, "test=miss", std::nullopt});
    RunningProxy unresolved(configuration, unknown);
    response =
        parseResponse(roundTrip(unresolved.port, "GET " + absolute(origin, "/") + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(response.body, "on");
    EXPECT_EQ(
        fieldValue(response.headers, "x-orlinth-rule"),
        "proxy=active; header=request:X-Req; app=unresolved; diagnostic=test=miss; selectedApps=Safari");
}

// A replay of a recorded exchange counts as the recorded application's only
// with this server's own token; its fields never leave the proxy.
TEST(Forwarding, ReplayFieldsCountOnlyWithTheServersToken) {
    OriginServer origin([](const OriginRequest& request) {
        std::string seen = "origin";
        // rfind with position 0 matches only at the start of the name. Any replay field that got
        // through would be added to the body, so a body of exactly "origin" proves they were all
        // removed.
        for (const auto& [name, value] : request.headers)
            if (name.rfind("X-Orlinth-Replay", 0) == 0) seen += " " + name;
        return OriginReply::text(seen);
    });
    auto configuration = plainConfiguration();
    configuration.sourceApps = "chromium";
    // The unusual status tells the two outcomes apart: 207 means the request was in scope and
    // mocked, 200 means it went to the origin.
    configuration.mockRules = {MockRule{Uuid::random(), "/mocked", "", "207", "{}", true}};
    // The resolver names an application that is not selected, so only accepted replay fields can
    // bring the request into scope.
    auto other =
        std::make_shared<FixedResolver>(SourceAppResolution{"orlinthctl", "test=fixed", "orlinthctl"});
    RunningProxy proxy(configuration, other);
    auto request = [&](const std::string& token) {
        return parseResponse(roundTrip(proxy.port, "GET " + absolute(origin, "/mocked") +
                                                       " HTTP/1.1\r\nX-Orlinth-Replay: " + token +
                                                       "\r\nX-Orlinth-Replay-App: Chromium%20Web%20Browser"
                                                       "\r\nX-Orlinth-Replay-Executable: chromium\r\n"
                                                       "Connection: close\r\n\r\n"));
    };
    // Has the same length as the real token, so it is the content that gets it rejected and not
    // the size. The request is then treated as an ordinary one and looked up through the resolver.
    auto forged = request(std::string(proxy.server->replayToken().size(), 'x'));
    EXPECT_EQ(forged.status, 200);
    EXPECT_EQ(forged.body, "origin") << "out of scope, and the fields were removed";
    EXPECT_EQ(other->calls, 1);

    auto replayed = request(proxy.server->replayToken());
    EXPECT_EQ(replayed.status, 207);
    // The application name was sent percent-encoded as "Chromium%20Web%20Browser" and appears
    // decoded here. "diagnostic=replay" replaces the resolver's "test=fixed".
    EXPECT_EQ(
        fieldValue(replayed.headers, "x-orlinth-rule"),
        "proxy=active; mock=/mocked; app=Chromium Web Browser; diagnostic=replay; selectedApps=chromium");
    EXPECT_EQ(other->calls, 1) << "a replay is not looked up";
}

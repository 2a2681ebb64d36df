// Which CONNECTs are decrypted (the interception ports) and which upstream
// certificates are trusted (a forward rule that takes its target's
// certificate as it is, and an extra CA file beside the system's roots), with
// curl as the client of a running proxy and real TLS origins on loopback.
#include <nlohmann/json.hpp>

#include "InterceptionFixture.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "services/traffic/TrafficLog.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

class PortsAndUpstreamTrustTest : public InterceptionFixture {
protected:
    void SetUp() override {
        InterceptionFixture::SetUp();
        prepare_ = [this](ProxyServer& server) { traffic_.attach(server); };
    }

    // The record of the exchange whose URL contains `urlPart`, once it is
    // handed over.
    std::optional<TrafficRecord> record(const std::string& urlPart) { return traffic_.find(urlPart); }

    // Applies `edit` to the running server's configuration, as a reload does.
    void reconfigure(const std::function<void(ProxyConfiguration&)>& edit) {
        auto configuration = *server_->configurationStore().snapshot();
        edit(configuration);
        server_->configurationStore().update(std::move(configuration));
    }

    static ForwardRuleGroup forwardTo(const std::string& match, const std::string& target, bool insecure) {
        ForwardRuleEntry entry{Uuid::random(), match, target, "", ""};
        entry.insecureUpstream = insecure;
        return ForwardRuleGroup::make(Uuid::random(), "Test", "", std::vector{entry}, true);
    }

    static HTTPHeader responseHeader(const std::string& name, const std::string& value) {
        return HTTPHeader::make(Uuid::random(), name, value, std::nullopt, HeaderInjectionStage::response,
                                true, {});
    }

    TrafficRecorder traffic_;
};

}  // namespace

TEST_F(PortsAndUpstreamTrustTest, AConnectToAListedPortIsDecryptedAndOtherPortsAreTunnelled) {
    // A dev server with TLS on a port other than 443, its certificate
    // trusted as a system root would be (SSL_CERT_FILE of the proxy).
    LocalOrigin devServer(&world_->origin());
    const auto port = std::to_string(devServer.port());
    const auto url = "https://localhost:" + port + "/page";
    ProxyConfiguration configuration;
    configuration.additionalHeaders = {responseHeader("X-Decrypted", "yes")};
    startProxy(configuration);

    // The default list holds only 443: a tunnel, no rule, the origin's own
    // certificate reaches curl.
    auto reply = curl({url}, world_->origin().rootCertificate);
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.count("x-decrypted"), 0u);
    EXPECT_EQ(reply.headers.count("x-orlinth-rule"), 0u);
    EXPECT_NE(reply.diagnostics.find("issuer: CN=Origin Test Root"), std::string::npos) << reply.diagnostics;

    // Listed (alone, then within a range) the next CONNECT is decrypted at
    // once: the header rule applies and the diagnostic header appears.
    for (const std::string& ports :
         std::vector<std::string>{"443, " + port, "443, " + std::to_string(devServer.port() - 1) + "-" +
                                                      std::to_string(devServer.port() + 1)}) {
        SCOPED_TRACE(ports);
        reconfigure([&](ProxyConfiguration& running) { running.interceptPorts = ports; });
        reply = curl({url}, world_->proxyRoot());
        ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers["x-decrypted"], "yes");
        EXPECT_EQ(reply.headers["x-orlinth-rule"], "proxy=active; header=response:X-Decrypted; app=all");
        EXPECT_NE(reply.diagnostics.find("issuer: CN=orlinth Local Root CA"), std::string::npos);
        EXPECT_EQ(nlohmann::json::parse(reply.body)["target"], "/page");
    }

    // Taken off the list again: a tunnel once more.
    reconfigure([&](ProxyConfiguration& running) { running.interceptPorts = "443"; });
    reply = curl({url}, world_->origin().rootCertificate);
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    EXPECT_EQ(reply.headers.count("x-decrypted"), 0u);
}

TEST_F(PortsAndUpstreamTrustTest, AForwardTargetWithAnUnknownCertificateIsTrustedOnlyWhenTheRuleSaysSo) {
    // A local HTTPS server whose certificate no system root vouches for.
    TemporaryDirectory elsewhere;
    const auto selfMade = OriginCertificates::create(elsewhere.path());
    LocalOrigin target(&selfMade);
    const auto targetURL = "https://127.0.0.1:" + std::to_string(target.port());
    ProxyConfiguration configuration;
    configuration.forwardRuleGroups = {forwardTo("api.example.com", targetURL, false)};
    startProxy(configuration);

    auto reply = curl({"https://api.example.com/verified"}, world_->proxyRoot());
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    EXPECT_EQ(reply.status, 502);
    EXPECT_NE(reply.body.find("certificate verify failed"), std::string::npos) << reply.body;
    EXPECT_TRUE(target.requests().empty());

    reconfigure([&](ProxyConfiguration& running) {
        running.forwardRuleGroups = {forwardTo("api.example.com", targetURL, true)};
    });
    reply = curl({"https://api.example.com/insecure"}, world_->proxyRoot());
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["origin"], "https") << "still TLS";
    EXPECT_EQ(reply.headers["x-orlinth-rule"],
              "proxy=active; forward=api.example.com; insecureUpstream; app=all");
    EXPECT_EQ(reply.headers["x-orlinth-forwarding"],
              "forwarded=rule; insecureUpstream=true; matchedRule=api.example.com");
    auto insecure = record("/insecure");
    ASSERT_TRUE(insecure);
    EXPECT_TRUE(insecure->insecureUpstream);
    EXPECT_EQ(insecure->toJSON()["insecureUpstream"], true);

    // The rule made strict again: the connection verified without checks
    // is not reused for it.
    reconfigure([&](ProxyConfiguration& running) {
        running.forwardRuleGroups = {forwardTo("api.example.com", targetURL, false)};
    });
    reply = curl({"https://api.example.com/strict-again"}, world_->proxyRoot());
    EXPECT_EQ(reply.status, 502) << reply.body;
    auto strict = record("/strict-again");
    ASSERT_TRUE(strict);
    EXPECT_FALSE(strict->insecureUpstream);
    EXPECT_FALSE(strict->toJSON().contains("insecureUpstream"));
}

TEST_F(PortsAndUpstreamTrustTest, AnExtraCAFileIsTrustedBesideTheSystemRoots) {
    TemporaryDirectory elsewhere;
    const auto company = OriginCertificates::create(elsewhere.path());
    LocalOrigin internal(&company);
    LocalOrigin ordinary(&world_->origin());
    ProxyConfiguration configuration;
    configuration.forwardRuleGroups = {
        forwardTo("internal.example.com", "https://127.0.0.1:" + std::to_string(internal.port()), false),
        forwardTo("ordinary.example.com", "https://127.0.0.1:" + std::to_string(ordinary.port()), false)};
    startProxy(configuration);

    EXPECT_EQ(curl({"https://internal.example.com/before"}, world_->proxyRoot()).status, 502);

    reconfigure(
        [&](ProxyConfiguration& running) { running.upstreamCAFile = company.rootCertificate.string(); });
    for (const char* url : {"https://internal.example.com/with-ca", "https://ordinary.example.com/with-ca"}) {
        auto reply = curl({url}, world_->proxyRoot());
        ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
        EXPECT_EQ(reply.status, 200) << url << ": " << reply.body;
        EXPECT_EQ(reply.headers["x-orlinth-forwarding"].find("insecureUpstream"), std::string::npos);
    }

    // A file that went away is named in the answer; nothing crashes.
    reconfigure([&](ProxyConfiguration& running) {
        running.upstreamCAFile = (elsewhere.path() / "gone.pem").string();
    });
    auto reply = curl({"https://internal.example.com/gone"}, world_->proxyRoot());
    EXPECT_EQ(reply.status, 502);
    EXPECT_NE(reply.body.find("上游 CA 文件无法使用"), std::string::npos) << reply.body;
}

// Requests chained through a real upstream proxy (tinyproxy on loopback):
// plain HTTP in absolute form with the proxy's credentials, tunnels, decrypted
// HTTPS and WebSocket upgrades over CONNECT, the failures named after the
// proxy, bypassed targets, and automatic configuration scripts.
#include <nlohmann/json.hpp>

#include "InterceptionFixture.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "services/traffic/TrafficLog.hpp"
#include "services/upstream/UpstreamRouter.hpp"
#include "support/ProxyTestSupport.hpp"
#include "support/Tinyproxy.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

UpstreamSettings explicitSetting(const std::string& url, std::optional<std::string_view> bypass) {
    auto settings = UpstreamSettings::fromURL(url, bypass);
    EXPECT_TRUE(settings.ok()) << (settings.ok() ? "" : settings.error());
    return settings.value();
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

class UpstreamChainTest : public InterceptionFixture {
protected:
    // A router over the given inputs (no desktop, no files are read).
    void route(UpstreamInputs inputs, std::chrono::milliseconds pacLimit = std::chrono::milliseconds(1000)) {
        UpstreamRouter::Options options;
        options.pacTimeLimit = pacLimit;
        options.onFailure = [this](const std::string& text) {
            std::lock_guard guard(lock_);
            routerFailures_.push_back(text);
        };
        router_ = std::make_shared<UpstreamRouter>(options, nullptr,
                                                   UpstreamSettingsStore(directory_.path() / "none"));
        router_->refresh(inputs);
        prepare_ = [this](ProxyServer& server) {
            server.setUpstreamRouter(router_);
            traffic_.attach(server);
        };
    }
    void routeExplicitly(const UpstreamSettings& settings) {
        UpstreamInputs inputs;
        inputs.explicitSetting = settings;
        route(inputs);
    }
    // The traffic record's route of the exchange for a URL that contains
    // `urlPart`.
    std::optional<std::string> recordedRoute(const std::string& urlPart) {
        auto record = traffic_.find(urlPart);
        if (!record) return std::nullopt;
        return record->upstreamRoute.value_or("(none)");
    }
    std::vector<std::string> routerFailures() {
        std::lock_guard guard(lock_);
        return routerFailures_;
    }

    TemporaryDirectory directory_;
    std::shared_ptr<UpstreamRouter> router_;
    TrafficRecorder traffic_;
    std::mutex lock_;
    std::vector<std::string> routerFailures_;
};

}  // namespace

TEST_F(UpstreamChainTest, RequestsOfEveryKindGoThroughTheUpstreamProxyWithItsCredentials) {
    LocalOrigin plain;
    LocalOrigin secure(&world_->origin());
    WebSocketEchoServer echo;
    Tinyproxy upstream({secure.port(), echo.port()});
    routeExplicitly(explicitSetting("http://user:s3cret@" + upstream.authority(), ""));
    ProxyConfiguration configuration;
    const auto secureOrigin = "https://127.0.0.1:" + std::to_string(secure.port());
    configuration.forwardRuleGroups = {ForwardRuleGroup::make(
        Uuid::random(), "Test", "",
        std::vector<ForwardRuleEntry>{{Uuid::random(), "api.example.com", secureOrigin, "", ""}}, true)};
    configuration.additionalHeaders = {HTTPHeader::make(Uuid::random(), "X-Chained", "yes", std::nullopt,
                                                        HeaderInjectionStage::request, true, {})};
    startProxy(configuration);

    // Plain HTTP: in absolute form to the proxy, which asks for credentials.
    const auto plainURL = "http://127.0.0.1:" + std::to_string(plain.port()) + "/plain?x=1";
    auto reply = curl({plainURL});
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = bodyJSON(reply);
    EXPECT_EQ(body["target"], "/plain?x=1");
    EXPECT_EQ(originHeader(body, "X-Chained"), "yes");
    EXPECT_TRUE(upstream.logged("GET " + plainURL));

    // A tunnel (a port interception leaves alone): CONNECT through the proxy.
    reply = curl({secureOrigin + "/tunnelled"}, world_->origin().rootCertificate);
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    EXPECT_EQ(bodyJSON(reply)["target"], "/tunnelled");
    EXPECT_TRUE(upstream.logged("CONNECT 127.0.0.1:" + std::to_string(secure.port())));

    // Decrypted HTTPS with a header rule, re-encrypted over a CONNECT tunnel.
    reply = curl({"https://api.example.com/decrypted"}, world_->proxyRoot());
    ASSERT_EQ(reply.exitStatus, 0) << reply.diagnostics;
    body = bodyJSON(reply);
    EXPECT_EQ(body["origin"], "https");
    EXPECT_EQ(body["target"], "/decrypted");
    EXPECT_EQ(originHeader(body, "X-Chained"), "yes");

    // A WebSocket upgrade over a CONNECT tunnel.
    auto talked = talkWebSocket(port_, "ws://127.0.0.1:" + std::to_string(echo.port()) + "/room");
    ASSERT_TRUE(talked.is_object());
    EXPECT_EQ(talked["welcome"], "welcome /room");
    EXPECT_EQ(talked["text"], "hello");
    EXPECT_TRUE(upstream.logged("CONNECT 127.0.0.1:" + std::to_string(echo.port())));

    // The record says which proxy, never the credentials.
    const auto expected = "PROXY " + upstream.authority() + " (explicit)";
    EXPECT_EQ(recordedRoute("/plain"), expected);
    EXPECT_EQ(recordedRoute("/decrypted"), expected);
    for (const auto& record : traffic_.all())
        EXPECT_EQ(record.toJSON().dump().find("s3cret"), std::string::npos);
}

TEST_F(UpstreamChainTest, FailuresAreAnswered502NamingTheUpstreamProxy) {
    LocalOrigin plain;
    LocalOrigin secure(&world_->origin());
    Tinyproxy upstream({secure.port()});
    const ClosedPort refusing;
    const auto closed = refusing.port();
    // `plainStatus`: what a plain request gets (tinyproxy answers a refused
    // password with its own 401 page, which cannot be told from an
    // origin's and is relayed; its 407 is the proxy's and becomes the 502).
    struct Case {
        std::string proxyURL;
        std::string expected;
        unsigned plainStatus;
    };
    const std::vector<Case> cases{
        {"http://user:wrong@" + upstream.authority(), "上游代理 " + upstream.authority() + " 要求身份验证（",
         401},
        {"http://" + upstream.authority(),
         "上游代理 " + upstream.authority() +
             " 要求身份验证（407 Proxy Authentication Required）：未设置用户名和密码。",
         502},
        {"http://127.0.0.1:" + std::to_string(closed),
         "无法连接上游代理 127.0.0.1:" + std::to_string(closed) + "：", 502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxyURL);
        if (server_) server_->stop();
        routeExplicitly(explicitSetting(c.proxyURL, ""));
        startProxy();
        auto reply = curl({"http://127.0.0.1:" + std::to_string(plain.port()) + "/p"});
        EXPECT_EQ(reply.status, c.plainStatus);
        if (c.plainStatus == 502) {
            EXPECT_NE(reply.body.find(c.expected), std::string::npos) << reply.body;
        }
        // A tunnel is refused with the text, reported as a failure.
        reply = curl({"https://127.0.0.1:" + std::to_string(secure.port()) + "/t"},
                     world_->origin().rootCertificate);
        EXPECT_NE(reply.exitStatus, 0);
        EXPECT_NE(reply.diagnostics.find("502"), std::string::npos) << reply.diagnostics;
        bool named = false;
        for (const auto& failure : events_.all<ProxyEvent::Failure>()) {
            named = named || failure.message.find(c.expected) != std::string::npos;
            EXPECT_EQ(failure.message.find("wrong"), std::string::npos);
        }
        EXPECT_TRUE(named);
        events_.clear();
    }
}

TEST_F(UpstreamChainTest, BypassedAndLoopbackTargetsGoDirect) {
    LocalOrigin plain;
    Tinyproxy upstream({});
    for (std::optional<std::string_view> bypass :
         {std::optional<std::string_view>(), std::optional<std::string_view>("10.0.0.0/8, 127.0.0.1")}) {
        if (server_) server_->stop();
        routeExplicitly(explicitSetting("http://user:s3cret@" + upstream.authority(), bypass));
        startProxy();
        auto reply = curl({"http://127.0.0.1:" + std::to_string(plain.port()) + "/direct"});
        EXPECT_EQ(reply.status, 200) << reply.body;
    }
    EXPECT_EQ(recordedRoute("/direct"), "DIRECT (bypass, explicit)");
    EXPECT_EQ(upstream.log().find("/direct"), std::string::npos) << upstream.log();
}

TEST_F(UpstreamChainTest, AnAutomaticConfigurationScriptSendsCorporateURLsThroughTheProxy) {
    LocalOrigin plain;
    Tinyproxy upstream({}, false);
    const ClosedPort refusing;
    const auto closed = refusing.port();
    const std::string script =
        "function FindProxyForURL(url, host) {\n"
        "  if (shExpMatch(url, \"*/corp/*\")) return \"PROXY " +
        upstream.authority() +
        "\";\n"
        "  if (shExpMatch(url, \"*/fallback/*\")) return \"PROXY 127.0.0.1:" +
        std::to_string(closed) +
        "; DIRECT\";\n"
        "  return \"DIRECT\";\n}\n";
    OriginServer scripts([&](const OriginRequest&) {
        return OriginReply::text(script, 200, {{"Content-Type", "application/x-ns-proxy-autoconfig"}});
    });
    UpstreamInputs inputs;
    DesktopProxyReading desktop;
    desktop.service = "GNOME";
    desktop.mode = DesktopProxyReading::Mode::automatic;
    desktop.pacURL = "http://127.0.0.1:" + std::to_string(scripts.port()) + "/proxy.pac";
    inputs.desktops = {desktop};
    route(inputs);
    startProxy();

    const auto base = "http://127.0.0.1:" + std::to_string(plain.port());
    for (const auto* path : {"/corp/report", "/public/page", "/fallback/page"}) {
        auto reply = curl({base + path});
        EXPECT_EQ(reply.status, 200) << path << reply.body;
    }
    EXPECT_TRUE(upstream.logged("GET " + base + "/corp/report"));
    EXPECT_EQ(upstream.log().find("/public/page"), std::string::npos);
    EXPECT_EQ(recordedRoute("/corp/report"), "PROXY " + upstream.authority() + " (pac, GNOME)");
    EXPECT_EQ(recordedRoute("/public/page"), "DIRECT (pac, GNOME)");
    // The first step refuses the connection: the next one (DIRECT) is taken.
    EXPECT_EQ(recordedRoute("/fallback/page"),
              "PROXY 127.0.0.1:" + std::to_string(closed) + "; DIRECT (pac, GNOME)");
}

TEST_F(UpstreamChainTest, AScriptThatNeverEndsIsCutOffAndMeansDirect) {
    LocalOrigin plain;
    OriginServer scripts([](const OriginRequest&) {
        return OriginReply::text("function FindProxyForURL(url, host) { while (true) {} }");
    });
    UpstreamInputs inputs;
    DesktopProxyReading desktop;
    desktop.service = "GNOME";
    desktop.mode = DesktopProxyReading::Mode::automatic;
    desktop.pacURL = "http://127.0.0.1:" + std::to_string(scripts.port()) + "/loop.pac";
    inputs.desktops = {desktop};
    route(inputs, std::chrono::milliseconds(200));
    startProxy();

    auto reply = curl({"http://127.0.0.1:" + std::to_string(plain.port()) + "/after-loop"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto recorded = recordedRoute("/after-loop");
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded->starts_with("DIRECT (pac, GNOME)")) << *recorded;
    EXPECT_EQ(routerFailures().size(), 1u);
}

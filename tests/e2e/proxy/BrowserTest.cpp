#include <gtest/gtest.h>

#include <signal.h>

#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

// The page fetches five endpoints with synchronous requests while it is
// parsed, so the DOM that Chromium dumps after loading holds every result.
const char* const pageHTML = R"HTML(<!doctype html>
<html><head><title>orlinth</title></head><body>
<pre id="results"></pre>
<script>
function call(method, url, headers) {
  const request = new XMLHttpRequest();
  request.open(method, url, false);
  for (const [name, value] of Object.entries(headers || {})) request.setRequestHeader(name, value);
  try {
    request.send();
  } catch (error) {
    return {error: String(error)};
  }
  return {
    status: request.status,
    body: request.responseText,
    responseRule: request.getResponseHeader('X-Response-Rule'),
    diagnostic: request.getResponseHeader('x-orlinth-rule'),
    contentType: request.getResponseHeader('Content-Type'),
  };
}
const results = {
  headers: call('GET', '/headers'),
  forwarded: call('GET', '/forwarded/x?y=1'),
  unescaped: call('GET', '/forwarded/p%7Ca%5Eth?fields=a|b&q={x}^y'),
  cors: call('GET', 'http://api.test/cors-data', {'X-Custom': '1'}),
  mock: call('GET', '/mock/endpoint'),
};
document.getElementById('results').textContent = JSON.stringify(results);
</script>
</body></html>
)HTML";

struct IsolatedHome {
    TemporaryDirectory directory;
    ScopedEnvironment home{"HOME", directory.path().string()};
    ScopedEnvironment config{"XDG_CONFIG_HOME", (directory.path() / "config").string()};
    ScopedEnvironment data{"XDG_DATA_HOME", (directory.path() / "data").string()};
    ScopedEnvironment cache{"XDG_CACHE_HOME", (directory.path() / "cache").string()};
};

std::string htmlUnescaped(std::string text) {
    const std::pair<std::string, std::string> entities[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        for (auto at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + character.size())) {
            text.replace(at, entity.size(), character);
        }
    }
    return text;
}

}  // namespace

TEST(Browser, PageLoadedThroughTheProxySeesEveryRuleKind) {
    IsolatedHome home;
    NoSessionBus noBus;

    OriginServer page([](const OriginRequest& request) {
        if (request.target == "/index.html") {
            auto reply = OriginReply::text(pageHTML);
            reply.pieces.front().replace(reply.pieces.front().find("text/plain"), 10, "text/html");
            return reply;
        }
        if (request.target == "/headers") {
            return OriginReply::text(fieldValue(request.headers, "X-Injected").value_or("missing"));
        }
        return OriginReply::text("not found", 404);
    });
    OriginServer api([](const OriginRequest& request) {
        if (request.method == "OPTIONS") return OriginReply::text("preflight reached the server", 500);
        return OriginReply::text("api:" + request.target);
    });

    // The rules, stored as orlinthctl stores them.
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    auto configuration = repository.loadConfiguration();
    configuration.sourceApps = "";
    configuration.additionalHeaders = {
        HTTPHeader::make(Uuid::random(), "", "", "X-Injected: from-rule", HeaderInjectionStage::request, true,
                         {"/headers", "", ""}),
        HTTPHeader::make(Uuid::random(), "", "", "X-Response-Rule: yes", HeaderInjectionStage::response, true,
                         {})};
    const auto pageTarget = "http://127.0.0.1:" + std::to_string(page.port());
    const auto apiTarget = "http://127.0.0.1:" + std::to_string(api.port());
    configuration.forwardRuleGroups = {ForwardRuleGroup::make(
        Uuid::random(), "browser", "",
        std::vector<ForwardRuleEntry>{{Uuid::random(), "app.test", pageTarget, "", ""},
                                      {Uuid::random(), "app.test/forwarded", apiTarget + "/data", "", ""},
                                      {Uuid::random(), "api.test", apiTarget, "", ""}},
        true)};
    configuration.cors.rules = {CORSRule{Uuid::random(), "api.test", true}};
    configuration.mockRules = {
        MockRule{Uuid::random(), "/mock/endpoint", "GET", "200", "{\"mocked\":true}", true}};
    auto saved = repository.saveConfiguration(configuration, false);
    ASSERT_TRUE(saved) << saved.error().description();

    RunningProgram proxy(ORLINTH_APP_PATH, {"--headless", "--port", "0"});
    auto listening = proxy.readLine();
    ASSERT_TRUE(listening);
    const auto port = JSON::parse(*listening)["port"].get<std::uint16_t>();

    TemporaryDirectory profile;
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    auto chromium =
        runProcess("/usr/bin/chromium",
                   {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + profile.path().string(),
                    "--proxy-server=http://127.0.0.1:" + std::to_string(port),
                    "--proxy-bypass-list=<-loopback>", "--dump-dom", "http://app.test/index.html"},
                   options);
    ASSERT_TRUE(chromium.succeeded()) << chromium.standardError;

    const auto& dom = chromium.standardOutput;
    auto start = dom.find("<pre id=\"results\">");
    ASSERT_NE(start, std::string::npos) << dom;
    start += std::string_view("<pre id=\"results\">").size();
    auto results = JSON::parse(htmlUnescaped(dom.substr(start, dom.find("</pre>", start) - start)));

    // Header rules: one added to the request, one to the response.
    EXPECT_EQ(results["headers"]["status"], 200);
    EXPECT_EQ(results["headers"]["body"], "from-rule");
    EXPECT_EQ(results["headers"]["responseRule"], "yes");
    EXPECT_EQ(results["headers"]["diagnostic"],
              "proxy=active; header=request:X-Injected[url=/headers]; header=response:X-Response-Rule; "
              "forward=app.test; app=all");
    // Forward rule: the longest match sends the request to the other origin.
    EXPECT_EQ(results["forwarded"]["body"], "api:/data/x?y=1");
    // Characters that Chromium leaves unescaped in a query reach the origin
    // byte for byte.
    EXPECT_EQ(results["unescaped"]["body"], "api:/data/p%7Ca%5Eth?fields=a|b&q={x}^y");
    // CORS rule: the proxy answered the preflight; the response carries the
    // CORS headers, so the cross-origin read succeeded.
    EXPECT_EQ(results["cors"]["status"], 200) << results.dump();
    EXPECT_EQ(results["cors"]["body"], "api:/cors-data");
    // Mock rule: answered by the proxy.
    EXPECT_EQ(results["mock"]["body"], "{\"mocked\":true}");
    EXPECT_EQ(results["mock"]["contentType"], "application/json; charset=utf-8");

    for (const auto& request : api.requests()) EXPECT_NE(request.method, "OPTIONS");

    proxy.sendSignal(SIGTERM);
    std::vector<JSON> events;
    while (auto line = proxy.readLine()) events.push_back(JSON::parse(*line));
    EXPECT_EQ(proxy.wait(), 0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (JSON{{"event", "stopped"}}));
    auto requested = [&](const std::string& method, const std::string& path) {
        return std::any_of(events.begin(), events.end(), [&](const JSON& event) {
            return event == JSON{{"event", "request"}, {"method", method}, {"path", path}};
        });
    };
    EXPECT_TRUE(requested("GET", "/index.html"));
    EXPECT_TRUE(requested("OPTIONS", "/cors-data"));
    EXPECT_TRUE(requested("GET", "/mock/endpoint"));
    EXPECT_TRUE(requested("GET", "/data/x?y=1"));
    EXPECT_TRUE(requested("GET", "/data/p%7Ca%5Eth?fields=a|b&q={x}^y"));
}

#include "services/proxy/ForwardRequestContext.hpp"

#include <gtest/gtest.h>

#include "core/model/Text.hpp"

using namespace orlinth;

namespace {

HTTPHeader headerRule(std::string text, HeaderInjectionStage stage = HeaderInjectionStage::request,
                      HeaderMatchRules rules = {}) {
    return HTTPHeader::make(Uuid::random(), "", "", std::move(text), stage, true, std::move(rules));
}

ForwardRuleGroup forwardGroup(std::vector<std::pair<std::string, std::string>> entries) {
    std::vector<ForwardRuleEntry> rules;
    for (auto& [match, target] : entries) rules.push_back({Uuid::random(), match, target, "", ""});
    return ForwardRuleGroup::make(Uuid::random(), "group", "", rules, true);
}

CORSRule corsRule(std::string urlContains) {
    return CORSRule{Uuid::random(), std::move(urlContains), true};
}

MockRule mockRule(std::string urlContains, std::string status = "200", std::string body = "{}") {
    return MockRule{Uuid::random(), std::move(urlContains), "", std::move(status), std::move(body), true};
}

ProxyConfiguration emptyConfiguration() {
    ProxyConfiguration configuration;
    configuration.sourceApps = "";
    return configuration;
}

RequestHead get(std::string target, HeaderList headers = {{"Host", "example.com"}},
                std::string method = "GET") {
    return RequestHead{std::move(method), std::move(target), 11, std::move(headers)};
}

ForwardRequestContext make(const RequestHead& head, const ProxyConfiguration& configuration,
                           std::optional<std::string> app = std::nullopt,
                           std::optional<std::string> diagnostics = std::nullopt,
                           std::optional<std::string> executable = std::nullopt) {
    auto made = ForwardRequestContext::make(head, configuration, false, std::nullopt, std::nullopt, app,
                                            diagnostics, executable);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? made.value() : ForwardRequestContext{};
}

std::string ruleHeader(const ForwardRequestContext& context) {
    return std::string(headers::first(context.proxyDebugHeaders, "x-orlinth-rule").value_or("<none>"));
}

}  // namespace

TEST(ForwardRequestContext, DiagnosticHeadersOfMatchedRules) {
    auto configuration = emptyConfiguration();
    configuration.sourceApps = "Google Chrome\nSafari";
    configuration.additionalHeaders = {
        headerRule("X-Debug: 1", HeaderInjectionStage::request, {"example.com", "", ""})};
    configuration.forwardRuleGroups = {forwardGroup({{"example.com/api", "http://127.0.0.1:3000"}})};

    auto context = make(get("http://example.com/api/users?id=1"), configuration, "Google Chrome");
    EXPECT_EQ(context.proxyDebugHeaders,
              (HeaderList{{"x-orlinth-rule",
                           "proxy=active; header=request:X-Debug[url=example.com]; forward=example.com/api; "
                           "app=Google Chrome; selectedApps=Google Chrome,Safari"},
                          {"X-Orlinth-Forwarding", "forwarded=rule; matchedRule=example.com/api"}}));
    EXPECT_EQ(context.destination, (Destination{"127.0.0.1", 3000}));
    EXPECT_FALSE(context.upstreamUsesTLS);
    EXPECT_EQ(context.forwardHead.target, "/users?id=1");
    EXPECT_EQ(context.forwardHead.headers,
              (HeaderList{{"Host", "127.0.0.1:3000"}, {"X-Debug", "1"}, {"Connection", "keep-alive"}}));
}

TEST(ForwardRequestContext, OutOfScopeGetsNoRules) {
    auto configuration = emptyConfiguration();
    configuration.sourceApps = "Safari";
    configuration.rewriteToLocalhost = true;
    configuration.targetPort = 4000;
    configuration.additionalHeaders = {headerRule("X-Debug: 1"),
                                       headerRule("X-Out: 1", HeaderInjectionStage::response)};
    configuration.forwardRuleGroups = {forwardGroup({{"example.com", "https://elsewhere.test"}})};
    configuration.cors.rules = {corsRule("example.com")};
    configuration.mockRules = {mockRule("example.com")};

    auto context = make(get("/x", {{"Host", "example.com"}, {"Origin", "http://a"}}, "OPTIONS"),
                        configuration, "Google Chrome");
    EXPECT_TRUE(context.proxyDebugHeaders.empty());
    EXPECT_TRUE(context.corsHeaders.empty());
    EXPECT_FALSE(context.shouldHandleCORSPreflight);
    EXPECT_FALSE(context.mockRule);
    EXPECT_TRUE(context.responseHeaders.empty());
    EXPECT_EQ(context.destination, (Destination{"127.0.0.1", 4000}));
    EXPECT_FALSE(context.upstreamUsesTLS);
    EXPECT_FALSE(headers::contains(context.forwardHead.headers, "X-Debug"));
}

TEST(ForwardRequestContext, SourceApplicationEntries) {
    auto configuration = emptyConfiguration();
    EXPECT_EQ(ruleHeader(make(get("/"), configuration)), "proxy=active; matched=none; app=all");

    configuration.sourceApps = "Google Chrome，Safari";
    EXPECT_EQ(ruleHeader(make(get("/"), configuration, std::nullopt, "libproc=miss,pids=3\nlsof=exit1\t")),
              "proxy=active; matched=none; app=unresolved; diagnostic=libproc=miss,pids=3 lsof=exit1; "
              "selectedApps=Google Chrome,Safari");
    EXPECT_EQ(ruleHeader(make(get("/"), configuration, "", "")),
              "proxy=active; matched=none; app=unresolved; selectedApps=Google Chrome,Safari");
    EXPECT_EQ(ruleHeader(make(get("/"), configuration, " Safari\n")),
              "proxy=active; matched=none; app=Safari; selectedApps=Google Chrome,Safari");
    // A resolved name comes with how it was found.
    EXPECT_EQ(ruleHeader(make(get("/"), configuration, "Safari", "libproc=matched,pid=7\n")),
              "proxy=active; matched=none; app=Safari; diagnostic=libproc=matched,pid=7; "
              "selectedApps=Google Chrome,Safari");
}

TEST(ForwardRequestContext, TheExecutableNameCanBringARequestIntoScope) {
    auto configuration = emptyConfiguration();
    configuration.sourceApps = "chromium\nfirefox-esr";
    configuration.additionalHeaders = {headerRule("X-Debug: 1")};
    auto firefox = make(get("/"), configuration, "Firefox", "d", "firefox-esr");
    EXPECT_TRUE(headers::contains(firefox.forwardHead.headers, "X-Debug"));
    EXPECT_EQ(
        ruleHeader(firefox),
        "proxy=active; header=request:X-Debug; app=Firefox; diagnostic=d; selectedApps=chromium,firefox-esr");
    auto curl = make(get("/"), configuration, "curl", "d", "curl");
    EXPECT_FALSE(headers::contains(curl.forwardHead.headers, "X-Debug"));
    EXPECT_TRUE(curl.proxyDebugHeaders.empty());
}

TEST(ForwardRequestContext, DiagnosticValuesAreCutByCharacters) {
    auto configuration = emptyConfiguration();
    configuration.sourceApps = "x";
    std::string longMatch = "example.com/" + std::string(1500, 'a');
    configuration.forwardRuleGroups = {forwardGroup({{longMatch, "http://127.0.0.1:1"}})};
    std::string diagnostics;
    for (int i = 0; i < 1500; ++i) diagnostics += "é";  // two bytes each

    auto context = make(get("http://" + longMatch), configuration, std::nullopt, diagnostics);
    auto rule = ruleHeader(context);
    EXPECT_EQ(text::characterCount(rule), 2048u);
    EXPECT_TRUE(rule.starts_with("proxy=active; forward=example.com/aaa"));
    auto forwarding = std::string(*headers::first(context.proxyDebugHeaders, "X-Orlinth-Forwarding"));
    EXPECT_EQ(forwarding.size(), 1024u);
    EXPECT_EQ(forwarding, ("forwarded=rule; matchedRule=" + longMatch).substr(0, 1024));

    EXPECT_EQ(ForwardRequestContext::prefixCharacters("aé👍🏽b", 3), "aé👍🏽");
    EXPECT_EQ(ForwardRequestContext::prefixCharacters("a\r\nb", 2), "a\r\n");
}

TEST(ForwardRequestContext, RewrittenHeaders) {
    auto configuration = emptyConfiguration();
    configuration.additionalHeaders = {headerRule("Connection: keep-alive\nX-Added: a"),
                                       headerRule("X-Added: b")};
    HeaderList client = {{"Host", "example.com"}, {"Proxy-Connection", "keep-alive"},
                         {"TE", "trailers"},      {"Transfer-Encoding", "chunked"},
                         {"x-custom", "1"},       {"Keep-Alive", "5"},
                         {"Upgrade", "h2c"},      {"Proxy-Authorization", "secret"},
                         {"Trailer", "X"},        {"Connection", "Upgrade, X-Hop"},
                         {"x-hop", "1"},          {"Content-Length", "3"}};
    auto context = make(get("/a%20b?x=1", client, "POST"), configuration);
    EXPECT_EQ(context.forwardHead.target, "/a%20b?x=1");
    EXPECT_EQ(context.forwardHead.method, "POST");
    // Framing and the fields of the client's connection never go on.
    EXPECT_EQ(
        context.forwardHead.headers,
        (HeaderList{
            {"Host", "example.com"}, {"x-custom", "1"}, {"X-Added", "b"}, {"Connection", "keep-alive"}}));

    // A protocol switch keeps its Upgrade field where the client wrote it;
    // no rule changes the Connection field that goes with it.
    configuration.additionalHeaders = {headerRule("Connection: close")};
    client = {{"Host", "example.com"},
              {"Upgrade", "websocket"},
              {"Connection", "keep-alive, Upgrade"},
              {"Sec-WebSocket-Key", "k"}};
    context = make(get("/ws", client), configuration);
    EXPECT_EQ(context.forwardHead.headers, (HeaderList{{"Host", "example.com"},
                                                       {"Upgrade", "websocket"},
                                                       {"Sec-WebSocket-Key", "k"},
                                                       {"Connection", "Upgrade"}}));
    // An Upgrade field that the Connection field does not name is dropped.
    client = {{"Host", "example.com"}, {"Upgrade", "websocket"}};
    context = make(get("/ws", client), configuration);
    EXPECT_EQ(context.forwardHead.headers,
              (HeaderList{{"Host", "example.com"}, {"Connection", "keep-alive"}}));

    // A rule that sets Host suppresses the generated one.
    configuration.additionalHeaders = {headerRule("host: override.test")};
    context = make(get("http://example.com:8080/"), configuration);
    EXPECT_EQ(context.forwardHead.headers,
              (HeaderList{{"host", "override.test"}, {"Connection", "keep-alive"}}));
    EXPECT_EQ(context.destination, (Destination{"example.com", 8080}));
}

TEST(ForwardRequestContext, RequestTargets) {
    auto configuration = emptyConfiguration();
    auto context = make(get("http://example.com/x?y=1", {}), configuration);
    EXPECT_EQ(context.forwardHead.target, "/x?y=1");
    EXPECT_EQ(context.forwardHead.headers.front(), (HTTPHeaderField{"Host", "example.com"}));
    EXPECT_EQ(make(get("http://example.com", {}), configuration).forwardHead.target, "/");
    EXPECT_EQ(make(get("http://example.com/a?", {}), configuration).forwardHead.target, "/a");

    const auto head = get("/p?q", {{"Host", "example.com:81"}});
    EXPECT_EQ(ForwardRequestContext::requestURL(head, Destination{"example.com", 81}, false),
              "http://example.com:81/p?q");
    EXPECT_EQ(ForwardRequestContext::requestURL(head, Destination{"api.test", 443}, true),
              "https://api.test/p?q");
    EXPECT_EQ(ForwardRequestContext::requestURL(get("http://E.com/x"), Destination{"e.com", 80}, false),
              "http://E.com/x");
}

TEST(ForwardRequestContext, TargetsAsBrowsersSendThem) {
    // Scheme and authority must be well-formed; path and query go on byte
    // for byte, whatever characters the client left unescaped.
    struct Case {
        std::string target;
        Destination destination;  // with "Host: example.com"
        std::string url;          // what the rules match against
        std::string forwarded;    // the request target sent upstream
    };
    const std::string chromium = "http://site.test/p%7Ca%5Eth?fields=a|b&q={x}^y";
    const std::vector<Case> cases = {
        {chromium, {"site.test", 80}, chromium, "/p%7Ca%5Eth?fields=a|b&q={x}^y"},
        {"http://site.test/a|b^c`d\\e{f}?\"<x>\"",
         {"site.test", 80},
         "http://site.test/a|b^c`d\\e{f}?\"<x>\"",
         "/a|b^c`d\\e{f}?\"<x>\""},
        {"http://site.test:8080?q=[1]|%zz",
         {"site.test", 8080},
         "http://site.test:8080?q=[1]|%zz",
         "/?q=[1]|%zz"},
        {"http://site.test/x?#frag|", {"site.test", 80}, "http://site.test/x?#frag|", "/x"},
        {"HTTP://user@Site.Test:/a", {"Site.Test", 80}, "HTTP://user@Site.Test:/a", "/a"},
        {"http://[::1]:3000/{a}", {"::1", 3000}, "http://[::1]:3000/{a}", "/{a}"},
        // Not URLs: the destination comes from the Host header and the
        // target is taken as a path.
        {"/p?q={x}|y", {"example.com", 80}, "http://example.com/p?q={x}|y", "/p?q={x}|y"},
        {"//other.test/x", {"example.com", 80}, "http://example.com//other.test/x", "//other.test/x"},
        {"http://bad{host}/x",
         {"example.com", 80},
         "http://example.comhttp://bad{host}/x",
         "http://bad{host}/x"},
    };
    const auto configuration = emptyConfiguration();
    for (const auto& c : cases) {
        const auto head = get(c.target);
        auto context = make(head, configuration);
        EXPECT_EQ(context.destination, c.destination) << c.target;
        EXPECT_EQ(ForwardRequestContext::requestURL(head, context.destination, false), c.url) << c.target;
        EXPECT_EQ(context.forwardHead.target, c.forwarded) << c.target;
    }

    // Through a forward rule the path and query keep every byte too.
    auto forwarding = emptyConfiguration();
    forwarding.forwardRuleGroups = {forwardGroup({{"site.test", "http://127.0.0.1:9000/base"}})};
    auto forwarded = make(get(chromium, {{"Host", "site.test"}}), forwarding);
    EXPECT_EQ(forwarded.destination, (Destination{"127.0.0.1", 9000}));
    EXPECT_EQ(forwarded.forwardHead.target, "/base/p%7Ca%5Eth?fields=a|b&q={x}^y");
    EXPECT_EQ(ruleHeader(forwarded), "proxy=active; forward=site.test; app=all");
}

TEST(ForwardRequestContext, TheAbsoluteFormSchemeDecidesUpstreamTLS) {
    const auto configuration = emptyConfiguration();
    struct Case {
        std::string target;
        Destination destination;
        bool tls;
    };
    const Case cases[] = {
        {"https://example.com/x", {"example.com", 443}, true},
        {"HTTPS://example.com:8443/x", {"example.com", 8443}, true},
        {"http://example.com/x", {"example.com", 80}, false},
    };
    for (const auto& c : cases) {
        auto context = make(get(c.target, {{"Host", "other.test"}}), configuration);
        EXPECT_EQ(context.destination, c.destination) << c.target;
        EXPECT_EQ(context.upstreamUsesTLS, c.tls) << c.target;
        EXPECT_EQ(context.forwardHead.target, "/x") << c.target;
        EXPECT_EQ(context.forwardedURL(),
                  (c.tls ? "https://" : "http://") + c.destination.hostHeaderValue() + "/x");
    }
    for (std::string scheme : {"ftp", "ws", "mailto"}) {
        auto refused = ForwardRequestContext::make(get(scheme + "://example.com/x"), configuration, false,
                                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(refused) << scheme;
        EXPECT_EQ(refused.error(), "不支持的请求协议：" + scheme + "（只支持 http 和 https）");
    }
}

TEST(ForwardRequestContext, CORSAndMock) {
    auto configuration = emptyConfiguration();
    configuration.cors.rules = {corsRule("/api"), corsRule("example.com"), corsRule("nomatch")};
    configuration.mockRules = {mockRule("/elsewhere"), mockRule("/api", "299", "{\"ok\":1}"),
                               mockRule("/api", "500")};
    const HeaderList client = {{"Host", "example.com"}, {"Origin", "http://app.test"}};

    auto preflight = make(get("/api/x", client, "OPTIONS"), configuration);
    EXPECT_TRUE(preflight.shouldHandleCORSPreflight);
    EXPECT_EQ(headers::first(preflight.corsHeaders, "Access-Control-Allow-Origin"), "http://app.test");
    ASSERT_TRUE(preflight.mockRule);
    EXPECT_EQ(preflight.mockRule->statusCodeText, "299");
    EXPECT_EQ(ruleHeader(preflight), "proxy=active; cors=/api; cors=example.com; mock=/api; app=all");

    auto plain = make(get("/api/x", client), configuration);
    EXPECT_FALSE(plain.shouldHandleCORSPreflight);
    EXPECT_FALSE(plain.corsHeaders.empty());

    auto none = make(get("/zzz", {{"Host", "other.test"}}, "OPTIONS"), configuration);
    EXPECT_FALSE(none.shouldHandleCORSPreflight);
    EXPECT_TRUE(none.corsHeaders.empty());
    EXPECT_FALSE(none.mockRule);
}

TEST(ForwardRequestContext, ForwardTargetsDecideUpstreamTLS) {
    auto configuration = emptyConfiguration();
    configuration.forwardRuleGroups = {forwardGroup({{"plain.test/secure", "https://secure.test:8443/base/"},
                                                     {"api.test/down", "http://down.test"},
                                                     {"api.test/socket", "ws://127.0.0.1:5173/ws"},
                                                     {"plain.test/socket", "wss://socket.test"}})};

    // WebSocket targets: "ws" is plain, "wss" is TLS.
    auto socket = ForwardRequestContext::make(get("/socket", {{"Host", "ignored.test"}}), configuration, true,
                                              "api.test", 443, std::nullopt, std::nullopt);
    ASSERT_TRUE(socket);
    EXPECT_FALSE(socket->upstreamUsesTLS);
    EXPECT_EQ(socket->destination, (Destination{"127.0.0.1", 5173}));
    EXPECT_EQ(socket->forwardHead.target, "/ws");
    auto secureSocket = make(get("http://plain.test/socket", {}), configuration);
    EXPECT_TRUE(secureSocket.upstreamUsesTLS);
    EXPECT_EQ(secureSocket.destination, (Destination{"socket.test", 443}));

    auto upgraded = make(get("http://plain.test/secure/a?b=1", {}), configuration);
    EXPECT_TRUE(upgraded.upstreamUsesTLS);
    EXPECT_EQ(upgraded.destination, (Destination{"secure.test", 8443}));
    EXPECT_EQ(upgraded.forwardHead.target, "/base/a?b=1");

    auto decrypted = ForwardRequestContext::make(get("/down/x", {{"Host", "ignored.test"}}), configuration,
                                                 true, "api.test", 443, std::nullopt, std::nullopt);
    ASSERT_TRUE(decrypted);
    EXPECT_FALSE(decrypted->upstreamUsesTLS);
    EXPECT_EQ(decrypted->destination, (Destination{"down.test", 80}));

    auto unmatched = ForwardRequestContext::make(get("/x", {{"Host", "ignored.test"}}), configuration, true,
                                                 "api.test", 8443, std::nullopt, std::nullopt);
    ASSERT_TRUE(unmatched);
    EXPECT_TRUE(unmatched->upstreamUsesTLS);
    EXPECT_EQ(unmatched->destination, (Destination{"api.test", 8443}));
    EXPECT_EQ(unmatched->forwardHead.headers.front(), (HTTPHeaderField{"Host", "api.test:8443"}));
}

TEST(ForwardRequestContext, FailuresAndIgnoredRules) {
    auto configuration = emptyConfiguration();
    configuration.sourceApps = "Safari";
    configuration.forwardRuleGroups = {forwardGroup({{"a", "ftp://x"}})};
    // Forward-rule errors fail even a request that is out of scope.
    auto failed = ForwardRequestContext::make(get("/"), configuration, false, std::nullopt, std::nullopt,
                                              "Google Chrome", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "请求转发规则第 1 行目标地址无效，仅支持 http/https URL。");

    auto missingHost = ForwardRequestContext::make(get("/", {}), emptyConfiguration(), false, std::nullopt,
                                                   std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(missingHost);
    EXPECT_EQ(missingHost.error(), "请求缺少 Host 头。");

    // A header rule whose text does not parse is ignored everywhere.
    configuration = emptyConfiguration();
    configuration.additionalHeaders = {headerRule("no colon here"), headerRule("X-Ok: 1")};
    auto context = make(get("/"), configuration);
    EXPECT_EQ(ruleHeader(context), "proxy=active; header=request:X-Ok; app=all");
    EXPECT_EQ(context.forwardHead.headers,
              (HeaderList{{"Host", "example.com"}, {"X-Ok", "1"}, {"Connection", "keep-alive"}}));
}

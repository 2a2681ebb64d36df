// Where a request goes next: the bypass list, the choice between the
// explicit setting, the environment and the desktops, and the route for one
// target.
#include <gtest/gtest.h>

#include "services/upstream/UpstreamPolicy.hpp"
#include "services/upstream/UpstreamSettings.hpp"

using namespace orlinth;

namespace {

constexpr std::uint16_t ownPort = 9090;

UpstreamProxy proxy(std::string host, std::uint16_t port) {
    return UpstreamProxy{std::move(host), port, std::nullopt, std::nullopt};
}

RouteTarget target(const std::string& scheme, const std::string& host, std::uint16_t port) {
    return RouteTarget{scheme, host, port, scheme + "://" + host + ":" + std::to_string(port) + "/"};
}

DesktopProxyReading manualDesktop(std::string service, std::optional<UpstreamProxy> http,
                                  std::optional<UpstreamProxy> https, BypassList bypass = {}) {
    DesktopProxyReading reading;
    reading.service = std::move(service);
    reading.mode = DesktopProxyReading::Mode::manual;
    reading.httpProxy = std::move(http);
    reading.httpsProxy = std::move(https);
    reading.bypass = std::move(bypass);
    return reading;
}

}  // namespace

TEST(BypassList, MatchesHostsNetworksAndPatterns) {
    struct Case {
        const char* list;
        const char* host;
        std::uint16_t port;
        bool bypassed;
    } cases[] = {
        {"localhost, 127.0.0.0/8, ::1", "localhost", 80, true},
        {"localhost, 127.0.0.0/8, ::1", "LOCALHOST.", 80, true},
        {"localhost, 127.0.0.0/8, ::1", "127.8.9.10", 80, true},
        {"localhost, 127.0.0.0/8, ::1", "::1", 80, true},
        {"localhost, 127.0.0.0/8, ::1", "0:0:0:0:0:0:0:1", 80, true},
        {"localhost, 127.0.0.0/8, ::1", "128.0.0.1", 80, false},
        {"localhost, 127.0.0.0/8, ::1", "example.com", 80, false},
        // Names are never resolved for a network entry.
        {"10.0.0.0/8", "ten.example", 80, false},
        {"10.0.0.0/8", "10.200.1.1", 80, true},
        {"192.168.1.0/24", "192.168.2.1", 80, false},
        {"fd00::/8", "fd12::5", 80, true},
        {"fd00::/8", "fe80::1", 80, false},
        {"*.corp.example", "www.corp.example", 80, true},
        {"*.corp.example", "corp.example", 80, false},
        {".corp.example", "corp.example", 80, true},
        {".corp.example", "a.b.corp.example", 80, true},
        {"corp.example", "a.corp.example", 80, true},
        {"corp.example", "notcorp.example", 80, false},
        {"intra*", "intranet", 80, true},
        {"<local>", "intranet", 80, true},
        {"<local>", "intranet.corp", 80, false},
        {"<local>", "10.0.0.1", 80, false},
        {"*", "anything.example", 443, true},
        {"example.com:8080", "example.com", 8080, true},
        {"example.com:8080", "example.com", 80, false},
        {"[::1]:8080", "::1", 8080, true},
        {"[::1]:8080", "::1", 80, false},
        {"", "localhost", 80, false},
        {"10.0.0.0/abc, 10.0.0.0/99", "10.0.0.1", 80, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BypassList::parse(c.list).matches(c.host, c.port), c.bypassed)
            << "[" << c.list << "] " << c.host << ":" << c.port;
    EXPECT_EQ(BypassList::parse(" a, b;c\n d ").entries(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(UpstreamSettingsURL, ReadsProxyAddressesAndRefusesOthersWithoutRepeatingThem) {
    struct Good {
        const char* url;
        UpstreamProxy proxy;
    } good[] = {
        {"http://proxy.corp:3128", proxy("proxy.corp", 3128)},
        {"HTTP://10.0.0.1:8080/", proxy("10.0.0.1", 8080)},
        {"http://[2001:db8::5]:3128", proxy("2001:db8::5", 3128)},
        {"http://alice:s%40cret:x@proxy.corp:3128",
         UpstreamProxy{"proxy.corp", 3128, "alice", std::string("s@cret:x")}},
        {"http://bob@proxy.corp:3128", UpstreamProxy{"proxy.corp", 3128, "bob", std::nullopt}},
    };
    for (const auto& c : good) {
        auto settings = UpstreamSettings::fromURL(c.url, std::nullopt);
        ASSERT_TRUE(settings.ok()) << c.url << ": " << settings.error();
        EXPECT_EQ(settings->proxy, c.proxy) << c.url;
        EXPECT_EQ(settings->effectiveBypass(), BypassList::defaultList());
        auto stored = UpstreamSettings::fromJSON(settings->toJSON());
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, settings.value());
    }
    const char* bad[] = {"proxy.corp:3128",
                         "https://proxy.corp:3128",
                         "socks5://proxy.corp:1080",
                         "http://proxy.corp",
                         "http://proxy.corp:0",
                         "http://proxy.corp:70000",
                         "http://proxy.corp:80x",
                         "http://:3128",
                         "http://pro xy:3128",
                         "http://proxy.corp:3128/path",
                         "http://proxy.corp:3128?q",
                         "http://[::1:3128",
                         "http://:secret@proxy.corp:3128",
                         "http://user:bad%zzpassword@proxy.corp:3128",
                         ""};
    for (const char* url : bad) {
        auto settings = UpstreamSettings::fromURL(url, std::nullopt);
        ASSERT_FALSE(settings.ok()) << url;
        EXPECT_EQ(settings.error().find("password"), std::string::npos);
        EXPECT_EQ(settings.error().find("secret"), std::string::npos) << settings.error();
    }

    auto withBypass = UpstreamSettings::fromURL("http://u:p@proxy.corp:3128", "a.example, 10.0.0.0/8");
    ASSERT_TRUE(withBypass.ok());
    EXPECT_EQ(withBypass->effectiveBypass().entries(), (std::vector<std::string>{"a.example", "10.0.0.0/8"}));
    EXPECT_EQ(withBypass->maskedURL(), "http://***:***@proxy.corp:3128");
    auto emptyBypass = UpstreamSettings::fromURL("http://proxy.corp:3128", "");
    ASSERT_TRUE(emptyBypass.ok());
    EXPECT_TRUE(emptyBypass->effectiveBypass().empty());
}

TEST(RouteDecision, FollowsBypassExplicitEnvironmentAndDesktopInThatOrder) {
    UpstreamSettings explicitSetting{proxy("explicit.corp", 3128), std::nullopt};
    EnvironmentProxyReading environment{proxy("env.corp", 8080), proxy("envs.corp", 8443),
                                        BypassList::parse("no.example")};
    auto gnome = manualDesktop("GNOME", proxy("gnome.corp", 3128), proxy("gnomes.corp", 3129),
                               BypassList::parse("localhost, 127.0.0.0/8, ::1, *.intra"));
    auto kde = manualDesktop("KDE", proxy("kde.corp", 8080), std::nullopt);

    struct Case {
        const char* name;
        UpstreamInputs inputs;
        RouteTarget target;
        RouteReason reason;
        std::vector<RouteStep> steps;
        const char* source;
    } cases[] = {
        {"nothing configured",
         {std::nullopt, {}, std::nullopt, ownPort},
         target("http", "example.com", 80),
         RouteReason::none,
         {RouteStep{}},
         ""},
        {"explicit, http",
         {explicitSetting, {gnome}, environment, ownPort},
         target("http", "example.com", 80),
         RouteReason::explicitSetting,
         {RouteStep{proxy("explicit.corp", 3128)}},
         "explicit"},
        {"explicit, tunnel",
         {explicitSetting, {}, std::nullopt, ownPort},
         target("https", "example.com", 443),
         RouteReason::explicitSetting,
         {RouteStep{proxy("explicit.corp", 3128)}},
         "explicit"},
        {"explicit default bypass",
         {explicitSetting, {}, std::nullopt, ownPort},
         target("http", "127.0.0.1", 3000),
         RouteReason::bypass,
         {RouteStep{}},
         "explicit"},
        {"explicit empty bypass routes everything",
         {UpstreamSettings{proxy("explicit.corp", 3128), BypassList{}}, {}, std::nullopt, ownPort},
         target("http", "localhost", 3000),
         RouteReason::explicitSetting,
         {RouteStep{proxy("explicit.corp", 3128)}},
         "explicit"},
        {"environment before the desktop",
         {std::nullopt, {gnome}, environment, ownPort},
         target("https", "example.com", 443),
         RouteReason::environment,
         {RouteStep{proxy("envs.corp", 8443)}},
         "environment"},
        {"no_proxy",
         {std::nullopt, {gnome}, environment, ownPort},
         target("http", "www.no.example", 80),
         RouteReason::bypass,
         {RouteStep{}},
         "environment"},
        {"desktop http",
         {std::nullopt, {gnome, kde}, std::nullopt, ownPort},
         target("http", "example.com", 80),
         RouteReason::desktop,
         {RouteStep{proxy("gnome.corp", 3128)}},
         "GNOME"},
        {"desktop https",
         {std::nullopt, {gnome}, std::nullopt, ownPort},
         target("https", "example.com", 443),
         RouteReason::desktop,
         {RouteStep{proxy("gnomes.corp", 3129)}},
         "GNOME"},
        {"desktop ignore-hosts",
         {std::nullopt, {gnome}, std::nullopt, ownPort},
         target("https", "wiki.intra", 443),
         RouteReason::bypass,
         {RouteStep{}},
         "GNOME"},
        {"proxy for the other scheme only",
         {std::nullopt, {kde}, std::nullopt, ownPort},
         target("https", "example.com", 443),
         RouteReason::none,
         {RouteStep{}},
         "KDE"},
        {"first desktop without proxy gives way",
         {std::nullopt, {manualDesktop("GNOME", std::nullopt, std::nullopt), kde}, std::nullopt, ownPort},
         target("http", "example.com", 80),
         RouteReason::desktop,
         {RouteStep{proxy("kde.corp", 8080)}},
         "KDE"},
        // Orlinth's own address, in any spelling, is never an upstream.
        {"explicit pointing at Orlinth gives way",
         {UpstreamSettings{proxy("127.0.0.1", ownPort), std::nullopt}, {gnome}, std::nullopt, ownPort},
         target("http", "example.com", 80),
         RouteReason::desktop,
         {RouteStep{proxy("gnome.corp", 3128)}},
         "GNOME"},
        {"desktop pointing at Orlinth",
         {std::nullopt,
          {manualDesktop("GNOME", proxy("localhost", ownPort), proxy("127.1", ownPort))},
          std::nullopt,
          ownPort},
         target("http", "example.com", 80),
         RouteReason::none,
         {RouteStep{}},
         ""},
        {"environment pointing at Orlinth",
         {std::nullopt, {}, EnvironmentProxyReading{proxy("::1", ownPort), std::nullopt, {}}, ownPort},
         target("http", "example.com", 80),
         RouteReason::none,
         {RouteStep{}},
         ""},
        {"another port on loopback is another proxy",
         {UpstreamSettings{proxy("127.0.0.1", 3128), BypassList{}}, {}, std::nullopt, ownPort},
         target("http", "example.com", 80),
         RouteReason::explicitSetting,
         {RouteStep{proxy("127.0.0.1", 3128)}},
         "explicit"},
    };
    for (const auto& c : cases) {
        auto policy = choosePolicy(c.inputs);
        auto route = decideRoute(c.target, policy, ownPort);
        EXPECT_EQ(route.reason, c.reason) << c.name;
        EXPECT_EQ(route.steps, c.steps) << c.name;
        EXPECT_EQ(route.source, c.source) << c.name;
    }
}

TEST(RouteDecision, ScriptAnswersAreUsedWithoutOrlinthItself) {
    DesktopProxyReading automatic;
    automatic.service = "GNOME";
    automatic.mode = DesktopProxyReading::Mode::automatic;
    automatic.pacURL = "http://user:token@wpad.corp/proxy.pac?key=secret";
    automatic.bypass = BypassList::parse("localhost");
    auto policy = choosePolicy(UpstreamInputs{std::nullopt, {automatic}, std::nullopt, ownPort});
    ASSERT_EQ(policy.kind, UpstreamPolicy::Kind::desktopAutomatic);
    EXPECT_EQ(policy.summary(), "wpad.corp:80");

    std::vector<RouteTarget> asked;
    PacLookup pac = [&](const RouteTarget& target) {
        asked.push_back(target);
        return PacAnswer::parse("PROXY 127.0.0.1:9090; PROXY a.corp:3128; DIRECT; DIRECT; PROXY b.corp:1");
    };
    auto route = decideRoute(target("https", "example.com", 443), policy, ownPort, pac);
    EXPECT_EQ(route.reason, RouteReason::pac);
    EXPECT_EQ(route.steps, (std::vector<RouteStep>{RouteStep{proxy("a.corp", 3128)}, RouteStep{},
                                                   RouteStep{proxy("b.corp", 1)}}));
    EXPECT_EQ(route.describe(), "PROXY a.corp:3128; DIRECT; PROXY b.corp:1 (pac, GNOME)");
    ASSERT_EQ(route.notes.size(), 1u);
    EXPECT_NE(route.notes[0].find("127.0.0.1:9090"), std::string::npos);

    // The bypass list comes first: the script is not asked.
    asked.clear();
    EXPECT_EQ(decideRoute(target("http", "localhost", 80), policy, ownPort, pac).reason, RouteReason::bypass);
    EXPECT_TRUE(asked.empty());

    // A failed script means DIRECT.
    auto failed = decideRoute(target("http", "example.com", 80), policy, ownPort, [](const RouteTarget&) {
        return PacAnswer{{RouteStep{}}, {"script failed"}, true};
    });
    EXPECT_TRUE(failed.isDirect());
    EXPECT_EQ(failed.reason, RouteReason::pac);
}

TEST(RouteDecision, CredentialsOnlyInTheAuthorizationField) {
    UpstreamProxy withCredentials{"proxy.corp", 3128, "Aladdin", std::string("open sesame")};
    EXPECT_EQ(withCredentials.proxyAuthorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    UpstreamProxy userOnly{"proxy.corp", 3128, "a", std::nullopt};
    EXPECT_EQ(userOnly.proxyAuthorization(), "Basic YTo=");
    EXPECT_FALSE(proxy("proxy.corp", 3128).proxyAuthorization());
    UpstreamRoute route;
    route.steps = {RouteStep{withCredentials}};
    route.reason = RouteReason::explicitSetting;
    route.source = "explicit";
    EXPECT_EQ(route.describe(), "PROXY proxy.corp:3128 (explicit)");
    EXPECT_EQ(proxy("2001:db8::1", 3128).authority(), "[2001:db8::1]:3128");
}

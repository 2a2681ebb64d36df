// The upstream setting as read from the real places: GNOME through the real
// gsettings (keyfile backend in a temporary settings home), KDE's kioslaverc,
// the environment, the explicit setting's file, and automatic configuration
// scripts served on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "core/configuration/OrlinthDefaults.hpp"
#include "core/platform/PreferenceFileWatcher.hpp"
#include "services/system/SystemProxyController.hpp"
#include "services/upstream/DesktopUpstreamSources.hpp"
#include "services/upstream/PacFetcher.hpp"
#include "services/upstream/UpstreamRouter.hpp"
#include "services/upstream/UpstreamSettingsFollower.hpp"
#include "support/DesktopSettings.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t ownPort = 9090;

UpstreamProxy proxy(std::string host, std::uint16_t port) {
    return UpstreamProxy{std::move(host), port, std::nullopt, std::nullopt};
}

RouteTarget target(const std::string& scheme, const std::string& host, std::uint16_t port,
                   const std::string& path = "/") {
    return RouteTarget{scheme, host, port, scheme + "://" + host + ":" + std::to_string(port) + path};
}

void setGNOME(const std::vector<std::vector<std::string>>& settings) {
    for (const auto& setting : settings) {
        std::vector<std::string> arguments{"set"};
        arguments.insert(arguments.end(), setting.begin(), setting.end());
        gsettings(arguments);
    }
}

UpstreamRoute routeNow(const RouteTarget& target, bool consultEnvironment = false) {
    auto inputs = DesktopUpstreamSources::gather(UpstreamSettingsStore(), *OrlinthDefaults::appDefaults(),
                                                 ownPort, consultEnvironment);
    return decideRoute(target, choosePolicy(inputs), ownPort);
}

// Failure events, as a running proxy would print them.
struct Failures {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::function<void(const std::string&)> recorder() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            texts.push_back(text);
        };
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

class UpstreamSources : public ::testing::Test {
protected:
    DesktopSettingsHome desktop;
    ScopedEnvironment noHTTP{"http_proxy", std::nullopt}, noHTTPUpper{"HTTP_PROXY", std::nullopt},
        noHTTPS{"https_proxy", std::nullopt}, noHTTPSUpper{"HTTPS_PROXY", std::nullopt},
        noExceptions{"no_proxy", std::nullopt}, noExceptionsUpper{"NO_PROXY", std::nullopt};
};

}  // namespace

TEST_F(UpstreamSources, GNOMEManualProxiesWithIgnoreHosts) {
    EXPECT_TRUE(routeNow(target("http", "example.com", 80)).isDirect());
    setGNOME({{"org.gnome.system.proxy", "mode", "'manual'"},
              {"org.gnome.system.proxy", "use-same-proxy", "false"},
              {"org.gnome.system.proxy.http", "host", "'proxy.corp.example'"},
              {"org.gnome.system.proxy.http", "port", "3128"},
              {"org.gnome.system.proxy.https", "host", "'secure.corp.example'"},
              {"org.gnome.system.proxy.https", "port", "3129"},
              {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.intra.example', '10.0.0.0/8']"}});

    auto http = routeNow(target("http", "example.com", 80));
    EXPECT_EQ(http.reason, RouteReason::desktop);
    EXPECT_EQ(http.source, "GNOME");
    EXPECT_EQ(http.steps, (std::vector<RouteStep>{RouteStep{proxy("proxy.corp.example", 3128)}}));
    auto tunnel = routeNow(target("https", "example.com", 443));
    EXPECT_EQ(tunnel.steps, (std::vector<RouteStep>{RouteStep{proxy("secure.corp.example", 3129)}}));
    for (const auto& bypassed : {target("http", "wiki.intra.example", 80), target("https", "10.2.3.4", 443),
                                 target("http", "localhost", 8000)}) {
        auto route = routeNow(bypassed);
        EXPECT_EQ(route.reason, RouteReason::bypass) << bypassed.host;
        EXPECT_TRUE(route.isDirect());
    }

    // The desktop's password-protected proxy: the credentials reach the route.
    setGNOME({{"org.gnome.system.proxy.http", "use-authentication", "true"},
              {"org.gnome.system.proxy.http", "authentication-user", "'alice'"},
              {"org.gnome.system.proxy.http", "authentication-password", "'s3cret'"}});
    auto authenticated = routeNow(target("http", "example.com", 80));
    ASSERT_NE(authenticated.firstProxy(), nullptr);
    EXPECT_EQ(authenticated.firstProxy()->username, "alice");
    EXPECT_EQ(authenticated.firstProxy()->password, "s3cret");
    EXPECT_EQ(authenticated.describe().find("s3cret"), std::string::npos);
}

TEST_F(UpstreamSources, TheDesktopsProxyAsItWasBeforeOrlinthReplacedIt) {
    setGNOME({{"org.gnome.system.proxy", "mode", "'manual'"},
              {"org.gnome.system.proxy.http", "host", "'proxy.corp.example'"},
              {"org.gnome.system.proxy.http", "port", "3128"},
              {"org.gnome.system.proxy", "ignore-hosts", "['*.intra.example']"}});
    SystemProxyController controller(OrlinthDefaults::appDefaults(),
                                     {std::make_shared<GNOMEProxyService>(gsettingsProgram())});
    ASSERT_TRUE(controller.apply(ownPort).ok());
    // The desktop now points at Orlinth ...
    ASSERT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'");
    // ... and Orlinth goes on through the proxy the user had.
    auto route = routeNow(target("http", "example.com", 80));
    EXPECT_EQ(route.reason, RouteReason::desktop);
    EXPECT_EQ(route.steps, (std::vector<RouteStep>{RouteStep{proxy("proxy.corp.example", 3128)}}));
    EXPECT_EQ(routeNow(target("https", "a.intra.example", 443)).reason, RouteReason::bypass);

    // Had there been no proxy before, the desktop's setting (now Orlinth)
    // is not followed: no loop.
    ASSERT_TRUE(controller.restore().ok());
    setGNOME({{"org.gnome.system.proxy", "mode", "'none'"}});
    ASSERT_TRUE(controller.apply(ownPort).ok());
    auto direct = routeNow(target("http", "example.com", 80));
    EXPECT_TRUE(direct.isDirect());
    ASSERT_TRUE(controller.restore().ok());

    // Without a record a desktop pointing at Orlinth's port (a crashed run)
    // is ignored too, with a note.
    setGNOME({{"org.gnome.system.proxy", "mode", "'manual'"},
              {"org.gnome.system.proxy.http", "host", "'localhost'"},
              {"org.gnome.system.proxy.http", "port", std::to_string(ownPort)},
              {"org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
              {"org.gnome.system.proxy.https", "port", std::to_string(ownPort)}});
    auto stale = routeNow(target("http", "example.com", 80));
    EXPECT_TRUE(stale.isDirect());
    EXPECT_FALSE(stale.notes.empty());
}

TEST_F(UpstreamSources, KDEProxiesAndTheEnvironment) {
    writeFile(desktop.kioslaverc(),
              "[Proxy Settings]\nProxyType=1\nhttpProxy=http://kde-proxy.example 8080\n"
              "httpsProxy=http://kde-proxy.example:8443\nNoProxyFor=localhost,.intra.example\n");
    auto http = routeNow(target("http", "example.com", 80));
    EXPECT_EQ(http.source, "KDE");
    EXPECT_EQ(http.steps, (std::vector<RouteStep>{RouteStep{proxy("kde-proxy.example", 8080)}}));
    EXPECT_EQ(routeNow(target("https", "example.com", 443)).steps,
              (std::vector<RouteStep>{RouteStep{proxy("kde-proxy.example", 8443)}}));
    EXPECT_EQ(routeNow(target("http", "b.intra.example", 80)).reason, RouteReason::bypass);

    // A headless run that leaves the desktop alone takes the environment's
    // proxies first (lower case before upper case); the desktop app does not.
    ScopedEnvironment httpProxy{"http_proxy", "http://bob:pw@env-proxy.example:3128/"};
    ScopedEnvironment httpsProxy{"HTTPS_PROXY", "env-secure.example"};
    ScopedEnvironment noProxy{"NO_PROXY", "skip.example"};
    auto environment = routeNow(target("http", "example.com", 80), /*consultEnvironment=*/true);
    EXPECT_EQ(environment.reason, RouteReason::environment);
    EXPECT_EQ(environment.steps,
              (std::vector<RouteStep>{RouteStep{UpstreamProxy{"env-proxy.example", 3128, "bob", "pw"}}}));
    EXPECT_EQ(routeNow(target("https", "example.com", 443), true).steps,
              (std::vector<RouteStep>{RouteStep{proxy("env-secure.example", 1080)}}));
    EXPECT_EQ(routeNow(target("https", "x.skip.example", 443), true).reason, RouteReason::bypass);
    EXPECT_EQ(routeNow(target("http", "example.com", 80), false).source, "KDE");

    // The environment pointing at Orlinth: the desktop's proxy instead.
    ScopedEnvironment ownHTTP{"http_proxy", "http://127.0.0.1:" + std::to_string(ownPort)};
    ScopedEnvironment noSecure{"HTTPS_PROXY", std::nullopt};
    EXPECT_EQ(routeNow(target("http", "example.com", 80), true).source, "KDE");
}

TEST_F(UpstreamSources, ExplicitSettingFileIsPrivateAtomicAndObservable) {
    UpstreamSettingsStore store;
    ASSERT_EQ(store.file(), desktop.configHome() / "com.tamblewick.orlinth" / "upstream.json");
    EXPECT_FALSE(store.load().value().has_value());

    std::atomic<int> changes{0};
    auto watcher = PreferenceFileWatcher::start(store.file(), [&] { ++changes; });
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    UpstreamSettingsChanges observed(store);
    EXPECT_FALSE(observed.changed());

    auto settings = UpstreamSettings::fromURL("http://alice:s3cret@proxy.corp.example:3128", "a.example");
    ASSERT_TRUE(settings.ok());
    ASSERT_TRUE(store.save(settings.value()).ok());
    struct stat status {};
    ASSERT_EQ(::stat(store.file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store.file().parent_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0077, 0u);
    EXPECT_EQ(store.load().value(), settings.value());
    EXPECT_TRUE(observed.changed());
    EXPECT_FALSE(observed.changed());
    EXPECT_TRUE(waitUntil([&] { return changes > 0; }));
    // Nothing but the file is left in the folder (no temporary file).
    for (const auto& entry : fs::directory_iterator(store.file().parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".upstream"), std::string::npos) << entry.path();

    // The explicit setting comes before the desktop's.
    setGNOME({{"org.gnome.system.proxy", "mode", "'manual'"},
              {"org.gnome.system.proxy.http", "host", "'proxy.gnome.example'"},
              {"org.gnome.system.proxy.http", "port", "3128"}});
    auto route = routeNow(target("http", "example.com", 80));
    EXPECT_EQ(route.reason, RouteReason::explicitSetting);
    EXPECT_EQ(route.steps.front().proxy->host, "proxy.corp.example");

    // A damaged file is an error, not a silent "no setting".
    writeFile(store.file(), "{not json");
    EXPECT_FALSE(store.load().ok());
    std::string loadError;
    auto inputs =
        DesktopUpstreamSources::gather(store, *OrlinthDefaults::appDefaults(), ownPort, false, &loadError);
    EXPECT_FALSE(loadError.empty());
    EXPECT_EQ(choosePolicy(inputs).source, "GNOME");

    int before = changes;
    EXPECT_TRUE(store.clear().value());
    EXPECT_FALSE(store.clear().value());
    EXPECT_TRUE(observed.changed());
    EXPECT_TRUE(waitUntil([&] { return changes > before; }));
}

TEST_F(UpstreamSources, AutomaticConfigurationScriptFromTheDesktop) {
    std::mutex scriptMutex;
    std::string script = R"(
        function FindProxyForURL(url, host) {
            if (dnsDomainIs(host, '.intra.example')) return 'DIRECT';
            if (url.substring(0, 6) === 'https:') return 'PROXY secure.corp.example:3129';
            return 'SOCKS5 socks.corp.example:1080; PROXY a.corp.example:3128; PROXY b.corp.example:8080; DIRECT';
        })";
    std::atomic<int> fetches{0};
    OriginServer server([&](const OriginRequest& request) {
        ++fetches;
        if (request.target != "/proxy.pac") return OriginReply::text("not here", 404);
        std::lock_guard lock(scriptMutex);
        return OriginReply::text(script, 200, {{"Content-Type", "application/x-ns-proxy-autoconfig"}});
    });
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/proxy.pac";
    setGNOME({{"org.gnome.system.proxy", "mode", "'auto'"},
              {"org.gnome.system.proxy", "autoconfig-url", "'" + url + "'"},
              {"org.gnome.system.proxy", "ignore-hosts", "['localhost']"}});

    Failures failures;
    UpstreamRouter::Options options;
    options.listenPort = ownPort;
    options.pacTimeLimit = std::chrono::milliseconds(300);
    options.onFailure = failures.recorder();
    UpstreamRouter router(options, OrlinthDefaults::appDefaults(), UpstreamSettingsStore());
    router.refresh();
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(router.policy().kind, UpstreamPolicy::Kind::desktopAutomatic);

    auto http = router.route(target("http", "example.com", 80, "/page?x=1"));
    EXPECT_EQ(http.reason, RouteReason::pac);
    EXPECT_EQ(http.steps, (std::vector<RouteStep>{RouteStep{proxy("a.corp.example", 3128)},
                                                  RouteStep{proxy("b.corp.example", 8080)}, RouteStep{}}));
    EXPECT_EQ(http.notes.size(), 1u);  // the SOCKS entry
    EXPECT_EQ(router.route(target("https", "example.com", 443)).steps,
              (std::vector<RouteStep>{RouteStep{proxy("secure.corp.example", 3129)}}));
    EXPECT_TRUE(router.route(target("http", "www.intra.example", 80)).isDirect());
    EXPECT_EQ(router.route(target("http", "localhost", 80)).reason, RouteReason::bypass);

    // A refresh with the same address does not fetch again; a changed
    // desktop setting (refetch) does, and a script that loops means DIRECT
    // with one failure event.
    router.refresh();
    EXPECT_EQ(fetches, 1);
    {
        std::lock_guard lock(scriptMutex);
        script = "function FindProxyForURL(url, host) { while (true) {} }";
    }
    router.refresh(/*refetchScript=*/true);
    EXPECT_EQ(fetches, 2);
    auto first = router.route(target("http", "one.example", 80));
    auto second = router.route(target("http", "two.example", 80));
    EXPECT_TRUE(first.isDirect());
    EXPECT_TRUE(second.isDirect());
    ASSERT_EQ(failures.all().size(), 1u);
    EXPECT_NE(failures.all()[0].find("超时"), std::string::npos) << failures.all()[0];

    // A script that cannot be fetched: DIRECT, one failure event.
    setGNOME({{"org.gnome.system.proxy", "autoconfig-url",
               "'http://127.0.0.1:" + std::to_string(server.port()) + "/missing.pac'"}});
    router.refresh();
    EXPECT_EQ(failures.all().size(), 2u);
    EXPECT_TRUE(router.route(target("http", "example.com", 80)).isDirect());
    EXPECT_TRUE(router.route(target("http", "example.org", 80)).isDirect());
    ASSERT_EQ(failures.all().size(), 2u);
    EXPECT_NE(failures.all()[1].find("404"), std::string::npos) << failures.all()[1];
}

TEST_F(UpstreamSources, ScriptsFetchedOverHTTPSAndFromFiles) {
    const auto& certificates = TestCertificates::shared();
    ScopedEnvironment trust{"SSL_CERT_FILE", certificates.caCertificate.string()};
    const std::string script = "function FindProxyForURL(u, h) { return 'PROXY p.example:1'; }";
    OriginServer secure(
        [&](const OriginRequest& request) {
            if (request.target == "/old.pac") return OriginReply::text("", 302, {{"Location", "/proxy.pac"}});
            return OriginReply::text(script);
        },
        OriginServer::TLSFiles{certificates.serverCertificate, certificates.serverKey});
    auto fetched = PacFetcher::fetch("https://localhost:" + std::to_string(secure.port()) + "/old.pac");
    ASSERT_TRUE(fetched.ok()) << fetched.error().description;
    EXPECT_EQ(fetched.value(), script);

    // A certificate for another name is refused.
    OriginServer wrongName(
        [&](const OriginRequest&) { return OriginReply::text(script); },
        OriginServer::TLSFiles{certificates.wrongNameCertificate, certificates.wrongNameKey});
    EXPECT_FALSE(
        PacFetcher::fetch("https://localhost:" + std::to_string(wrongName.port()) + "/proxy.pac").ok());

    TemporaryDirectory folder;
    writeFile(folder.path() / "my proxy.pac", script);
    auto fromFile = PacFetcher::fetch("file://" + (folder.path() / "my%20proxy.pac").string());
    ASSERT_TRUE(fromFile.ok()) << fromFile.error().description;
    EXPECT_EQ(fromFile.value(), script);
    EXPECT_FALSE(PacFetcher::fetch("file://" + (folder.path() / "missing.pac").string()).ok());
    EXPECT_FALSE(PacFetcher::fetch("ftp://127.0.0.1/proxy.pac").ok());
}

TEST_F(UpstreamSources, ARunningRouterFollowsTheDesktopsChanges) {
    // GNOME (keyfile backend, the real gsettings) and KDE's file, changed
    // while a router with its follower runs.
    std::atomic<int> fetches{0};
    OriginServer server([&](const OriginRequest&) {
        ++fetches;
        return OriginReply::text("function FindProxyForURL(u, h) { return 'PROXY pac.corp.example:8080'; }");
    });
    setGNOME({{"org.gnome.system.proxy", "mode", "'none'"}});
    UpstreamRouter::Options options;
    options.listenPort = ownPort;
    auto router =
        std::make_shared<UpstreamRouter>(options, OrlinthDefaults::appDefaults(), UpstreamSettingsStore());
    router->refresh();
    auto following = UpstreamSettingsFollower::start(router);
    ASSERT_TRUE(following) << following.error();
    EXPECT_TRUE(router->route(target("http", "example.com", 80)).isDirect());

    setGNOME({{"org.gnome.system.proxy.http", "host", "'proxy.corp.example'"},
              {"org.gnome.system.proxy.http", "port", "3128"},
              {"org.gnome.system.proxy", "mode", "'manual'"}});
    auto goesThrough = [&](const std::string& host) {
        auto route = router->route(target("http", "example.com", 80));
        return route.firstProxy() && route.firstProxy()->host == host;
    };
    EXPECT_TRUE(waitUntil([&] { return goesThrough("proxy.corp.example"); }));

    // A script address: fetched when the setting changes to it, and again
    // when the desktop's setting changes once more.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/corp.pac";
    setGNOME({{"org.gnome.system.proxy", "autoconfig-url", "'" + url + "'"},
              {"org.gnome.system.proxy", "mode", "'auto'"}});
    EXPECT_TRUE(waitUntil([&] { return goesThrough("pac.corp.example"); }));
    const int fetched = fetches;
    EXPECT_GE(fetched, 1);
    setGNOME({{"org.gnome.system.proxy", "ignore-hosts", "['*.intra.example']"}});
    EXPECT_TRUE(waitUntil([&] { return fetches > fetched; }));

    // Back to none: direct again.
    setGNOME({{"org.gnome.system.proxy", "mode", "'none'"}});
    EXPECT_TRUE(waitUntil([&] { return router->route(target("http", "example.com", 80)).isDirect(); }));
}

// `orlinthctl cert install` and `cert uninstall` decide whether headless
// Chromium, proxied through a running `orlinth --headless` with interception,
// trusts an intercepted HTTPS page; the running proxy follows the root
// without a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/platform/ChildProcess.hpp"
#include "e2e/tls/ChromiumThroughProxy.hpp"
#include "integration/tls/LocalOrigin.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

nlohmann::json orlinthctl(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.timeout = std::chrono::minutes(2);
    auto result = runProcess(ORLINTH_CLI_PATH, arguments, options);
    EXPECT_EQ(result.exitStatus, 0) << arguments[0] << " " << arguments[1] << ": " << result.standardError;
    auto json = nlohmann::json::parse(result.standardOutput, nullptr, false);
    EXPECT_TRUE(json.is_object()) << result.standardOutput;
    return json.is_object() ? json : nlohmann::json::object();
}

// Whether every Firefox profile of the status trusts the root.
bool firefoxTrusts(const nlohmann::json& status) {
    bool any = false;
    for (const auto& store : status["trustStores"]) {
        if (store["store"] != "firefox") continue;
        any = true;
        if (!store["trusted"].get<bool>()) return false;
    }
    return any;
}

}  // namespace

TEST(CertificateCommands, InstallAndUninstallDecideWhetherChromiumTrustsTheInterceptedPage) {
    if (!fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    if (!fs::exists("/usr/bin/certutil")) GTEST_SKIP() << "certutil is not installed (libnss3-tools)";
    TemporaryDirectory temporary;
    auto home = temporary.path() / "home";
    fs::create_directories(home);
    ScopedEnvironment homeVariable("HOME", home.string());
    ScopedEnvironment configVariable("XDG_CONFIG_HOME", (home / ".config").string());
    ScopedEnvironment dataVariable("XDG_DATA_HOME", (home / ".local" / "share").string());
    // No session bus: the proxy notices the root through its folder alone.
    ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS",
                            "unix:path=" + (temporary.path() / "no-bus").string());
    // No administrator step may run: a stand-in that refuses.
    ScopedEnvironment noPkexec("ORLINTH_PKEXEC", "/bin/false");

    auto origin = OriginCertificates::create(temporary.path());
    ScopedEnvironment trustedRoots("SSL_CERT_FILE", origin.rootCertificate.string());
    LocalOrigin server(&origin);
    server.addPage("/page", "text/html; charset=utf-8",
                   "<!DOCTYPE html><html><body><p id=\"greeting\">served by the origin</p>"
                   "<p id=\"cookie\"><script>document.write('cookie=' + document.cookie)</script></p>"
                   "</body></html>");
    auto originURL = "https://127.0.0.1:" + std::to_string(server.port());

    // The rules, from the command line: the page's host goes to the origin,
    // everything else the browser asks for too (so nothing leaves the
    // machine), and a response-stage header rule sets a cookie the page reads.
    auto group = orlinthctl({"forward", "add", "--name", "Browser", "--match", "app.orlinth.test", "--target",
                             originURL})["data"]["id"]
                     .get<std::string>();
    orlinthctl({"forward", "add-rule", "--group-id", group, "--match", "://", "--target",
                originURL + "/background"});
    orlinthctl(
        {"header", "add", "--name", "Set-Cookie", "--value", "orlinth=intercepted", "--stage", "response"});

    auto profile = home / ".mozilla" / "firefox" / "e2e.default-release";
    fs::create_directories(profile);
    ASSERT_TRUE(runProcess("/usr/bin/certutil", {"-N", "--empty-password", "-d", "sql:" + profile.string()})
                    .succeeded());

    HeadlessProxy proxy;
    auto listening = proxy.nextEvent();
    ASSERT_TRUE(listening.is_object()) << listening;
    ASSERT_EQ(listening["event"], "listening") << listening;
    auto port = listening["port"].get<int>();

    int loads = 0;
    auto load = [&] {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(120);
        auto arguments = headlessChromiumArguments(temporary.path() / ("chromium-" + std::to_string(++loads)),
                                                   port, "https://app.orlinth.test/page");
        auto result = runProcess("/usr/bin/chromium", arguments, options);
        EXPECT_FALSE(result.timedOut);
        return result;
    };
    auto expectLoaded = [](const ProcessResult& page) {
        EXPECT_EQ(page.standardError.find("ERR_CERT"), std::string::npos) << page.standardError;
        EXPECT_NE(page.standardOutput.find("served by the origin"), std::string::npos)
            << page.standardOutput << page.standardError;
        EXPECT_NE(page.standardOutput.find("cookie=orlinth=intercepted"), std::string::npos)
            << page.standardOutput;
    };

    auto installed = orlinthctl({"cert", "install"});
    EXPECT_EQ(installed["data"]["trusted"], true) << installed;
    EXPECT_TRUE(firefoxTrusts(installed["data"])) << installed;
    expectLoaded(load());

    auto removed = orlinthctl({"cert", "uninstall"});
    EXPECT_EQ(removed["data"]["root"]["exists"], false);
    EXPECT_EQ(removed["data"]["trusted"], false);
    EXPECT_FALSE(firefoxTrusts(removed["data"]));
    EXPECT_EQ(orlinthctl({"cert", "status"})["data"], removed["data"]);
    ASSERT_FALSE(proxy.eventsUntil("rootCertificateChanged").empty()) << "the proxy noticed the removal";

    // Without a root the proxy makes none that nobody trusts: the page is
    // tunnelled to its own server (here an origin on port 443 of a loopback
    // address, whose root Chromium does not know), and the proxy says why.
    auto tunnelled = LocalOrigin::onPort443(origin);
    if (!tunnelled) GTEST_SKIP() << "needs the right to bind port 443 on a loopback address";
    tunnelled->addPage("/page", "text/html; charset=utf-8", "<p>reached through a tunnel</p>");
    {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(120);
        auto arguments = headlessChromiumArguments(temporary.path() / "chromium-tunnel", port,
                                                   "https://" + tunnelled->address() + "/page");
        // Loopback addresses go through the proxy too.
        arguments.insert(arguments.end() - 1, "--proxy-bypass-list=<-loopback>");
        auto refused = runProcess("/usr/bin/chromium", arguments, options);
        EXPECT_NE(refused.standardError.find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos)
            << refused.standardError;
        EXPECT_EQ(refused.standardOutput.find("reached through a tunnel"), std::string::npos);
    }
    // The failure the page's tunnel is reported with. A leaf that Chromium's
    // own background connections asked for while the root was removed may
    // fail first, its files gone with the folder: those are passed over.
    const std::string noRoot =
        "HTTPS 拦截失败，已改为隧道透传：本地根证书不存在。请运行 orlinthctl cert install "
        "或在面板中安装根证书，以生成并信任新的根证书。";
    std::vector<std::string> failures;
    while (failures.size() < 20 && (failures.empty() || failures.back() != noRoot)) {
        auto fallback = proxy.eventsUntil("failure");
        if (fallback.empty()) break;
        failures.push_back(fallback.back()["message"].get<std::string>());
    }
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back(), noRoot) << nlohmann::json(failures).dump(1);
    EXPECT_EQ(orlinthctl({"cert", "status"})["data"]["root"]["exists"], false) << "no root was made";

    // Installed again (a new root): the running proxy serves leaves of the
    // trusted root at once.
    auto again = orlinthctl({"cert", "install"});
    EXPECT_EQ(again["data"]["trusted"], true) << again;
    expectLoaded(load());
}

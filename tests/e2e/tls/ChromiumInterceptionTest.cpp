// Headless Chromium, trusting the local root through its NSS database, loads
// HTTPS pages through `orlinth --headless`: no certificate error, and the
// rules apply to the decrypted traffic, which the browser speaks in HTTP/2.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "core/platform/ChildProcess.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "e2e/tls/ChromiumThroughProxy.hpp"
#include "integration/tls/LocalOrigin.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

TEST(ChromiumInterception, PageLoadsThroughInterceptionWithoutCertificateErrorsAndSeesResponseRules) {
    if (!fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    TemporaryDirectory temporary;
    auto home = temporary.path() / "home";
    fs::create_directories(home);
    ScopedEnvironment homeVariable("HOME", home.string());
    ScopedEnvironment configVariable("XDG_CONFIG_HOME", (home / ".config").string());
    ScopedEnvironment dataVariable("XDG_DATA_HOME", (home / ".local" / "share").string());
    ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS",
                            "unix:path=" + (temporary.path() / "no-bus").string());

    // The origin: HTTPS on loopback with a certificate of a test CA that the
    // proxy trusts as a system root would be (SSL_CERT_FILE).
    auto origin = OriginCertificates::create(temporary.path());
    ScopedEnvironment trustedRoots("SSL_CERT_FILE", origin.rootCertificate.string());
    LocalOrigin server(&origin);
    server.addPage("/page", "text/html; charset=utf-8",
                   "<!DOCTYPE html><html><body><p id=\"greeting\">served by the origin</p>"
                   "<p id=\"cookie\"><script>document.write('cookie=' + document.cookie)</script></p>"
                   "<p id=\"protocol\"><script>document.write('protocol=' + "
                   "performance.getEntriesByType('navigation')[0].nextHopProtocol)</script></p>"
                   "</body></html>");

    // Rules: the page's host goes to the origin; a response-stage header rule
    // sets a cookie that the page reads.
    {
        ProxyConfiguration configuration;
        configuration.interceptHTTPS = true;
        ForwardRuleEntry entry{Uuid::random(), "app.orlinth.test",
                               "https://127.0.0.1:" + std::to_string(server.port()), "", ""};
        // Everything else the browser asks for in the background goes to the
        // origin too, so that no request leaves the machine (the longer match
        // text wins for the page).
        ForwardRuleEntry everythingElse{Uuid::random(), "://",
                                        "https://127.0.0.1:" + std::to_string(server.port()) + "/background",
                                        "", ""};
        configuration.forwardRuleGroups = {
            ForwardRuleGroup::make(Uuid::random(), "Browser", "", std::vector{entry, everythingElse}, true)};
        configuration.additionalHeaders = {HTTPHeader::make(Uuid::random(), "Set-Cookie",
                                                            "orlinth=intercepted", std::nullopt,
                                                            HeaderInjectionStage::response, true, {})};
        OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                                  std::make_shared<DBusNotificationCenter>());
        auto saved = repository.saveConfiguration(configuration, false);
        ASSERT_TRUE(saved.ok()) << saved.error().description();
    }

    // The root, trusted in the NSS database Chromium reads from this HOME.
    {
        CertificateAuthority authority(CertificateAuthoritySettings::fromEnvironment());
        ASSERT_TRUE(authority.ensureRootCA());
        auto trusted = authority.installLoginKeychainTrust();
        ASSERT_TRUE(trusted) << trusted.error().description();
        ASSERT_TRUE(authority.isRootCATrustedForSSL());
    }

    HeadlessProxy proxy;
    auto listening = proxy.nextEvent();
    ASSERT_TRUE(listening.is_object()) << listening;
    ASSERT_EQ(listening["event"], "listening") << listening;
    auto port = listening["port"].get<int>();

    auto arguments =
        headlessChromiumArguments(temporary.path() / "chromium", port, "https://app.orlinth.test/page");
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    auto chromium = runProcess("/usr/bin/chromium", arguments, options);
    ASSERT_FALSE(chromium.timedOut);
    EXPECT_EQ(chromium.standardError.find("ERR_CERT"), std::string::npos) << chromium.standardError;
    EXPECT_NE(chromium.standardOutput.find("served by the origin"), std::string::npos)
        << chromium.standardOutput << chromium.standardError;
    EXPECT_NE(chromium.standardOutput.find("cookie=orlinth=intercepted"), std::string::npos)
        << chromium.standardOutput;
    // The decrypted connection spoke HTTP/2 with the browser.
    EXPECT_NE(chromium.standardOutput.find("protocol=h2"), std::string::npos) << chromium.standardOutput;

    // The page's request was decrypted and reported; nothing failed on the way.
    nlohmann::json intercepted;
    for (;;) {
        auto events = proxy.eventsUntil("interceptedHTTPS");
        ASSERT_FALSE(events.empty()) << "no interceptedHTTPS event for the page";
        for (const auto& event : events)
            EXPECT_TRUE(event["event"] != "failure" ||
                        event["message"].get<std::string>().find("app.orlinth.test") == std::string::npos)
                << event;
        if (events.back()["host"] == "app.orlinth.test" && events.back()["path"] == "/page") {
            intercepted = events.back();
            break;
        }
    }
    EXPECT_EQ(intercepted["method"], "GET");

    // The same browser with a home whose NSS database lacks the root refuses
    // the leaf: it is the installed trust that made the page load.
    auto strangerHome = temporary.path() / "stranger";
    fs::create_directories(strangerHome);
    ProcessOptions stranger = options;
    stranger.environmentOverrides = {{"HOME", strangerHome.string()},
                                     {"XDG_DATA_HOME", (strangerHome / ".local" / "share").string()}};
    for (auto& argument : arguments)
        if (argument.starts_with("--user-data-dir=")) argument += "-stranger";
    auto refused = runProcess("/usr/bin/chromium", arguments, stranger);
    EXPECT_NE(refused.standardError.find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos)
        << refused.standardError;
    EXPECT_EQ(refused.standardOutput.find("served by the origin"), std::string::npos);

    auto requests = server.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const LocalOrigin::Request& request) { return request.target == "/page"; }));
}

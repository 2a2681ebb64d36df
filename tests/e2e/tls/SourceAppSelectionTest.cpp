// `orlinth --headless` with the default application selection (the installed
// browsers): headless Chromium's requests are attributed to Chromium and get
// the rules, plain and intercepted; curl's requests through the same proxy
// are out of scope and pass untouched (HTTPS as an opaque tunnel).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/model/HTTPHeader.hpp"
#include "core/model/SourceAppPolicy.hpp"
#include "core/model/Text.hpp"
#include "core/platform/ChildProcess.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "integration/tls/LocalOrigin.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "support/ProxyTestSupport.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

// The page asks the origin what it received and reads the diagnostic header
// of that answer; Chromium dumps the result with the DOM.
const char* const probePage = R"HTML(<!doctype html>
<html><body><pre id="results"></pre>
<script>
const request = new XMLHttpRequest();
request.open('GET', '/probe', false);
request.send();
document.getElementById('results').textContent = JSON.stringify({
  status: request.status,
  body: request.responseText,
  diagnostic: request.getResponseHeader('x-orlinth-rule'),
});
</script></body></html>
)HTML";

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

// The probe's result from Chromium's dumped DOM; null when it is missing.
nlohmann::json pageResults(const std::string& dom) {
    auto start = dom.find("<pre id=\"results\">");
    if (start == std::string::npos) return nullptr;
    start += std::string_view("<pre id=\"results\">").size();
    return nlohmann::json::parse(htmlUnescaped(dom.substr(start, dom.find("</pre>", start) - start)), nullptr,
                                 false);
}

// The value of a header the origin received, from its JSON description.
std::optional<std::string> receivedHeader(const std::string& originBody, const std::string& name) {
    auto description = nlohmann::json::parse(originBody, nullptr, false);
    if (!description.is_object()) return std::nullopt;
    for (const auto& pair : description["headers"]) {
        if (text::asciiLowercased(pair[0].get<std::string>()) == text::asciiLowercased(name)) {
            return pair[1].get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace

TEST(SourceAppSelection, ChromiumIsSelectedByDefaultAndCurlIsNot) {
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

    // Origins: plain HTTP on 127.0.0.1 and HTTPS at port 443 of a loopback
    // address, with certificates of a test root that the proxy trusts.
    auto certificates = OriginCertificates::create(temporary.path());
    ScopedEnvironment trustedRoots("SSL_CERT_FILE", certificates.rootCertificate.string());
    LocalOrigin plainOrigin;
    plainOrigin.addPage("/index.html", "text/html; charset=utf-8", probePage);
    auto secureOrigin = LocalOrigin::onPort443(certificates);
    if (!secureOrigin) GTEST_SKIP() << "needs the right to bind port 443 on a loopback address";
    secureOrigin->addPage("/index.html", "text/html; charset=utf-8", probePage);

    // The default selection, as stored by a first run, and one header rule.
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    auto configuration = repository.loadConfiguration();
    auto selected = SourceAppPolicy::tokens(configuration.sourceApps);
    ASSERT_NE(std::find(selected.begin(), selected.end(), "chromium"), selected.end())
        << configuration.sourceApps;
    configuration.interceptHTTPS = true;
    configuration.forwardRuleGroups = {};
    configuration.cors.rules = {};
    configuration.mockRules = {};
    configuration.additionalHeaders = {HTTPHeader::make(Uuid::random(), "X-Selected", "yes", std::nullopt,
                                                        HeaderInjectionStage::request, true, {})};
    auto saved = repository.saveConfiguration(configuration, false);
    ASSERT_TRUE(saved) << saved.error().description();

    // The name the resolver gives Chromium's processes: its desktop entry's.
    std::string chromiumName;
    for (const auto& application :
         SourceAppPolicy::installedApplications(SourceAppPolicy::defaultApplicationDirectories())) {
        if (application.executableName == "chromium") {
            chromiumName = application.displayName;
            break;
        }
    }
    ASSERT_TRUE(chromiumName.starts_with("Chromium")) << chromiumName;

    // The local root, trusted in the NSS database Chromium reads from this HOME.
    {
        CertificateAuthority authority(CertificateAuthoritySettings::fromEnvironment());
        ASSERT_TRUE(authority.ensureRootCA());
        auto trusted = authority.installLoginKeychainTrust();
        ASSERT_TRUE(trusted) << trusted.error().description();
    }

    RunningProgram proxy(ORLINTH_APP_PATH, {"--headless", "--port", "0"});
    auto listening = proxy.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(listening);
    const auto port = nlohmann::json::parse(*listening)["port"].get<std::uint16_t>();
    const auto proxyURL = "http://127.0.0.1:" + std::to_string(port);

    auto chromium = [&](const std::string& url, const std::string& profile) {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(120);
        return runProcess(
            "/usr/bin/chromium",
            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-extensions", "--disable-default-apps", "--no-pings",
             "--user-data-dir=" + (temporary.path() / profile).string(), "--proxy-server=" + proxyURL,
             "--proxy-bypass-list=<-loopback>", "--dump-dom", url},
            options);
    };
    const std::string expectedStart =
        "proxy=active; header=request:X-Selected; app=" + chromiumName + "; diagnostic=libproc=matched,pid=";

    // Chromium over plain HTTP: the rule's header reached the origin, and the
    // diagnostic header names the application and how it was found.
    auto plainPage =
        chromium("http://127.0.0.1:" + std::to_string(plainOrigin.port()) + "/index.html", "plain");
    ASSERT_FALSE(plainPage.timedOut);
    auto results = pageResults(plainPage.standardOutput);
    ASSERT_TRUE(results.is_object()) << plainPage.standardOutput << plainPage.standardError;
    EXPECT_EQ(results["status"], 200);
    EXPECT_EQ(receivedHeader(results["body"].get<std::string>(), "X-Selected"), "yes") << results.dump();
    ASSERT_TRUE(results["diagnostic"].is_string()) << results.dump();
    auto diagnostic = results["diagnostic"].get<std::string>();
    EXPECT_TRUE(diagnostic.starts_with(expectedStart)) << diagnostic;
    EXPECT_NE(diagnostic.find("selectedApps="), std::string::npos) << diagnostic;

    // Chromium over HTTPS to port 443: decrypted, so the rule applies there too.
    const auto secureURL = "https://" + secureOrigin->address();
    auto securePage = chromium(secureURL + "/index.html", "secure");
    ASSERT_FALSE(securePage.timedOut);
    EXPECT_EQ(securePage.standardError.find("ERR_CERT"), std::string::npos) << securePage.standardError;
    results = pageResults(securePage.standardOutput);
    ASSERT_TRUE(results.is_object()) << securePage.standardOutput << securePage.standardError;
    EXPECT_EQ(receivedHeader(results["body"].get<std::string>(), "X-Selected"), "yes") << results.dump();
    ASSERT_TRUE(results["diagnostic"].is_string()) << results.dump();
    EXPECT_TRUE(results["diagnostic"].get<std::string>().starts_with(expectedStart)) << results.dump();

    // curl through the same proxy: out of scope.
    auto plainCurl =
        runCurl(port, {"--include"}, "http://127.0.0.1:" + std::to_string(plainOrigin.port()) + "/curl");
    ASSERT_TRUE(plainCurl.succeeded()) << plainCurl.standardError;
    auto response = parseResponse(plainCurl.standardOutput);
    EXPECT_FALSE(fieldValue(response.headers, "x-orlinth-rule"));
    EXPECT_FALSE(receivedHeader(response.body, "X-Selected")) << response.body;
    // Its HTTPS is tunnelled untouched: it verifies the origin's own
    // certificate, which an intercepted connection would not present.
    auto secureCurl = runCurl(port, {"--include", "--cacert", certificates.rootCertificate.string()},
                              secureURL + "/curl-secure");
    ASSERT_TRUE(secureCurl.succeeded()) << secureCurl.standardError;
    response = parseResponse(secureCurl.standardOutput);
    EXPECT_FALSE(fieldValue(response.headers, "x-orlinth-rule"));
    EXPECT_FALSE(receivedHeader(response.body, "X-Selected")) << response.body;

    proxy.sendSignal(SIGTERM);
    std::vector<nlohmann::json> events;
    while (auto line = proxy.readLine()) events.push_back(nlohmann::json::parse(*line));
    EXPECT_EQ(proxy.wait(), 0);
    auto intercepted = [&](const std::string& path) {
        return std::any_of(events.begin(), events.end(), [&](const nlohmann::json& event) {
            return event["event"] == "interceptedHTTPS" && event["path"] == path;
        });
    };
    EXPECT_TRUE(intercepted("/index.html"));
    EXPECT_TRUE(intercepted("/probe"));
    EXPECT_FALSE(intercepted("/curl-secure"));
}

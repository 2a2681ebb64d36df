// Headless Chromium opens WebSockets through `orlinth --headless`: a plain
// ws:// one, a wss:// one that orlinth decrypts and passes to a TLS server,
// and a wss:// one that a forward rule sends to a local ws:// server.
// Messages go both ways and each side closes once.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/tls/ChromiumThroughProxy.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "integration/tls/LocalOrigin.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "support/ProxyTestSupport.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

// Runs every socket of `urls` in turn: greeting, a text and a binary echo,
// a close by the page; then a second socket that the server closes. Posts
// the results to /report.
std::string pageHTML(const std::vector<std::string>& urls) {
    // The step counter gives each message its meaning: 0 is the greeting, 1 the text echo, 2 the
    // binary echo. With `serverCloses` the page answers the greeting with 'close-me' and then
    // waits for the close. The promise has no reject path: a timeout or an error is stored in the
    // result, so one bad socket doesn't keep the others from running or the report from being
    // posted. The addresses are spliced in as a JSON array, which is also a JavaScript literal.
    return std::string(R"HTML(<!doctype html><html><body><script>
function run(url, serverCloses) {
  return new Promise(function (resolve) {
    var result = {url: url, serverCloses: serverCloses};
    var socket = new WebSocket(url);
    socket.binaryType = 'arraybuffer';
    var step = 0;
    var timer = setTimeout(function () { result.error = 'timeout'; resolve(result); }, 30000);
    socket.onmessage = function (event) {
      if (step === 0) {
        result.welcome = event.data;
        socket.send(serverCloses ? 'close-me' : 'hello');
      } else if (step === 1) {
        result.text = event.data;
        socket.send(new Uint8Array([0, 1, 254, 255]));
      } else if (step === 2) {
        result.binary = Array.from(new Uint8Array(event.data));
        socket.close(1000);
      }
      step += 1;
    };
    socket.onerror = function () { result.error = 'error'; };
    socket.onclose = function (event) {
      result.closeCode = event.code;
      clearTimeout(timer);
      resolve(result);
    };
  });
}
(async function () {
  var urls = )HTML") +
           nlohmann::json(urls).dump() + R"HTML(;
  var results = [];
  for (var i = 0; i < urls.length; i++) {
    results.push(await run(urls[i], false));
    results.push(await run(urls[i], true));
  }
  await fetch('/report', {method: 'POST', body: JSON.stringify(results)});
})();
</script></body></html>)HTML";
}

}  // namespace

TEST(ChromiumWebSocket, PlainInterceptedAndForwardedSocketsEchoAndClose) {
    if (!fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    // Declared first, so it is destroyed after everything below that uses its path.
    TemporaryDirectory temporary;
    auto home = temporary.path() / "home";
    fs::create_directories(home);
    // The repository, the authority, the proxy and Chromium must all see the same home, so the
    // variables are set before any of them is created; the child processes inherit them.
    ScopedEnvironment homeVariable("HOME", home.string());
    ScopedEnvironment configVariable("XDG_CONFIG_HOME", (home / ".config").string());
    ScopedEnvironment dataVariable("XDG_DATA_HOME", (home / ".local" / "share").string());
    ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS",
                            "unix:path=" + (temporary.path() / "no-bus").string());

    auto certificates = OriginCertificates::create(temporary.path());
    // Must be set before the proxy starts, which inherits it and needs this root to verify the
    // certificate of `secure`.
    ScopedEnvironment trustedRoots("SSL_CERT_FILE", certificates.rootCertificate.string());
    WebSocketEchoServer plain;
    WebSocketEchoServer secure(WebSocketEchoServer::TLSFiles{certificates.certificate, certificates.key});
    LocalOrigin page;  // plain HTTP: the page may open ws:// sockets
    // The order counts: the page works through this list, and the checks below find the results by
    // index. The last two share a host, so the forward rules have to tell them apart by path.
    const std::vector<std::string> urls = {
        "ws://127.0.0.1:" + std::to_string(plain.port()) + "/plain",
        "wss://echo.orlinth.test/secure",
        "wss://echo.orlinth.test/local",
    };
    // The page text contains the port of `plain`, so it can be added only once that server is up.
    page.addPage("/sockets.html", "text/html; charset=utf-8", pageHTML(urls));

    {
        ProxyConfiguration configuration;
        // The echo targets use other paths than the page asks for. The greeting names the path the
        // server saw, so "welcome /tls" for a socket opened on /secure shows that the rule was
        // applied.
        std::vector<ForwardRuleEntry> entries = {
            {Uuid::random(), "app.orlinth.test", "http://127.0.0.1:" + std::to_string(page.port()), "", ""},
            {Uuid::random(), "echo.orlinth.test/secure",
             "wss://localhost:" + std::to_string(secure.port()) + "/tls", "", ""},
            {Uuid::random(), "echo.orlinth.test/local",
             "ws://127.0.0.1:" + std::to_string(plain.port()) + "/from-rule", "", ""},
            // Whatever else the browser asks for stays on this machine.
            {Uuid::random(), "://", "http://127.0.0.1:" + std::to_string(page.port()) + "/background", "",
             ""},
        };
        configuration.forwardRuleGroups = {
            ForwardRuleGroup::make(Uuid::random(), "Browser", "", entries, true)};
        OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                                  std::make_shared<DBusNotificationCenter>());
        auto saved = repository.saveConfiguration(configuration, false);
        ASSERT_TRUE(saved.ok()) << saved.error().description();
    }
    {
        // The root has to exist and be trusted in this HOME before Chromium starts, or the browser
        // would refuse the certificate shown for echo.orlinth.test.
        CertificateAuthority authority(CertificateAuthoritySettings::fromEnvironment());
        ASSERT_TRUE(authority.ensureRootCA());
        auto trusted = authority.installLoginKeychainTrust();
        ASSERT_TRUE(trusted) << trusted.error().description();
    }

    HeadlessProxy proxy;
    // The proxy picks its own port, and this first event is the one place the test learns it from.
    // A null after a timeout fails the object check before anything is indexed.
    auto listening = proxy.nextEvent();
    ASSERT_TRUE(listening.is_object()) << listening;
    ASSERT_EQ(listening["event"], "listening") << listening;
    const auto port = listening["port"].get<int>();

    {
        RunningProgram chromium(
            "/usr/bin/chromium",
            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-extensions", "--disable-default-apps", "--no-pings",
             "--user-data-dir=" + (temporary.path() / "chromium").string(),
             "--proxy-server=http://127.0.0.1:" + std::to_string(port), "--proxy-bypass-list=<-loopback>",
             "http://app.orlinth.test/sockets.html"});
        // The page posts its report after the last socket has ended, so this one request means
        // that the whole run is over.
        auto reported = [&] {
            auto requests = page.requests();
            return std::any_of(requests.begin(), requests.end(), [](const LocalOrigin::Request& request) {
                return request.target == "/report";
            });
        };
        // An expectation rather than an assertion: after a timeout Chromium is still stopped, and
        // the checks below still show what arrived.
        EXPECT_TRUE(waitUntil(reported, std::chrono::seconds(150)));
        chromium.sendSignal(SIGTERM);
        chromium.wait(std::chrono::seconds(30));
    }

    // Stays null without a report, and becomes a discarded value when the body is no JSON; both
    // fail the array check.
    nlohmann::json results;
    for (const auto& request : page.requests())
        if (request.target == "/report") results = nlohmann::json::parse(request.body, nullptr, false);
    ASSERT_TRUE(results.is_array()) << results;
    // Three addresses with two sockets each. The loop below indexes up to results[5], so another
    // count has to end the test here.
    ASSERT_EQ(results.size(), 6u) << results.dump();
    const std::vector<std::string> welcomes = {"welcome /plain", "welcome /tls", "welcome /from-rule"};
    for (std::size_t i = 0; i < urls.size(); ++i) {
        // For i = 1 this is results[2], the /secure socket closed by the page, and results[3] is
        // the one closed by the server.
        const auto& echoed = results[2 * i];
        EXPECT_EQ(echoed["url"], urls[i]);
        EXPECT_FALSE(echoed.contains("error")) << echoed.dump();
        EXPECT_EQ(echoed["welcome"], welcomes[i]) << echoed.dump();
        EXPECT_EQ(echoed["text"], "hello") << echoed.dump();
        EXPECT_EQ(echoed["binary"], nlohmann::json::array({0, 1, 254, 255})) << echoed.dump();
        EXPECT_EQ(echoed["closeCode"], 1000) << echoed.dump();
        const auto& closedByServer = results[2 * i + 1];
        EXPECT_EQ(closedByServer["welcome"], welcomes[i]) << closedByServer.dump();
        // Codes from 4000 on are left to applications, so this one was chosen by the server and
        // passed on unchanged; the page itself closes with 1000.
        EXPECT_EQ(closedByServer["closeCode"], 4000) << closedByServer.dump();
    }

    // The decrypted handshakes were reported like any request.
    std::vector<std::string> paths;
    // The proxy is still running, so the end of its events shows as five seconds of silence, which
    // gives null and ends the loop.
    for (auto event = proxy.nextEvent(std::chrono::seconds(5)); event.is_object();
         event = proxy.nextEvent(std::chrono::seconds(5))) {
        if (event["event"] == "interceptedHTTPS" && event["host"] == "echo.orlinth.test")
            paths.push_back(event["path"].get<std::string>());
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/tls", "/tls", "/from-rule", "/from-rule"}));
}

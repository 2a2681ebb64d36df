/*
 * Runs headless Chromium against the proxy program and checks what the page saw. Each test writes
 * its rules to a configuration under a temporary home, starts the proxy as a child process, reads
 * the port from its first output line, and points the browser at that port. The page's script
 * writes its findings as JSON into a `results` element; the test cuts that element out of the
 * dumped DOM, unescapes it and parses it. The order is fixed: environment first, then saved rules,
 * then proxy, then browser, and finally SIGTERM with a check of the exit status.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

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

// The folder is declared first because the four variables take their paths from it during member
// initialisation, in declaration order. Destruction runs in reverse, so the folder outlives the
// variables that point into it.
struct IsolatedHome {
    TemporaryDirectory directory;
    ScopedEnvironment home{"HOME", directory.path().string()};
    ScopedEnvironment config{"XDG_CONFIG_HOME", (directory.path() / "config").string()};
    ScopedEnvironment data{"XDG_DATA_HOME", (directory.path() / "data").string()};
    ScopedEnvironment cache{"XDG_CACHE_HOME", (directory.path() / "cache").string()};
};

// Undoes the escaping that Chromium applies to text when it serialises the DOM, so that the JSON
// can be parsed. Only these five entities are handled; other ones stay as they are.
std::string htmlUnescaped(std::string text) {
    // `&amp;` has to come last. Text that read `&lt;` on the page is dumped as `&amp;lt;`; the
    // `&lt;` pass finds nothing in it and the last pass gives back `&lt;`. With `&amp;` first, the
    // later pass would turn that into a bare `<`.
    const std::pair<std::string, std::string> entities[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        // The search resumes behind the inserted character, so a replacement is not scanned again:
        // `&amp;amp;` becomes `&amp;` and stays so, instead of collapsing to `&`.
        for (auto at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + character.size())) {
            text.replace(at, entity.size(), character);
        }
    }
    return text;
}

}  // namespace

TEST(Browser, PageLoadedThroughTheProxySeesEveryRuleKind) {
    // Must precede the repository and the proxy. The rules are then saved under the temporary
    // home, and the child process inherits the same variables and so finds them there.
    IsolatedHome home;
    NoSessionBus noBus;

    OriginServer page([](const OriginRequest& request) {
        if (request.target == "/index.html") {
            auto reply = OriginReply::text(pageHTML);
            // The text reply is turned into HTML, as Chromium would otherwise show the markup as
            // plain text and run no script. The 10 is the length of `text/plain`. The first piece
            // has to contain that string: if it did not, `find` would give `npos` and `replace`
            // would throw.
            reply.pieces.front().replace(reply.pieces.front().find("text/plain"), 10, "text/html");
            return reply;
        }
        // Sends the injected request header back as the body, so the page can tell what the origin
        // received; `missing` means the header rule did not apply.
        if (request.target == "/headers") {
            return OriginReply::text(fieldValue(request.headers, "X-Injected").value_or("missing"));
        }
        return OriginReply::text("not found", 404);
    });
    OriginServer api([](const OriginRequest& request) {
        // A preflight that got this far would be refused with 500, the browser would block the
        // cross-origin read, and the `cors` result would hold an error instead of a status.
        if (request.method == "OPTIONS") return OriginReply::text("preflight reached the server", 500);
        // Echoing the target lets the page report the path and query exactly as they arrived after
        // forwarding.
        return OriginReply::text("api:" + request.target);
    });

    // The rules, stored as orlinthctl stores them.
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    auto configuration = repository.loadConfiguration();
    configuration.sourceApps = "";
    // The first rule is limited to `/headers`, which is why its diagnostic entry carries
    // `[url=/headers]`; the second has no match text, and its entry has no such suffix.
    configuration.additionalHeaders = {
        HTTPHeader::make(Uuid::random(), "", "", "X-Injected: from-rule", HeaderInjectionStage::request, true,
                         {"/headers", "", ""}),
        HTTPHeader::make(Uuid::random(), "", "", "X-Response-Rule: yes", HeaderInjectionStage::response, true,
                         {})};
    // The targets can be built only once both origins exist, since their ports are asked from the
    // running servers.
    const auto pageTarget = "http://127.0.0.1:" + std::to_string(page.port());
    const auto apiTarget = "http://127.0.0.1:" + std::to_string(api.port());
    // The first two entries overlap on purpose: `app.test/forwarded/x?y=1` matches both. The
    // second one replaces the matched text with the target ending in `/data`, and the rest,
    // `/x?y=1`, is kept, giving `/data/x?y=1`.
    configuration.forwardRuleGroups = {ForwardRuleGroup::make(
        Uuid::random(), "browser", "",
        std::vector<ForwardRuleEntry>{{Uuid::random(), "app.test", pageTarget, "", ""},
                                      {Uuid::random(), "app.test/forwarded", apiTarget + "/data", "", ""},
                                      {Uuid::random(), "api.test", apiTarget, "", ""}},
        true)};
    configuration.cors.rules = {CORSRule{Uuid::random(), "api.test", true}};
    // Neither origin has this endpoint: the page server would answer 404, so the mocked body can
    // come only from the rule.
    configuration.mockRules = {
        MockRule{Uuid::random(), "/mock/endpoint", "GET", "200", "{\"mocked\":true}", true}};
    auto saved = repository.saveConfiguration(configuration, false);
    ASSERT_TRUE(saved) << saved.error().description();

    // Port 0 lets the system pick a free port, so parallel runs do not collide. The proxy is
    // started after the save, with the rules already on disk.
    RunningProgram proxy(ORLINTH_APP_PATH, {"--headless", "--port", "0"});
    auto listening = proxy.readLine();
    ASSERT_TRUE(listening);
    const auto port = JSON::parse(*listening)["port"].get<std::uint16_t>();

    TemporaryDirectory profile;
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    // The `.test` names need no DNS entry, because with an HTTP proxy the browser hands the host
    // name over unresolved. The flags against background traffic keep unrelated requests out of
    // the event list.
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
    // The first `</pre>` after the start is the real end, because a `<` inside the text is dumped
    // as `&lt;`. The query `a|b&q={x}^y` likewise arrives as `a|b&amp;q={x}^y` and needs
    // unescaping before the comparison.
    auto results = JSON::parse(htmlUnescaped(dom.substr(start, dom.find("</pre>", start) - start)));

    // Header rules: one added to the request, one to the response.
    EXPECT_EQ(results["headers"]["status"], 200);
    EXPECT_EQ(results["headers"]["body"], "from-rule");
    EXPECT_EQ(results["headers"]["responseRule"], "yes");
    // Compared as a whole, so the order of the entries counts too. `forward=app.test` shows that
    // the shorter entry handles paths outside `/forwarded`.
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
    // The mock rule states no content type; the proxy supplies this one.
    EXPECT_EQ(results["mock"]["contentType"], "application/json; charset=utf-8");

    for (const auto& request : api.requests()) EXPECT_NE(request.method, "OPTIONS");

    // The loop below reads until no line is left, so the proxy is told to stop first.
    proxy.sendSignal(SIGTERM);
    std::vector<JSON> events;
    while (auto line = proxy.readLine()) events.push_back(JSON::parse(*line));
    EXPECT_EQ(proxy.wait(), 0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (JSON{{"event", "stopped"}}));
    // Compares whole objects, so an event with an extra field would not match. Position is
    // ignored, as the browser may ask for other things in between. Forwarded requests are looked
    // up by their rewritten path, `/data/...`, not by the one the page used.
    auto requested = [&](const std::string& method, const std::string& path) {
        return std::any_of(events.begin(), events.end(), [&](const JSON& event) {
            return event == JSON{{"event", "request"}, {"method", method}, {"path", path}};
        });
    };
    EXPECT_TRUE(requested("GET", "/index.html"));
    // The proxy reports the preflight although the API server never saw it.
    EXPECT_TRUE(requested("OPTIONS", "/cors-data"));
    EXPECT_TRUE(requested("GET", "/mock/endpoint"));
    EXPECT_TRUE(requested("GET", "/data/x?y=1"));
    EXPECT_TRUE(requested("GET", "/data/p%7Ca%5Eth?fields=a|b&q={x}^y"));
}

// A page served from a local folder by a map-local rule: its script runs and
// its image loads, both from the same folder, through the headless proxy.
TEST(Browser, MapLocalPageLoadsItsScriptAndImageFromTheFolder) {
    IsolatedHome home;
    NoSessionBus noBus;

    TemporaryDirectory site;
    std::filesystem::create_directories(site.path() / "js");
    std::filesystem::create_directories(site.path() / "img");
    writeFile(site.path() / "index.html", R"HTML(<!doctype html>
<html><head><title>local</title><script src="/js/app.js"></script></head>
<body><img id="dot" src="/img/dot.png"><pre id="results">not run</pre></body></html>
)HTML");
    // Results are written on `load`, which fires after the image has loaded or failed, so its size
    // is final by then.
    writeFile(site.path() / "js" / "app.js", R"JS(
window.addEventListener('load', () => {
  const image = document.getElementById('dot');
  document.getElementById('results').textContent = JSON.stringify({
    script: 'ran',
    image: image.complete && image.naturalWidth > 0 ? image.naturalWidth + 'x' + image.naturalHeight : 'broken',
  });
});
)JS");
    // A 2 x 3 red PNG.
    const char png[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x03"
        "\x08\x02\x00\x00\x00\x36\x88\x49\xd6\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00"
        "\x44\x0c\x28\x14\x00\x44\xd0\x05\xfb\xa4\xcf\xde\x80\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
        "\x82";
    // The length is passed explicitly because the image contains zero bytes, at which a plain C
    // string would end. The `- 1` drops the terminator that `sizeof` counts.
    writeFile(site.path() / "img" / "dot.png", std::string(png, sizeof png - 1));

    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    auto configuration = repository.loadConfiguration();
    configuration.sourceApps = "";
    // No origin runs in this test, so page, script and image can come only from the folder.
    configuration.mapLocalRules = {
        MapLocalRule{Uuid::random(), "site.test/", "", site.path().string(), true}};
    auto saved = repository.saveConfiguration(configuration, false);
    ASSERT_TRUE(saved) << saved.error().description();

    RunningProgram proxy(ORLINTH_APP_PATH, {"--headless", "--port", "0"});
    auto listening = proxy.readLine();
    ASSERT_TRUE(listening);
    const auto port = JSON::parse(*listening)["port"].get<std::uint16_t>();

    TemporaryDirectory profile;
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    auto chromium = runProcess(
        "/usr/bin/chromium",
        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile.path().string(),
         "--proxy-server=http://127.0.0.1:" + std::to_string(port), "--proxy-bypass-list=<-loopback>",
         "--virtual-time-budget=5000", "--dump-dom", "http://site.test/"},
        options);
    ASSERT_TRUE(chromium.succeeded()) << chromium.standardError;
    const auto& dom = chromium.standardOutput;
    auto start = dom.find("<pre id=\"results\">");
    ASSERT_NE(start, std::string::npos) << dom;
    start += std::string_view("<pre id=\"results\">").size();
    auto text = htmlUnescaped(dom.substr(start, dom.find("</pre>", start) - start));
    // Checked before parsing, since the placeholder is not JSON and `parse` would throw instead of
    // giving this message.
    ASSERT_NE(text, "not run") << "the script was not served";
    auto results = JSON::parse(text);
    EXPECT_EQ(results["script"], "ran");
    EXPECT_EQ(results["image"], "2x3");

    proxy.sendSignal(SIGTERM);
    while (proxy.readLine()) {
    }
    EXPECT_EQ(proxy.wait(), 0);
}

// A download the browser makes under a throttle rule takes as long as the
// rule's rate says (a lower bound: a slow machine only adds to it).
TEST(Browser, ThrottledDownloadTakesAsLongAsItsRate) {
    IsolatedHome home;
    NoSessionBus noBus;

    TemporaryDirectory site;
    writeFile(site.path() / "index.html", R"HTML(<!doctype html>
<html><body><pre id="results"></pre>
<script>
const started = Date.now();
const request = new XMLHttpRequest();
request.open('GET', '/data.bin', false);
request.send();
document.getElementById('results').textContent = JSON.stringify({
  status: request.status, bytes: request.responseText.length, milliseconds: Date.now() - started,
  diagnostic: request.getResponseHeader('x-orlinth-rule')});
</script></body></html>
)HTML");
    // One-byte ASCII characters make `responseText.length` equal the number of bytes sent.
    writeFile(site.path() / "data.bin", std::string(256 * 1024, 'x'));

    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    auto configuration = repository.loadConfiguration();
    configuration.sourceApps = "";
    configuration.mapLocalRules = {
        MapLocalRule{Uuid::random(), "site.test/", "", site.path().string(), true}};
    // The match covers `/data.bin` but not the page itself. 256 KiB at a rate of 128 takes about
    // 2000 ms; the check below asks for 1900, leaving some slack for timing.
    configuration.throttleRules = {ThrottleRule{Uuid::random(), "site.test/data", 0, 128, 0, true}};
    auto saved = repository.saveConfiguration(configuration, false);
    ASSERT_TRUE(saved) << saved.error().description();

    RunningProgram proxy(ORLINTH_APP_PATH, {"--headless", "--port", "0"});
    auto listening = proxy.readLine();
    ASSERT_TRUE(listening);
    const auto port = JSON::parse(*listening)["port"].get<std::uint16_t>();

    TemporaryDirectory profile;
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    // Unlike the map-local test, this one passes no virtual time budget: the page measures with
    // `Date.now()`, which has to follow the real clock.
    auto chromium =
        runProcess("/usr/bin/chromium",
                   {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + profile.path().string(),
                    "--proxy-server=http://127.0.0.1:" + std::to_string(port),
                    "--proxy-bypass-list=<-loopback>", "--dump-dom", "http://site.test/"},
                   options);
    ASSERT_TRUE(chromium.succeeded()) << chromium.standardError;
    const auto& dom = chromium.standardOutput;
    auto start = dom.find("<pre id=\"results\">");
    ASSERT_NE(start, std::string::npos) << dom;
    start += std::string_view("<pre id=\"results\">").size();
    auto results = JSON::parse(htmlUnescaped(dom.substr(start, dom.find("</pre>", start) - start)));
    EXPECT_EQ(results["status"], 200);
    EXPECT_EQ(results["bytes"], 256 * 1024);
    // 256 KiB at 128 KiB/s.
    EXPECT_GE(results["milliseconds"].get<double>(), 1900.0) << results.dump();
    // Both rules must appear together, which shows that a reply served from the folder is
    // throttled as well.
    EXPECT_NE(results["diagnostic"].get<std::string>().find("mapLocal=site.test/; throttle=site.test/data"),
              std::string::npos)
        << results.dump();

    proxy.sendSignal(SIGTERM);
    while (proxy.readLine()) {
    }
    EXPECT_EQ(proxy.wait(), 0);
}

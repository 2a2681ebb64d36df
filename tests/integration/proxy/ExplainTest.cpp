// `orlinthctl explain` against the running proxy: for each request the
// explanation's diagnostic headers, answer and forwarding are what the proxy
// really does with that request.
#include <gtest/gtest.h>

#include "ProxyFixture.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/configuration/RunningConfiguration.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "support/PrivateSessionBus.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

// Gives every lookup the same application name, whatever the endpoints, so a case's app field
// alone decides whether the rules apply. A null name plays the client that could not be
// identified.
class FixedResolver : public SourceAppResolving {
public:
    explicit FixedResolver(std::optional<std::string> name) : name_(std::move(name)) {}
    boost::asio::awaitable<SourceAppResolution> resolve(
        std::optional<boost::asio::ip::tcp::endpoint>,
        std::optional<boost::asio::ip::tcp::endpoint>) override {
        co_return SourceAppResolution{name_, std::nullopt, std::nullopt};
    }

private:
    std::optional<std::string> name_;
};

// Turns JSON null into an empty optional, so an explanation field can be compared directly with
// fieldValue, which is empty when the header is absent. A value that is neither null nor a string
// throws and fails the test.
std::optional<std::string> optionalText(const JSON& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

// One request with the kind of answer it must get. expectedAnswer is compared with the explanation
// and also selects which of the detailed checks below run.
struct Case {
    std::string method;
    std::string url;
    std::optional<std::string> app;
    std::string expectedAnswer;
};

}  // namespace

TEST(Explain, AgreesWithTheRunningProxy) {
    TemporaryDirectory home;
    // These overrides come before the repository is created and the command line tool is started,
    // so that both work under the temporary home and agree on one stored configuration.
    ScopedEnvironment homeVariable{"HOME", home.path().string()};
    ScopedEnvironment config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    ScopedEnvironment data{"XDG_DATA_HOME", (home.path() / "data").string()};
    ScopedEnvironment state{"XDG_STATE_HOME", (home.path() / "state").string()};
    NoSessionBus noBus;

    // Echoes what arrived, with "-" for a missing X-Req, so the response body shows the request
    // after the proxy's rules. For example, a curl request for /hdr?q=1 comes back as "GET
    // /hdr?q=1 from-rule".
    OriginServer origin([](const OriginRequest& request) {
        return OriginReply::text(request.method + " " + request.target + " " +
                                 fieldValue(request.headers, "X-Req").value_or("-"));
    });
    const auto originURL = "http://127.0.0.1:" + std::to_string(origin.port());

    // The rules, stored as orlinthctl stores them.
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    auto stored = repository.loadConfiguration();
    stored.sourceApps = "curl\nchromium";
    // The first pattern is a prefix of the second, so /api/long/deeper fits both and the
    // explanation has to pick the same group as the proxy. One target ends in a slash and the
    // other does not, which covers both ways of joining paths.
    stored.forwardRuleGroups = {forwardGroup("explain.test/api", originURL + "/base"),
                                forwardGroup("explain.test/api/long", originURL + "/long/")};
    stored.additionalHeaders = {
        headerRule("X-Req: from-rule", HeaderInjectionStage::request, {"/hdr", "", ""}),
        headerRule("X-Resp: 2", HeaderInjectionStage::response, {"", "GET", ""})};
    stored.cors.rules = {CORSRule{Uuid::random(), "/cors", true}};
    // Limited to GET, so a POST to /mock/1 goes upstream and a POST to /mock/local/app.js falls
    // through to the map-local rule.
    stored.mockRules = {MockRule{Uuid::random(), "/mock", "GET", "201", "{\"mocked\":true}", true}};
    TemporaryDirectory site;
    writeFile(site.path() / "app.js", "let x = 1;");
    stored.mapLocalRules = {MapLocalRule{Uuid::random(), "/local/", "", site.path().string(), true},
                            MapLocalRule{Uuid::random(), "/mock/local", "", site.path().string(), true}};
    // The tool runs as a separate process and can only see what has been saved, so a failed save
    // makes the rest of the test meaningless.
    ASSERT_TRUE(repository.saveConfiguration(stored, false));
    auto configuration = runningConfiguration(repository);
    // Port 0 lets the system choose a free port. This and the next setting change only the copy
    // given to the running proxy, not the stored configuration.
    configuration.listenPort = 0;
    configuration.interceptHTTPS = false;

    // The first URL holds raw "|", "{" and "}" to check that both sides spell the forwarded target
    // alike. Port 99999 is above the limit of 65535 and leads to the error answer.
    const std::vector<Case> cases = {
        {"GET", "http://explain.test/api/x?y=1|{z}", "curl", "upstream"},
        {"POST", "http://explain.test/api/long/deeper", "chromium", "upstream"},
        {"GET", originURL + "/hdr?q=1", "curl", "upstream"},
        {"GET", originURL + "/hdr", std::nullopt, "upstream"},
        {"OPTIONS", originURL + "/cors/x", "curl", "corsPreflight"},
        {"GET", originURL + "/cors/x", "curl", "upstream"},
        {"GET", originURL + "/mock/1", "curl", "mock"},
        {"POST", originURL + "/mock/1", "curl", "upstream"},
        {"OPTIONS", originURL + "/cors/mock", "curl", "corsPreflight"},
        {"GET", originURL + "/local/app.js", "curl", "mapLocal"},
        {"GET", originURL + "/local/missing.js", "curl", "mapLocal"},
        // A mock comes before a map-local rule.
        {"GET", originURL + "/mock/local/app.js", "curl", "mock"},
        {"POST", originURL + "/mock/local/app.js", "curl", "mapLocal"},
        {"GET", "http://explain.test:99999/x", "curl", "error"},
        // Out of scope: no rule, no diagnostic header, yet proxied.
        {"GET", originURL + "/mock/1", "firefox-esr", "upstream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.url + " app=" + c.app.value_or("(none)"));
        // The resolver's answer is fixed at construction, so each case needs its own proxy. The
        // origin is shared by all cases, which is why its request count is compared with the value
        // taken just before the request.
        RunningProxy proxy(configuration, std::make_shared<FixedResolver>(c.app));
        const auto sentBefore = origin.requestCount();
        // What a client sends for that URL through a proxy.
        const auto authorityStart = c.url.find("://") + 3;
        const auto authority = c.url.substr(authorityStart, c.url.find('/', authorityStart) - authorityStart);
        auto response =
            parseResponse(roundTrip(proxy.port, c.method + " " + c.url + " HTTP/1.1\r\nHost: " + authority +
                                                    "\r\nConnection: close\r\n\r\n"));

        std::vector<std::string> arguments{"explain", "--url", c.url, "--method", c.method};
        if (c.app) arguments.insert(arguments.end(), {"--app", *c.app});
        ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        auto run = runProcess(ORLINTH_CLI_PATH, arguments, options);
        ASSERT_EQ(run.exitStatus, 0) << run.standardError;
        auto explanation = JSON::parse(run.standardOutput)["data"];

        EXPECT_EQ(explanation["answer"], c.expectedAnswer);
        const auto diagnostic = fieldValue(response.headers, "x-orlinth-rule");
        EXPECT_EQ(optionalText(explanation["diagnostic"]), diagnostic);
        const auto forwarding = fieldValue(response.headers, "X-Orlinth-Forwarding");
        EXPECT_EQ(optionalText(explanation["forwarding"]), forwarding);

        if (c.expectedAnswer == "upstream") {
            // Must stop the test on failure, because back() below would otherwise return an
            // earlier case's request or read an empty list.
            ASSERT_EQ(origin.requestCount(), sentBefore + 1);
            const auto received = origin.requests().back();
            const auto forwardedURL = explanation["forwardedURL"].get<std::string>();
            // Works for the explain.test cases too, since both forward groups point at this same
            // origin.
            EXPECT_EQ(originURL + received.target, forwardedURL);
            EXPECT_EQ(response.body, c.method + " " + received.target + " " +
                                         fieldValue(received.headers, "X-Req").value_or("-"));
            // The headers sent upstream are the explanation's, in order, then
            // the running proxy's hop marker.
            Fields expectedHeaders;
            for (const auto& field : explanation["upstreamRequestHeaders"])
                expectedHeaders.emplace_back(field["name"].get<std::string>(),
                                             field["value"].get<std::string>());
            auto receivedHeaders = received.headers;
            ASSERT_FALSE(receivedHeaders.empty());
            // Only the name is compared, then the field is removed, because the explanation's list
            // does not contain the running proxy's marker.
            EXPECT_EQ(receivedHeaders.back().first, "X-Orlinth-Hop");
            receivedHeaders.pop_back();
            EXPECT_EQ(receivedHeaders, expectedHeaders);
            // Compares presence only. The response rule is limited to GET, so POST cases and the
            // out-of-scope application expect neither the header nor a listed rule.
            EXPECT_EQ(fieldValue(response.headers, "X-Resp").has_value(),
                      !explanation["headerRules"]["response"].empty());
        } else {
            EXPECT_EQ(origin.requestCount(), sentBefore) << "answered by the proxy";
        }
        if (c.expectedAnswer == "mapLocal") {
            EXPECT_EQ(response.status, explanation["mapLocal"]["status"].get<unsigned>());
            // /local/app.js takes the first branch. /local/missing.js takes the other, where the
            // body must be the explanation's error text plus a newline.
            if (response.status == 200) {
                EXPECT_EQ(response.body, "let x = 1;");
                EXPECT_EQ(explanation["mapLocal"]["file"], (site.path() / "app.js").string());
            } else {
                EXPECT_EQ(response.body, explanation["mapLocal"]["error"].get<std::string>() + "\n");
            }
        }
        if (c.expectedAnswer == "mock") {
            EXPECT_EQ(response.status, explanation["mock"]["status"].get<unsigned>());
            EXPECT_EQ(response.body, explanation["mock"]["body"].get<std::string>());
        }
        if (c.expectedAnswer == "corsPreflight") {
            EXPECT_EQ(response.status, 204u);
        }
        if (c.expectedAnswer == "error") {
            EXPECT_EQ(response.status, 400u);
            EXPECT_EQ(response.body, explanation["error"].get<std::string>() + "\n");
        }
    }

    // A URL the proxy cannot take is refused with a clear error.
    auto bad = runProcess(ORLINTH_CLI_PATH, {"explain", "--url", "ftp://x/"}, {});
    EXPECT_EQ(bad.exitStatus, 2);
    EXPECT_EQ(JSON::parse(bad.standardError)["error"]["message"],
              "URL 无效：ftp://x/。需要完整的 http 或 https URL。");
}

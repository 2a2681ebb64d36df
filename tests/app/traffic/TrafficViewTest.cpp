// The traffic view on real parts: the app's view model running a real
// ProxyServer on loopback (its traffic log in a temporary home), real curl
// and bash, a local origin server, the real configuration repository.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/ProxyViewModel.hpp"
#include "app/traffic/ExchangePresentation.hpp"
#include "app/traffic/TrafficViewModel.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/platform/ChildProcess.hpp"
#include "core/platform/DistributedNotificationCenter.hpp"
#include "core/platform/ProxyRuntimeState.hpp"
#include "services/system/CLIInstaller.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "services/traffic/TrafficLog.hpp"
#include "support/DesktopSettings.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

bool waitFor(const std::function<bool()>& condition, int seconds = 60) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class SilentCenter : public DistributedNotificationCenter {
public:
    void post(std::string_view, std::string_view) override {}
};

class UnusedShellRunner : public PrivilegedShellRunner {
public:
    PrivilegedShellOutcome runPrivilegedShell(const std::string&) override { return {}; }
};

TrafficRecord record(std::string url, std::optional<std::string> diagnostic = "proxy=active; matched=none",
                     int status = 200) {
    TrafficRecord r;
    r.startedAt = currentTimeMilliseconds();
    r.method = "GET";
    r.url = std::move(url);
    r.answer = std::string(TrafficRecord::upstream);
    r.status = status;
    r.diagnostic = std::move(diagnostic);
    r.totalMs = 3;
    return r;
}

// A temporary desktop, the app's view model on it and its traffic view.
class TrafficView : public ::testing::Test {
protected:
    TrafficView() {
        authority = std::make_unique<CertificateAuthority>(CertificateAuthoritySettings::fromEnvironment());
        installer = std::make_unique<CLIInstaller>(home.root() / "bin" / "orlinthctl", home.root() / "app",
                                                   std::make_shared<UnusedShellRunner>());
    }
    ~TrafficView() override {
        traffic.reset();
        if (model && model->isRunning()) {
            bool done = false;
            model->stopProxyForTermination([&](bool) { done = true; });
            waitFor([&] { return done; });
        }
    }

    void makeModels(int maximumRows = TrafficListModel::defaultMaximumRows) {
        ProxyViewModelServices services;
        services.defaults = OrlinthDefaults::appDefaults();
        services.notificationCenter = std::make_shared<SilentCenter>();
        services.desktopProxyServices = desktopProxyServices();
        services.certificateAuthority = authority.get();
        services.cliInstaller = installer.get();
        services.observeExternalChanges = false;
        model = std::make_unique<ProxyViewModel>(std::move(services));
        traffic = std::make_unique<TrafficViewModel>(*model, model->trafficLog(), model->preferences(),
                                                     maximumRows);
    }

    std::uint16_t start() {
        model->startProxy();
        EXPECT_TRUE(waitFor([&] { return !model->isToggling(); }));
        EXPECT_TRUE(model->isRunning()) << model->errorText().toStdString();
        return model->activeListenPort().value_or(0);
    }

    QString roleOf(int row, TrafficListModel::Role role) {
        return traffic->model()->index(row, 0).data(role).toString();
    }
    int rows() { return traffic->model()->rowCount(); }
    bool waitForRows(int count) {
        return waitFor([&] { return rows() >= count; });
    }

    DesktopSettingsHome home;
    std::unique_ptr<CertificateAuthority> authority;
    std::unique_ptr<CLIInstaller> installer;
    std::unique_ptr<ProxyViewModel> model;
    std::unique_ptr<TrafficViewModel> traffic;
};

}  // namespace

TEST_F(TrafficView, ExchangesOfTheRunningProxyArriveLiveAndAreTheLogsRecords) {
    makeModels();
    OriginServer origin([](const OriginRequest& request) {
        return OriginReply::text(request.target == "/missing" ? "no" : "hello",
                                 request.target == "/missing" ? 404 : 200);
    });
    // Every application is handled (the default selection holds only the
    // browsers); a mock rule answers one path itself.
    model->setSourceApps("");
    for (const auto& rule : model->headerRules())
        model->deleteHeaderRule(QString::fromStdString(rule.id.string()));
    auto mock = model->addMockRule();
    model->setMockRuleField(mock, "urlContains", "/mocked");
    const auto port = start();
    ASSERT_NE(port, 0);
    // The running port is left for other programs, as headless mode does.
    EXPECT_EQ(ProxyRuntimeState::load().livePort(), port);

    const auto base = "http://127.0.0.1:" + std::to_string(origin.port());
    for (const auto* path : {"/first", "/missing", "/mocked"})
        ASSERT_TRUE(runCurl(port, {"-s", "-o", "/dev/null"}, base + path).succeeded());
    ASSERT_TRUE(waitForRows(3));
    ASSERT_EQ(rows(), 3);

    // Newest first, with what the list shows.
    struct Expected {
        const char* path;
        const char* status;
        const char* answer;
        bool ruleTouched;
    };
    const Expected expected[] = {{"/mocked", "200", "MOCK", true},
                                 {"/missing", "404", "上游", false},
                                 {"/first", "200", "上游", false}};
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(expected[row].path);
        EXPECT_EQ(roleOf(row, TrafficListModel::MethodRole), "GET");
        EXPECT_EQ(roleOf(row, TrafficListModel::HostRole),
                  QString::fromStdString("127.0.0.1:" + std::to_string(origin.port())));
        EXPECT_EQ(roleOf(row, TrafficListModel::PathRole), expected[row].path);
        EXPECT_EQ(roleOf(row, TrafficListModel::StatusRole), expected[row].status);
        EXPECT_EQ(roleOf(row, TrafficListModel::AnswerTextRole), expected[row].answer);
        EXPECT_EQ(traffic->model()->index(row, 0).data(TrafficListModel::RuleTouchedRole).toBool(),
                  expected[row].ruleTouched);
        EXPECT_FALSE(traffic->model()->index(row, 0).data(TrafficListModel::OutOfScopeRole).toBool());
        EXPECT_FALSE(roleOf(row, TrafficListModel::TimeRole).isEmpty());
    }
    EXPECT_EQ(roleOf(0, TrafficListModel::RulesRole), "MOCK /mocked");

    // The same records went to the traffic log file.
    model->trafficLog()->flush();
    auto written = readTrafficLog(model->trafficLog()->path());
    ASSERT_EQ(written.records.size(), 3u);
    EXPECT_EQ(written.records[0].url, base + "/first");
    EXPECT_EQ(written.records[2].answer, "mock");

    // The detail of a row: header sets and the matched rule's tab.
    traffic->select(0);
    auto* detail = traffic->detail();
    ASSERT_TRUE(detail->hasExchange());
    EXPECT_EQ(detail->url().toStdString(), base + "/mocked");
    EXPECT_EQ(detail->headerSets().size(), 4);
    ASSERT_EQ(detail->rules().size(), 1);
    EXPECT_EQ(detail->rules()[0].toMap()["tab"], "mock");

    model->stopProxy();
    ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
    EXPECT_EQ(ProxyRuntimeState::load().runningPort, std::nullopt);
    EXPECT_EQ(ProxyRuntimeState::load().lastPort, port);
}

TEST_F(TrafficView, ExchangesOfAnApplicationOutsideTheSelectionAreGreyed) {
    makeModels();
    // curl is not selected: the engine proxies it as it is.
    model->setSourceApps("orlinth-test-browser");
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("plain"); });
    const auto port = start();
    ASSERT_TRUE(
        runCurl(port, {"-s", "-o", "/dev/null"}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/x")
            .succeeded());
    ASSERT_TRUE(waitForRows(1));
    EXPECT_TRUE(traffic->model()->index(0, 0).data(TrafficListModel::OutOfScopeRole).toBool())
        << roleOf(0, TrafficListModel::AppRole).toStdString();
    EXPECT_EQ(roleOf(0, TrafficListModel::AppRole), "curl");
    traffic->select(0);
    EXPECT_TRUE(traffic->detail()->outOfScope());
    EXPECT_TRUE(traffic->detail()->rules().isEmpty());

    // The chooser offers curl as an app seen lately; added, it is no longer
    // offered and its next exchange is the rules'.
    ASSERT_TRUE(waitFor([&] { return !traffic->recentApps().isEmpty(); }));
    const auto recent = traffic->recentApps().first().toMap();
    EXPECT_EQ(recent.value("executableName").toString(), "curl");
    EXPECT_EQ(traffic->recentApps().size(), 1);
    int changes = 0;
    QObject::connect(traffic.get(), &TrafficViewModel::recentAppsChanged, [&] { ++changes; });
    ASSERT_TRUE(model->addSourceApp(recent.value("executableName").toString()));
    EXPECT_GE(changes, 1);
    EXPECT_TRUE(traffic->recentApps().isEmpty());
    ASSERT_TRUE(
        runCurl(port, {"-s", "-o", "/dev/null"}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/y")
            .succeeded());
    ASSERT_TRUE(waitForRows(2));
    EXPECT_FALSE(traffic->model()->index(0, 0).data(TrafficListModel::OutOfScopeRole).toBool());
    // Without a selection every app is in scope: nothing to offer.
    model->setSourceApps("");
    EXPECT_TRUE(traffic->recentApps().isEmpty());
}

TEST_F(TrafficView, TheListKeepsTheNewestRowsUpToItsBound) {
    makeModels(50);
    // Records handed over by the engine's interface, more than the list holds,
    // written to the file or not.
    auto log = model->trafficLog();
    for (int i = 0; i < 130; ++i) {
        if (i == 100) log->setSettings({false, false});
        log->submit(record("http://bound.test/" + std::to_string(i)));
    }
    ASSERT_TRUE(waitFor([&] { return rows() == 50 && roleOf(0, TrafficListModel::PathRole) == "/129"; }));
    EXPECT_EQ(roleOf(49, TrafficListModel::PathRole), "/80");
    EXPECT_EQ(traffic->allRows()->count(), 50);

    // Paused: what arrives is not shown; cleared: nothing is.
    traffic->setPaused(true);
    log->submit(record("http://bound.test/paused"));
    traffic->flush();
    EXPECT_EQ(roleOf(0, TrafficListModel::PathRole), "/129");
    traffic->setPaused(false);
    traffic->select(0);
    traffic->clear();
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(traffic->detail()->hasExchange());
}

TEST(TrafficListModel, CapturedBodiesStayWithinTheBudgetOldestLetGoFirst) {
    TrafficListModel list(100, 3000);
    for (int i = 0; i < 5; ++i) {
        auto r = std::make_shared<TrafficRecord>(record("http://b.test/" + std::to_string(i)));
        r->responseBody = TrafficBody{std::string(1000, 'x'), false, false};
        r->responseBodySize = 1000;
        list.prepend({r});
    }
    EXPECT_EQ(list.heldBodyBytes(), 3000u);
    // The three newest keep their bodies.
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(list.recordOfId(list.idAt(row))->responseBody.has_value(), row < 3) << row;
}

TEST_F(TrafficView, TheFilterMatchesTextAndRuleTouchedExchanges) {
    makeModels();
    auto log = model->trafficLog();
    auto app =
        record("http://api.example.test/users?id=1", "proxy=active; forward=api.example.test; app=Firefox");
    app.app = "Firefox";
    log->submit(app);
    log->submit(record("http://static.example.test/logo.png", "proxy=active; matched=none", 404));
    log->submit(record("http://cdn.other.test/app.js", "proxy=active; header=request:X-Trace[url=cdn]"));
    ASSERT_TRUE(waitForRows(3));

    struct Case {
        const char* text;
        bool onlyRuleTouched;
        std::vector<QString> paths;
    };
    const Case cases[] = {
        {"", false, {"/app.js", "/logo.png", "/users?id=1"}},
        {"EXAMPLE", false, {"/logo.png", "/users?id=1"}},
        {"firefox", false, {"/users?id=1"}},
        {"404", false, {"/logo.png"}},
        {"", true, {"/app.js", "/users?id=1"}},
        {"example", true, {"/users?id=1"}},
        {"nothing-like-this", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.onlyRuleTouched ? " (rules)" : ""));
        traffic->model()->setFilterText(c.text);
        traffic->model()->setOnlyRuleTouched(c.onlyRuleTouched);
        std::vector<QString> paths;
        for (int row = 0; row < rows(); ++row) paths.push_back(roleOf(row, TrafficListModel::PathRole));
        EXPECT_EQ(paths, c.paths);
    }
}

TEST_F(TrafficView, RulesMadeFromAnExchangeAreSavedBesideRulesSavedMeanwhile) {
    makeModels();
    OriginServer origin([](const OriginRequest&) {
        return OriginReply::text("{\"user\":{\"id\":7}}", 201, {{"Content-Type", "application/json"}});
    });
    traffic->setCaptureBodies(true);
    const auto port = start();
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/api/user?id=7";
    ASSERT_TRUE(runCurl(port, {"-s", "-o", "/dev/null", "-X", "POST"}, url).succeeded());
    ASSERT_TRUE(waitForRows(1));
    traffic->select(0);
    // The JSON body, pretty-printed.
    EXPECT_EQ(traffic->detail()->responseBody()["kind"], "json");
    EXPECT_EQ(traffic->detail()->responseBody()["text"], "{\n  \"user\": {\n    \"id\": 7\n  }\n}");

    // Another writer (orlinthctl) saves a rule the panel has not seen.
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<SilentCenter>());
    const auto other = Uuid::random();
    auto saved = repository.update(
        [&](OrlinthConfigurationSnapshot& snapshot) -> OrlinthConfigurationRepository::Status {
            snapshot.corsRules.push_back(CORSRule{other, "elsewhere.test", true});
            return std::monostate{};
        },
        false);
    ASSERT_TRUE(saved.ok());

    const std::string withoutQuery = "http://127.0.0.1:" + std::to_string(origin.port()) + "/api/user";
    QString createdTab;
    QObject::connect(traffic.get(), &TrafficViewModel::ruleCreated,
                     [&](const QString& tab, const QString&) { createdTab = tab; });
    traffic->makeMockRule();
    EXPECT_EQ(createdTab, "mock");
    traffic->makeForwardRule();
    EXPECT_EQ(createdTab, "forwarding");
    traffic->makeHeaderRule();
    EXPECT_EQ(createdTab, "headers");

    auto stored = repository.loadConfiguration();
    ASSERT_EQ(stored.mockRules.size(), 1u);
    EXPECT_EQ(stored.mockRules[0].urlContains, withoutQuery);
    EXPECT_EQ(stored.mockRules[0].methods, "POST");
    EXPECT_EQ(stored.mockRules[0].statusCodeText, "201");
    EXPECT_EQ(stored.mockRules[0].responseBody, "{\"user\":{\"id\":7}}");
    EXPECT_TRUE(stored.mockRules[0].isEnabled);
    ASSERT_EQ(stored.forwardRuleGroups.size(), 1u);
    ASSERT_EQ(stored.forwardRuleGroups[0].rules.size(), 1u);
    EXPECT_EQ(stored.forwardRuleGroups[0].rules[0].matchText, "127.0.0.1:" + std::to_string(origin.port()));
    EXPECT_FALSE(stored.forwardRuleGroups[0].isEnabled);
    // Beside the default configuration's header rule.
    ASSERT_EQ(stored.additionalHeaders.size(), 2u);
    auto header =
        std::find_if(stored.additionalHeaders.begin(), stored.additionalHeaders.end(),
                     [&](const HTTPHeader& rule) { return rule.rules.urlContains == withoutQuery; });
    ASSERT_NE(header, stored.additionalHeaders.end());
    EXPECT_FALSE(header->isEnabled);
    EXPECT_EQ(header->headersText, "X-Debug-Mode: local");
    // The rule saved meanwhile is kept.
    ASSERT_EQ(stored.cors.rules.size(), 1u);
    EXPECT_EQ(stored.cors.rules[0].id, other);

    // The mock answers the next request at once.
    ASSERT_TRUE(waitFor([&] { return model->runningConfiguration()->mockRules.size() == 1; }));
    auto mocked = runCurl(port, {"-s", "-X", "POST"}, url);
    EXPECT_EQ(mocked.standardOutput, "{\"user\":{\"id\":7}}");
}

TEST_F(TrafficView, CurlTextAndResendReproduceTheRequest) {
    makeModels();
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("ok"); });
    traffic->setCaptureBodies(true);
    EXPECT_EQ(TrafficLogSettings::load(model->preferences()->read()).captureBodies, true);
    const auto port = start();
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/submit?q=a%20b";
    ASSERT_TRUE(runCurl(port,
                        {"-s", "-o", "/dev/null", "-H", "X-Token: it's \"quoted\"", "-H",
                         "Content-Type: application/json", "--data-binary", "{\"name\":\"Zoë $HOME\"}"},
                        url)
                    .succeeded());
    ASSERT_TRUE(waitForRows(1));
    traffic->select(0);

    auto sameRequest = [&](const OriginRequest& request) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/submit?q=a%20b");
        EXPECT_EQ(fieldValue(request.headers, "X-Token"), "it's \"quoted\"");
        EXPECT_EQ(request.body, "{\"name\":\"Zoë $HOME\"}");
    };
    ASSERT_EQ(origin.requestCount(), 1u);
    sameRequest(origin.requests()[0]);

    // Straight to the origin, and through the proxy (a new exchange).
    for (bool throughProxy : {false, true}) {
        SCOPED_TRACE(throughProxy ? "through the proxy" : "direct");
        auto text = traffic->curlText(throughProxy);
        ASSERT_FALSE(text.isEmpty()) << traffic->actionText().toStdString();
        ProcessOptions options;
        options.environmentRemovals = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
        auto ran = runProcess("/bin/bash", {"-c", text.toStdString() + " -s -o /dev/null"}, options);
        ASSERT_TRUE(ran.succeeded()) << ran.standardError;
        ASSERT_TRUE(waitUntil([&] { return origin.requestCount() == (throughProxy ? 3u : 2u); }));
        sameRequest(origin.requests().back());
    }
    ASSERT_TRUE(waitForRows(2));

    // Sent again by the app through the running proxy.
    traffic->select(rows() - 1);
    traffic->resend();
    ASSERT_TRUE(waitForRows(3));
    ASSERT_EQ(origin.requestCount(), 4u);
    sameRequest(origin.requests().back());
    EXPECT_TRUE(waitFor([&] { return traffic->actionText().contains("200"); }))
        << traffic->actionText().toStdString();

    // Exported as HAR: the selected rows, or all.
    traffic->select(0);
    traffic->select(1, true);
    auto path = traffic->exportHAR(false, QString::fromStdString((home.root() / "two.har").string()));
    ASSERT_FALSE(path.isEmpty()) << traffic->actionText().toStdString();
    auto har = JSON::parse(readFile(path.toStdString()));
    EXPECT_EQ(har["log"]["entries"].size(), 2u);
    path = traffic->exportHAR(true, QString::fromStdString((home.root() / "all.har").string()));
    EXPECT_EQ(JSON::parse(readFile(path.toStdString()))["log"]["entries"].size(), 3u);
}

TEST(ExchangePresentation, MatchedRulesAreReadFromTheDiagnosticValue) {
    auto rules = exchange::matchedRules(
        "proxy=active; header=request:X-A,X-B[url=/api]; forward=api.test; cors=/graphql; mock=/user; "
        "app=Firefox; diagnostic=libproc=hit; selectedApps=firefox");
    ASSERT_EQ(rules.size(), 4u);
    const std::pair<const char*, const char*> expected[] = {{"headers", "request:X-A,X-B[url=/api]"},
                                                            {"forwarding", "api.test"},
                                                            {"cors", "/graphql"},
                                                            {"mock", "/user"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rules[i].tab, expected[i].first);
        EXPECT_EQ(rules[i].text, expected[i].second);
    }
    EXPECT_TRUE(exchange::matchedRules("proxy=active; matched=none; app=all").empty());
}

TEST(ExchangePresentation, BodiesAreShownByWhatTheyHold) {
    struct Case {
        std::optional<TrafficBody> body;
        std::uint64_t size;
        std::string type;
        const char* kind;
        const char* textStart;
    };
    const Case cases[] = {
        {TrafficBody{"[1,{\"a\":true}]", false, false}, 13, "application/json", "json", "[\n  1,"},
        {TrafficBody{"{\"a\":", false, true}, 5000000, "application/json", "text", "{\"a\":"},
        {TrafficBody{"hello", false, false}, 5, "text/plain; charset=utf-8", "text", "hello"},
        {TrafficBody{base64Encoded(std::string("\x89PNG\r\n", 6)), true, false}, 6, "image/png", "image", ""},
        {TrafficBody{base64Encoded(std::string("\x00\x01\xff", 3)), true, false}, 3,
         "application/octet-stream", "hex", "00000000  00 01 ff"},
        {std::nullopt, 42, "text/html", "notCaptured", ""},
        {std::nullopt, 0, "", "none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto view = exchange::bodyView(c.body, c.size, c.type);
        EXPECT_EQ(view["kind"].toString(), c.kind);
        EXPECT_TRUE(view["text"].toString().startsWith(QString(c.textStart)) || !*c.textStart)
            << view["text"].toString().toStdString();
        EXPECT_EQ(view["truncated"].toBool(), c.body && c.body->truncated);
    }
    auto image = exchange::bodyView(TrafficBody{"AAEC", true, false}, 3, "image/png");
    EXPECT_EQ(image["source"].toString(), "data:image/png;base64,AAEC");
}

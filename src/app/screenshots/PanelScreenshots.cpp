// Renders the real panel (QML and view model) into PNG files, for the
// documentation: light and dark, main window and tray popup, each tab.
// Usage: orlinth_screenshots <folder> [suffix]. Runs in a temporary home with
// sample rules; use QT_QPA_PLATFORM=offscreen and QT_SCALE_FACTOR as needed.
#include <stdlib.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <cstdio>
#include <filesystem>

#include "app/ProxyViewModel.hpp"
#include "app/UpstreamPanelModel.hpp"
#include "app/traffic/TrafficViewModel.hpp"
#include "services/traffic/TrafficLog.hpp"

namespace {

void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void sampleRules(orlinth::ProxyViewModel& model) {
    auto group = model.addForwardRuleGroup();
    model.setForwardRuleGroupField(group, "name", "本地调试");
    const auto& entry = model.forwardRuleGroups().back().rules.front();
    auto entryId = QString::fromStdString(entry.id.string());
    model.setForwardRuleEntryField(group, entryId, "matchText", "api.example.com");
    model.setForwardRuleEntryField(group, entryId, "targetURL", "http://127.0.0.1:3000");
    model.setForwardRuleEntryField(group, entryId, "methods", "GET, POST");
    auto header = model.addHeaderRule();
    model.setHeaderRuleField(header, "headersText", "X-Trace-Id: abc123\nX-Debug-Mode: local");
    model.setHeaderRuleField(header, "urlContains", "/graphql");
    auto cors = model.addCORSRule();
    model.setCORSRuleField(cors, "urlContains", "api.example.com");
    auto mock = model.addMockRule();
    model.setMockRuleField(mock, "urlContains", "/api/user");
    model.setMockRuleField(mock, "methods", "GET");
    auto local = model.addMapLocalRule();
    model.setMapLocalRuleField(local, "urlContains", "localhost:5173/assets");
    model.setMapLocalRuleField(local, "localPath", "/home/dev/web/dist/assets");
    auto throttle = model.addThrottleRule();
    model.applyThrottlePreset(throttle, "Slow 4G");
    auto video = model.addThrottleRule();
    model.setThrottleRuleField(video, "urlContains", "/video/");
    model.setThrottleRuleField(video, "latencyMs", "0");
    model.setThrottleRuleField(video, "downloadKiBps", "1000");
    model.setThrottleRuleField(video, "uploadKiBps", "0");
}

orlinth::TrafficRecord sampleExchange(std::int64_t startedAt, std::string method, std::string url,
                                      std::string answer, std::optional<int> status, std::string diagnostic,
                                      std::string app, double totalMs, std::uint64_t size) {
    orlinth::TrafficRecord record;
    record.startedAt = startedAt;
    record.method = std::move(method);
    record.url = std::move(url);
    record.answer = std::move(answer);
    record.status = status;
    if (!diagnostic.empty()) record.diagnostic = std::move(diagnostic);
    record.app = std::move(app);
    record.totalMs = totalMs;
    record.responseBodySize = size;
    return record;
}

// Exchanges of a short debugging session, as the engine would hand them over.
void sampleTraffic(orlinth::TrafficLog& log) {
    using orlinth::TrafficRecord;
    const std::int64_t start = 1765782062345;
    auto user = sampleExchange(start, "GET", "https://api.example.com/api/user?id=42",
                               std::string(TrafficRecord::mock), 200,
                               "proxy=active; mock=/api/user; app=Firefox", "Firefox", 2, 64);
    user.requestHeaders = {
        {"Host", "api.example.com"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
        {"Accept", "application/json"},
        {"Cookie", "session=4f2a…"}};
    user.responseHeaders = {{"Content-Type", "application/json; charset=utf-8"},
                            {"x-orlinth-rule", "proxy=active; mock=/api/user; app=Firefox"}};
    const std::string body =
        R"({"id":42,"name":"林小雨","roles":["admin","editor"],"team":{"id":7,"name":"Web"},"active":true})";
    user.responseBody = orlinth::TrafficBody{body, false, false};
    user.responseBodySize = body.size();
    log.submit(user);
    auto graphql = sampleExchange(start + 180, "POST", "https://api.example.com/graphql",
                                  std::string(TrafficRecord::upstream), 200,
                                  "proxy=active; header=request:X-Trace-Id,X-Debug-Mode[url=/graphql]; "
                                  "forward=api.example.com; app=Firefox",
                                  "Firefox", 48, 3280);
    graphql.forwardedURL = "http://127.0.0.1:3000/graphql";
    log.submit(graphql);
    log.submit(sampleExchange(start + 240, "OPTIONS", "https://api.example.com/api/cart",
                              std::string(TrafficRecord::corsPreflight), 204,
                              "proxy=active; cors=api.example.com; app=Firefox", "Firefox", 1, 0));
    log.submit(sampleExchange(start + 420, "GET", "https://static.example.com/img/logo.png",
                              std::string(TrafficRecord::upstream), 200,
                              "proxy=active; matched=none; app=Firefox", "Firefox", 31, 18432));
    auto tunnel = sampleExchange(start + 900, "CONNECT", "push.example.net:443",
                                 std::string(TrafficRecord::tunnel), std::nullopt, "", "Slack", 12000, 0);
    tunnel.bytesUp = 2100;
    tunnel.bytesDown = 9800;
    log.submit(tunnel);
    auto check = sampleExchange(start + 1500, "GET", "http://updates.example.org/check?v=3",
                                std::string(TrafficRecord::upstream), 200, "", "curl", 95, 120);
    check.appExecutable = "curl";
    log.submit(check);
    auto script = sampleExchange(start + 1800, "GET", "http://127.0.0.1:5173/@vite/client",
                                 std::string(TrafficRecord::upstream), 200, "", "node", 12, 2400);
    script.appExecutable = "node";
    log.submit(script);
    auto failed = sampleExchange(start + 2100, "GET", "https://api.example.com/api/orders",
                                 std::string(TrafficRecord::engineError), 502, "proxy=active; matched=error",
                                 "Firefox", 4, 96);
    failed.error = "无法连接上游 127.0.0.1:3000：Connection refused";
    log.submit(failed);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: orlinth_screenshots <folder> [suffix]\n", stderr);
        return 2;
    }
    // A home of its own: nothing of the user's configuration is read or written.
    char pattern[] = "/tmp/orlinth-screenshots-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);

    QGuiApplication application(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QDir().mkpath(folder);
    int status = 0;
    {
        auto services = orlinth::ProxyViewModelServices::standard();
        services.observeExternalChanges = false;
        orlinth::ProxyViewModel model(std::move(services));
        sampleRules(model);
        orlinth::TrafficViewModel traffic(model, model.trafficLog(), model.preferences());
        orlinth::UpstreamPanelModel upstream(model.preferences());
        (void)upstream.apply("http://alice:s3cret@proxy.corp.example:3128", "10.0.0.0/8, .corp.example");
        sampleTraffic(*model.trafficLog());
        traffic.flush();
        // The mocked exchange (the oldest row), its JSON answer shown.
        traffic.select(traffic.model()->rowCount() - 1);

        struct Shot {
            QString mode;
            int width;
            QString tab;
        };
        const QList<Shot> shots{{"window", 760, "forwarding"}, {"popup", 540, "forwarding"},
                                {"window", 760, "headers"},    {"window", 760, "cors"},
                                {"window", 760, "mock"},       {"window", 760, "mapLocal"},
                                {"window", 760, "throttle"},   {"window", 760, "traffic"},
                                {"popup", 540, "traffic"},     {"popup", 540, "throttle"}};
        // The last shot: the proxy running on a fixed port, an edit the
        // validator refused (the banner and the field's own message).
        auto debugging = [&](QQmlEngine& engine) {
            (void)model.setFixedPort("18899");
            model.startProxy();
            QElapsedTimer waited;
            waited.start();
            while (model.isToggling() && waited.elapsed() < 60000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            const auto& group = model.forwardRuleGroups().back();
            model.setForwardRuleEntryField(QString::fromStdString(group.id.string()),
                                           QString::fromStdString(group.rules.front().id.string()),
                                           "targetURL", "127.0.0.1:3000");
            QQuickView view(&engine, nullptr);
            view.setInitialProperties({{"widthMode", "adaptive"}, {"selectedTab", "forwarding"}});
            view.setResizeMode(QQuickView::SizeRootObjectToView);
            view.setSource(QUrl("qrc:/qml/ProxyPanel.qml"));
            view.resize(760, 1100);
            view.show();
            settle(400);
            auto name = QString("%1/window-light-debugging%2.png").arg(folder, suffix);
            if (!view.grabWindow().save(name)) status = 1;
            std::printf("%s\n", qPrintable(name));
            bool stopped = false;
            model.stopProxyForTermination([&](bool) { stopped = true; });
            while (!stopped) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        };
        for (const QString scheme : {"light", "dark"}) {
            QQmlEngine engine;
            engine.rootContext()->setContextProperty("viewModel", &model);
            engine.rootContext()->setContextProperty("trafficView", &traffic);
            engine.rootContext()->setContextProperty("upstreamPanel", &upstream);
            engine.rootContext()->setContextProperty("colorSchemeOverride", scheme);
            for (const auto& shot : shots) {
                if (scheme == "dark" && shot.tab != "forwarding" && shot.tab != "traffic" &&
                    shot.tab != "mapLocal" && shot.tab != "throttle")
                    continue;
                QQuickView view(&engine, nullptr);
                view.setInitialProperties(
                    {{"widthMode", shot.mode == "popup" ? "fixed" : "adaptive"}, {"selectedTab", shot.tab}});
                view.setResizeMode(QQuickView::SizeRootObjectToView);
                view.setSource(QUrl("qrc:/qml/ProxyPanel.qml"));
                if (view.status() != QQuickView::Ready) {
                    for (const auto& error : view.errors())
                        std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
                    status = 1;
                    continue;
                }
                const bool traffic = shot.tab == "traffic";
                if (traffic)
                    if (auto* pages = view.rootObject()->findChild<QObject*>("detailPages"))
                        pages->setProperty("currentIndex", 3);
                // Tall enough for the traffic detail and for the rows of
                // the later rule kinds.
                const bool rows = shot.tab == "mapLocal" || shot.tab == "throttle";
                view.resize(shot.width, traffic ? 1560 : rows ? 1250 : 900);
                view.show();
                settle(400);
                auto name = QString("%1/%2-%3-%4%5.png").arg(folder, shot.mode, scheme, shot.tab, suffix);
                if (!view.grabWindow().save(name)) status = 1;
                std::printf("%s\n", qPrintable(name));
            }
            if (scheme == "light") debugging(engine);
            // The app chooser with the apps seen lately outside the selection.
            {
                model.setSourceApps("firefox-esr");
                QQuickView view(&engine, nullptr);
                view.setInitialProperties({{"widthMode", "adaptive"}, {"selectedTab", "forwarding"}});
                view.setResizeMode(QQuickView::SizeRootObjectToView);
                view.setSource(QUrl("qrc:/qml/ProxyPanel.qml"));
                view.resize(760, 900);
                view.show();
                settle(200);
                if (auto* sheet = view.rootObject()->findChild<QObject*>("appSheet"))
                    QMetaObject::invokeMethod(sheet, "open");
                settle(400);
                auto name = QString("%1/window-%2-chooser%3.png").arg(folder, scheme, suffix);
                if (!view.grabWindow().save(name)) status = 1;
                std::printf("%s\n", qPrintable(name));
                model.setSourceApps("");
            }
        }
    }
    std::filesystem::remove_all(home);
    return status;
}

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
#include <QQuickView>

#include <cstdio>
#include <filesystem>

#include "app/ProxyViewModel.hpp"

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

        struct Shot {
            QString mode;
            int width;
            QString tab;
        };
        const QList<Shot> shots{{"window", 760, "forwarding"},
                                {"popup", 540, "forwarding"},
                                {"window", 760, "headers"},
                                {"window", 760, "cors"},
                                {"window", 760, "mock"}};
        for (const QString scheme : {"light", "dark"}) {
            QQmlEngine engine;
            engine.rootContext()->setContextProperty("viewModel", &model);
            engine.rootContext()->setContextProperty("colorSchemeOverride", scheme);
            for (const auto& shot : shots) {
                if (scheme == "dark" && shot.tab != "forwarding") continue;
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
                view.resize(shot.width, 900);
                view.show();
                settle(400);
                auto name = QString("%1/%2-%3-%4%5.png").arg(folder, shot.mode, scheme, shot.tab, suffix);
                if (!view.grabWindow().save(name)) status = 1;
                std::printf("%s\n", qPrintable(name));
            }
        }
    }
    std::filesystem::remove_all(home);
    return status;
}

// The traffic tab under a stream of exchanges: 1,000 records a second for
// 30 s handed to the traffic log from a thread of their own (as the engine's
// loops do), with the real panel showing the traffic tab. Measures how late
// a 10 ms main-thread timer fires (the event loop's latency), the rows the
// list holds, and the resident memory. Runs in a temporary home; use
// QT_QPA_PLATFORM=offscreen. Usage: orlinth_bench_traffic [seconds] [rate].
#include <stdlib.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ProxyViewModel.hpp"
#include "app/traffic/TrafficViewModel.hpp"
#include "services/traffic/TrafficLog.hpp"

namespace {

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

orlinth::TrafficRecord sample(int i) {
    orlinth::TrafficRecord record;
    record.startedAt = orlinth::currentTimeMilliseconds();
    record.method = i % 5 == 0 ? "POST" : "GET";
    record.url =
        "https://api" + std::to_string(i % 7) + ".example.com/v1/items/" + std::to_string(i) + "?page=2";
    record.answer = i % 11 == 0 ? "mock" : "upstream";
    record.status = i % 13 == 0 ? 404 : 200;
    record.diagnostic = i % 3 == 0 ? "proxy=active; header=request:X-Trace-Id[url=/v1]; app=Firefox"
                                   : "proxy=active; matched=none; app=Firefox";
    record.app = "Firefox";
    record.totalMs = 12.5;
    record.requestHeaders = {
        {"Host", "api.example.com"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
        {"Accept", "application/json"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Cookie", "session=0123456789abcdef0123456789abcdef"}};
    record.upstreamRequestHeaders = record.requestHeaders;
    record.responseHeaders = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    record.upstreamResponseHeaders = record.responseHeaders;
    std::string body = "{\"items\":[";
    while (body.size() < 1024) body += "{\"id\":" + std::to_string(i) + ",\"name\":\"item\"},";
    body += "{}]}";
    record.responseBody = orlinth::TrafficBody{body, false, false};
    record.responseBodySize = body.size();
    return record;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
    char pattern[] = "/tmp/orlinth-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    QGuiApplication application(argc, argv);
    int status = 0;
    {
        auto services = orlinth::ProxyViewModelServices::standard();
        services.observeExternalChanges = false;
        orlinth::ProxyViewModel model(std::move(services));
        orlinth::TrafficViewModel traffic(model, model.trafficLog(), model.preferences());
        QQmlEngine engine;
        engine.rootContext()->setContextProperty("viewModel", &model);
        engine.rootContext()->setContextProperty("trafficView", &traffic);
        QQuickView view(&engine, nullptr);
        view.setInitialProperties({{"widthMode", "adaptive"}, {"selectedTab", "traffic"}});
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setSource(QUrl("qrc:/qml/ProxyPanel.qml"));
        if (view.status() != QQuickView::Ready) return 1;
        view.resize(760, 900);
        // ORLINTH_BENCH_NO_VIEW: the model alone, without the panel drawing it.
        if (!qEnvironmentVariableIsSet("ORLINTH_BENCH_NO_VIEW")) view.show();
        const double idleMiB = residentMiB();

        // The feeder: `rate` records a second, in 10 ms steps.
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            auto log = model.trafficLog();
            auto next = std::chrono::steady_clock::now();
            const int perStep = std::max(1, rate / 100);
            int i = 0;
            for (int step = 0; step < seconds * 100; ++step) {
                for (int k = 0; k < perStep; ++k) log->submit(sample(i++));
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
            done = true;
        });

        std::vector<double> lateness;
        int maxRows = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 expected = 10;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            lateness.push_back(static_cast<double>(std::max<qint64>(0, now - expected)));
            expected = now + 10;
            maxRows = std::max(maxRows, traffic.allRows()->count());
            if (done) QCoreApplication::quit();
        });
        tick.start();
        QCoreApplication::exec();
        feeder.join();
        traffic.flush();
        maxRows = std::max(maxRows, traffic.allRows()->count());

        std::sort(lateness.begin(), lateness.end());
        auto at = [&](double q) {
            return lateness.empty() ? 0 : lateness[static_cast<std::size_t>(q * (lateness.size() - 1))];
        };
        std::printf(
            "records: %d/s for %d s; main-thread timer lateness median %.1f ms, p95 %.1f ms, max %.1f ms "
            "(%zu ticks)\n",
            rate, seconds, at(0.5), at(0.95), lateness.empty() ? 0 : lateness.back(), lateness.size());
        std::printf("rows held: at most %d (bound %d); captured body bytes held %.1f MiB\n", maxRows,
                    orlinth::TrafficListModel::defaultMaximumRows,
                    static_cast<double>(traffic.allRows()->heldBodyBytes()) / (1024 * 1024));
        std::printf("resident memory: %.1f MiB with the panel open, %.1f MiB at the end\n", idleMiB,
                    residentMiB());
        if (maxRows > orlinth::TrafficListModel::defaultMaximumRows) status = 1;
    }
    std::filesystem::remove_all(home);
    return status;
}

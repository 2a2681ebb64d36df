// Main-thread time of one keystroke in a rule field: the view model's field
// setter, which saves the configuration (load, change, validate, write) and
// updates the list model. Runs in a temporary home; prints the median and the
// 95th percentile in milliseconds.
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/ProxyViewModel.hpp"

int main(int argc, char** argv) {
    char pattern[] = "/tmp/orlinth-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    QCoreApplication application(argc, argv);
    std::vector<double> samples;
    {
        auto services = orlinth::ProxyViewModelServices::standard();
        services.observeExternalChanges = false;
        orlinth::ProxyViewModel model(std::move(services));
        // A realistic configuration: a few dozen rules of each kind.
        for (int i = 0; i < 30; ++i) {
            auto mock = model.addMockRule();
            model.setMockRuleField(mock, "urlContains", QString("/api/%1").arg(i));
            auto cors = model.addCORSRule();
            model.setCORSRuleField(cors, "urlContains", QString("/cors/%1").arg(i));
        }
        auto target = model.addMockRule();
        QString text;
        for (int i = 0; i < 200; ++i) {
            text += QChar('a' + i % 26);
            QElapsedTimer timer;
            timer.start();
            model.setMockRuleField(target, "urlContains", "/typed/" + text);
            samples.push_back(timer.nsecsElapsed() / 1e6);
        }
    }
    std::sort(samples.begin(), samples.end());
    std::printf("keystroke (save) median %.2f ms, p95 %.2f ms, max %.2f ms over %zu keystrokes\n",
                samples[samples.size() / 2], samples[samples.size() * 95 / 100], samples.back(),
                samples.size());
    std::filesystem::remove_all(home);
    return 0;
}

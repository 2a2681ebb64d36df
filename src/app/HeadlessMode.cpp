#include "app/HeadlessMode.hpp"

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthConfigurationValidator.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/configuration/OrlinthNotificationNames.hpp"
#include "core/configuration/RunningConfiguration.hpp"
#include "core/model/ProxyConfiguration.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "core/platform/DBusNotificationObserver.hpp"
#include "core/platform/FilePreferenceStore.hpp"
#include "core/platform/PreferenceFileWatcher.hpp"
#include "services/proxy/ProxyServer.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/RootCertificateMonitor.hpp"
#include "services/system/SystemProxyController.hpp"
#include "services/traffic/TrafficLog.hpp"

namespace orlinth {

namespace {

// One compact JSON line per event, flushed at once; safe from any thread.
class EventPrinter {
public:
    void print(const ProxyEvent& event) { print(event.toJSON()); }
    void print(const JSON& event) {
        auto line = event.dump(-1, ' ', false, JSON::error_handler_t::replace);
        line += '\n';
        std::lock_guard guard(lock_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex lock_;
};

// The stored configuration as the application runs it: normalized by the
// validator. A stored configuration that no longer passes the validator is
// run as stored (the repository already dropped what it could not read).
ProxyConfiguration storedConfiguration(const OrlinthConfigurationRepository& repository) {
    std::string warning;
    auto configuration = runningConfiguration(repository, &warning);
    if (!warning.empty())
        std::fprintf(stderr,
                     "orlinth: the stored configuration does not validate (%s); running it as stored\n",
                     warning.c_str());
    return configuration;
}

JSON systemProxyEvent(std::string_view state) {
    return JSON{{"event", "systemProxy"}, {"state", state}};
}

}  // namespace

int runHeadless(const HeadlessOptions& options) {
    // A reader of the event lines that goes away must not end the proxy
    // before it has stopped cleanly.
    std::signal(SIGPIPE, SIG_IGN);
    EventPrinter printer;
    auto preferences = OrlinthDefaults::appDefaults();
    OrlinthConfigurationRepository repository(preferences, std::make_shared<DBusNotificationCenter>());

    // Settings an earlier run left pointing at a proxy that no longer runs are
    // put back before anything else.
    std::unique_ptr<SystemProxyController> systemProxy;
    if (options.systemProxy) {
        systemProxy = std::make_unique<SystemProxyController>(preferences);
        auto stale = systemProxy->restoreStaleIfNeeded(ProxyConfiguration{}.listenPort);
        if (!stale)
            printer.print(ProxyEvent::failure(stale.error().description()));
        else if (*stale)
            printer.print(systemProxyEvent("staleRestored"));
    }

    auto configuration = storedConfiguration(repository);
    if (options.port) configuration.listenPort = *options.port;

    ProxyServer server(std::move(configuration),
                       [&printer](const ProxyEvent& event) { printer.print(event); });
    // Finished exchanges go to the traffic log, as its stored settings say.
    auto trafficLog = std::make_shared<TrafficLog>(TrafficLog::Options{});
    trafficLog->setSettings(TrafficLogSettings::load(preferences->read()));
    server.setTrafficLog(trafficLog);

    boost::asio::io_context mainLoop(1);
    boost::asio::signal_set signals(mainLoop, SIGTERM, SIGINT, SIGHUP);

    auto started = server.start();
    if (started) {
        if (auto reachable = server.verifyLocalServiceReachable(); !reachable) started = reachable.error();
    }
    if (!started) {
        printer.print(ProxyEvent::failure(started.error().description()));
        server.stop();
        return 1;
    }
    if (systemProxy) {
        const std::uint16_t port = server.listenPort().value_or(0);
        if (auto applied = systemProxy->apply(port); !applied) {
            // Whatever was changed before the failure goes back before the
            // server stops.
            printer.print(ProxyEvent::failure(applied.error().description()));
            if (auto restored = systemProxy->restore(); !restored)
                printer.print(ProxyEvent::failure(restored.error().description()));
            server.stop();
            return 1;
        }
        printer.print(JSON{{"event", "systemProxy"}, {"state", "applied"}, {"port", port}});
    }

    // A root certificate installed, replaced or removed by another process
    // (orlinthctl cert, the app) is noticed: the leaves of the old root are
    // dropped, so the next intercepted connection uses the current root.
    std::unique_ptr<RootCertificateMonitor> rootMonitor;
    // Reported as the event line {"event":"rootCertificateChanged"} (with
    // "message" when the old leaves could not be removed).
    auto monitoring =
        RootCertificateMonitor::start(CertificateAuthority::shared(), [&printer](const std::string& error) {
            JSON line = JSON::object();
            line["event"] = "rootCertificateChanged";
            if (!error.empty()) line["message"] = error;
            printer.print(line);
        });
    if (monitoring) {
        rootMonitor = std::move(monitoring).value();
    } else {
        std::fprintf(stderr, "orlinth: cannot watch the certificate folder: %s\n",
                     monitoring.error().c_str());
    }

    // A configuration saved by orlinthctl (announced on the session bus, and
    // seen in the preference file) is pushed into the running server; the
    // listening port stays the bound one. The signal also follows a
    // certificate command of orlinthctl.
    auto reload = [&] {
        auto updated = storedConfiguration(repository);
        updated.listenPort = server.configurationStore().snapshot()->listenPort;
        server.configurationStore().update(std::move(updated));
        if (rootMonitor) rootMonitor->check();
        trafficLog->setSettings(TrafficLogSettings::load(preferences->read()));
    };
    auto reloadOnMainLoop = [&mainLoop, &reload] { boost::asio::post(mainLoop, reload); };

    std::unique_ptr<DBusNotificationObserver> busObserver;
    auto observed = DBusNotificationObserver::start(OrlinthNotificationNames::configurationChanged,
                                                    OrlinthDefaults::appIdentifier, reloadOnMainLoop);
    if (observed) {
        busObserver = std::move(observed).value();
    } else {
        std::fprintf(stderr, "orlinth: no configuration-changed signal (%s); watching the preference file\n",
                     observed.error().c_str());
    }
    std::unique_ptr<PreferenceFileWatcher> fileWatcher;
    auto documentPath =
        FilePreferenceStore(FilePreferenceStore::domainDirectory(OrlinthDefaults::appIdentifier))
            .documentPath();
    auto watching = PreferenceFileWatcher::start(documentPath, reloadOnMainLoop);
    if (watching) {
        fileWatcher = std::move(watching).value();
    } else {
        std::fprintf(stderr, "orlinth: cannot watch %s: %s\n", documentPath.c_str(),
                     watching.error().c_str());
    }

    // On a termination signal the desktop's settings go back first; while
    // they cannot, the proxy keeps serving what the desktop still sends it
    // and the next signal tries again.
    std::function<void(const boost::system::error_code&, int)> onSignal =
        [&](const boost::system::error_code& ec, int) {
            if (ec) return;
            if (systemProxy) {
                if (auto restored = systemProxy->restore(); !restored) {
                    printer.print(ProxyEvent::failure(restored.error().description()));
                    signals.async_wait(onSignal);
                    return;
                }
                printer.print(systemProxyEvent("restored"));
            }
            mainLoop.stop();
        };
    signals.async_wait(onSignal);
    mainLoop.run();

    // No reload may run once the server is stopping.
    busObserver.reset();
    fileWatcher.reset();
    rootMonitor.reset();
    server.stop();
    return 0;
}

}  // namespace orlinth

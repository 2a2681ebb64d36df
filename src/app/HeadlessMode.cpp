#include "app/HeadlessMode.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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
#include "core/platform/ProxyRuntimeState.hpp"
#include "services/proxy/ProxyServer.hpp"
#include "services/system/SystemProxyController.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/RootCertificateMonitor.hpp"
#include "services/traffic/TrafficLog.hpp"
#include "services/upstream/UpstreamRouter.hpp"
#include "services/upstream/UpstreamSettingsFollower.hpp"

namespace orlinth {

namespace {

// One compact JSON line per event, written by a thread of its own so that a
// reader that stops reading never holds up the proxy: `print` (safe from any
// thread) only queues the line. While the queue is full, lines are dropped
// and counted; the count is written as one "dropped" line once the reader
// catches up. `finish` writes what is queued and ends the thread.
class EventPrinter {
public:
    static constexpr std::size_t maximumQueuedLines = 4096;
    static constexpr std::size_t gatherLimit = 256;
    static constexpr auto gatherTime = std::chrono::milliseconds(20);

    EventPrinter() : writer_([this] { writeLines(); }) {}
    ~EventPrinter() { finish(); }

    void print(const ProxyEvent& event) { print(event.toJSON()); }
    void print(const JSON& event) {
        auto line = event.dump(-1, ' ', false, JSON::error_handler_t::replace);
        line += '\n';
        {
            std::lock_guard guard(lock_);
            if (queue_.size() >= maximumQueuedLines) {
                ++dropped_;
                return;
            }
            queue_.push_back(std::move(line));
            ++queued_;
            // The writer sleeps until the queue gets its first line, then
            // gathers for a moment unless the batch is full: one wake-up per
            // run of lines, not per request.
            if (queue_.size() != 1 && queue_.size() != gatherLimit) return;
        }
        changed_.notify_all();
    }

    // Returns once the lines queued so far are written, or after `limit`
    // when the reader does not take them.
    void flush(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
        std::unique_lock guard(lock_);
        const auto target = queued_;
        urgent_ = true;
        changed_.notify_all();
        changed_.wait_for(guard, limit, [&] { return written_ >= target || writerDone_; });
    }

    // Writes what is queued, then ends the writer thread; when the reader
    // does not take the lines within `finishLimit`, they are given up.
    void finish() {
        static constexpr std::chrono::seconds finishLimit{2};
        std::unique_lock guard(lock_);
        if (finishing_) return;
        finishing_ = true;
        changed_.notify_all();
        bool done = changed_.wait_for(guard, finishLimit, [this] { return writerDone_; });
        guard.unlock();
        if (done) {
            writer_.join();
        } else {
            // Blocked in write(2) on a reader that went silent; the process
            // ends it when it exits.
            writer_.detach();
        }
    }

private:
    // Straight to the descriptor, without stdio: nothing else takes a lock
    // that this thread may hold while the reader does not read.
    static void writeAll(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the reader is gone
            done += static_cast<std::size_t>(n);
        }
    }

    void writeLines() {
        std::unique_lock guard(lock_);
        for (;;) {
            changed_.wait(guard, [this] { return !queue_.empty() || dropped_ > 0 || finishing_; });
            changed_.wait_for(guard, gatherTime,
                              [this] { return finishing_ || urgent_ || queue_.size() >= gatherLimit; });
            urgent_ = false;
            if (queue_.empty() && dropped_ == 0 && finishing_) {
                writerDone_ = true;
                changed_.notify_all();
                return;
            }
            std::deque<std::string> lines;
            lines.swap(queue_);
            auto dropped = std::exchange(dropped_, 0);
            guard.unlock();
            std::string out;
            for (auto& line : lines) out += line;
            if (dropped > 0) {
                JSON note = {{"event", "dropped"}, {"count", dropped}};
                out += note.dump() + "\n";
            }
            writeAll(out);
            guard.lock();
            written_ += lines.size();
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::size_t dropped_ = 0;
    // Lines queued and written so far, for `flush`.
    std::uint64_t queued_ = 0;
    std::uint64_t written_ = 0;
    bool urgent_ = false;
    bool finishing_ = false;
    bool writerDone_ = false;
    std::thread writer_;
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
    // Without --port: the port fixed in the panel, else the last one while
    // it is free (any port when it is taken); the configuration's port only
    // when no start was remembered yet.
    if (options.port) {
        configuration.listenPort = *options.port;
    } else if (auto state = ProxyRuntimeState::load(); state.fixedPort || state.lastPort) {
        configuration.listenPort = state.portToListenOn();
    }

    ProxyServer server(std::move(configuration),
                       [&printer](const ProxyEvent& event) { printer.print(event); });
    // Finished exchanges go to the traffic log, as its stored settings say.
    // What keeps it from being written (a folder of another user, a file
    // moved aside) is the event line {"event":"trafficLog","message":…}.
    auto trafficLog =
        std::make_shared<TrafficLog>(TrafficLog::Options{}, [&printer](const std::string& message) {
            printer.print(JSON{{"event", "trafficLog"}, {"message", message}});
        });
    trafficLog->setSettings(TrafficLogSettings::load(preferences->read()));
    server.setTrafficLog(trafficLog);

    // Where requests go next: the explicit upstream setting, else (only
    // when the desktop is left alone) http_proxy / https_proxy, else the
    // desktop's proxy as it was before this run pointed it here.
    UpstreamRouter::Options routerOptions;
    routerOptions.listenPort = server.configurationStore().snapshot()->listenPort;
    routerOptions.consultEnvironment = !options.systemProxy;
    routerOptions.onFailure = [&printer](const std::string& text) {
        printer.print(ProxyEvent::failure(text));
    };
    auto router = std::make_shared<UpstreamRouter>(routerOptions, preferences, UpstreamSettingsStore());
    router->refresh();
    server.setUpstreamRouter(router);

    boost::asio::io_context mainLoop(1);
    boost::asio::signal_set signals(mainLoop, SIGTERM, SIGINT, SIGHUP);

    auto started = server.start();
    if (started) {
        if (auto reachable = server.verifyLocalServiceReachable(); !reachable) started = reachable.error();
    }
    if (!started) {
        printer.print(ProxyEvent::failure(started.error().description()));
        server.stop();
        printer.finish();
        return 1;
    }
    if (systemProxy) {
        // The port is out before the desktop is pointed at it: whoever
        // watches the lines knows it even if the step below never ends.
        printer.flush();
        const std::uint16_t port = server.listenPort().value_or(0);
        if (auto applied = systemProxy->apply(port); !applied) {
            // Whatever was changed before the failure goes back before the
            // server stops.
            printer.print(ProxyEvent::failure(applied.error().description()));
            if (auto restored = systemProxy->restore(); !restored)
                printer.print(ProxyEvent::failure(restored.error().description()));
            server.stop();
            printer.finish();
            return 1;
        }
        printer.print(JSON{{"event", "systemProxy"}, {"state", "applied"}, {"port", port}});
        // The desktop's earlier setting is now read from the controller's
        // record.
        router->refresh();
    }
    // Other programs of the user (orlinthctl traffic replay) find the running
    // proxy, and the next start asks for the same port.
    if (std::string error; !ProxyRuntimeState::recordListening(
            server.listenPort().value_or(0), error, ProxyRuntimeState::defaultPath(), server.replayToken()))
        std::fprintf(stderr, "orlinth: cannot record the running proxy: %s\n", error.c_str());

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

    // A changed upstream setting (orlinthctl upstream set / clear) applies at
    // once; the refresh runs on the watcher's thread, off the event loops.
    std::unique_ptr<UpstreamSettingsFollower> upstreamFollower;
    if (auto following = UpstreamSettingsFollower::start(router)) {
        upstreamFollower = std::move(following).value();
    } else {
        std::fprintf(stderr, "orlinth: cannot watch the upstream setting: %s\n", following.error().c_str());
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
    upstreamFollower.reset();
    rootMonitor.reset();
    server.stop();
    // The last records are written, and what that reports is printed, before
    // the event lines end.
    trafficLog->flush();
    if (std::string error; !ProxyRuntimeState::recordStopped(error))
        std::fprintf(stderr, "orlinth: cannot record the stopped proxy: %s\n", error.c_str());
    printer.finish();
    return 0;
}

}  // namespace orlinth

#include "app/HeadlessMode.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/model/ProxyConfiguration.hpp"
#include "services/proxy/ProxyServer.hpp"

namespace orlinth {

namespace {

// One compact JSON line per event, flushed at once; safe from any thread.
class EventPrinter {
public:
    void print(const ProxyEvent& event) {
        auto line = event.toJSON().dump(-1, ' ', false, JSON::error_handler_t::replace);
        line += '\n';
        std::lock_guard guard(lock_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex lock_;
};

ProxyConfiguration storedConfiguration() {
    // TODO(persistence): the repository's stored configuration, normalized.
    return ProxyConfiguration{};
}

}  // namespace

int runHeadless(const HeadlessOptions& options) {
    EventPrinter printer;
    auto configuration = storedConfiguration();
    if (options.port) configuration.listenPort = *options.port;

    ProxyServer server(std::move(configuration),
                       [&printer](const ProxyEvent& event) { printer.print(event); });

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

    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        mainLoop.stop();
    });
    mainLoop.run();
    server.stop();
    return 0;
}

}  // namespace orlinth

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/model/ProxyConfiguration.hpp"
#include "core/model/ProxyConfigurationStore.hpp"
#include "core/model/Result.hpp"
#include "services/proxy/ActiveChannelRegistry.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/EventLoopGroup.hpp"
#include "services/proxy/ProxyEvent.hpp"
#include "services/proxy/SourceAppResolving.hpp"

namespace orlinth {

// Why the server could not start or be reached. The description is the
// user-facing text.
struct ProxyServerError {
    enum class Kind {
        localServiceNotReachable,  // port, reason
        missingBoundPort,
        bindFailed,            // port, reason (the networking layer's message)
        certificateAuthority,  // reason (the certificate authority's description)
    };
    Kind kind = Kind::missingBoundPort;
    std::uint16_t port = 0;
    std::string reason;

    std::string description() const;
    friend bool operator==(const ProxyServerError&, const ProxyServerError&) = default;
};

// The listening side of the proxy: binds "127.0.0.1", hands every accepted
// connection to the next loop of its event-loop group, keeps the registry of
// open client connections, and reports through one event callback.
//
// One instance serves one start/stop cycle. `start`, `verifyLocalServiceReachable`
// and `stop` block the calling thread and must not be called on one of the
// server's own loops. The callback is called from any thread.
class ProxyServer {
public:
    // `loopCount` 0: one loop per online processor core.
    ProxyServer(ProxyConfiguration configuration, ProxyEventHandler onEvent,
                std::shared_ptr<SourceAppResolving> sourceAppResolver = nullptr, std::size_t loopCount = 0);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // The live configuration: `update` applies new rules without a restart.
    ProxyConfigurationStore& configurationStore() { return *environment_->configurationStore; }
    // Where the engine records finished exchanges; set before `start`.
    void setTrafficLog(std::shared_ptr<TrafficLog> log) { environment_->trafficLog = std::move(log); }
    // The port actually bound; absent before a successful start and after stop.
    std::optional<std::uint16_t> listenPort() const { return listenPort_; }

    // Time limits and the bound on open client connections, for a server
    // that has not started yet (tests shorten them).
    void setTimeLimits(const TimeLimits& limits) { environment_->timeLimits = limits; }
    void setMaximumClientConnections(std::size_t count) { environment_->maximumClientConnections = count; }
    // Where upstream host names are resolved, for a server that has not
    // started yet (tests resolve with a lookup of their own).
    void setResolverPool(std::shared_ptr<ResolverPool> pool) { environment_->resolverPool = std::move(pool); }

    // Before `start`: where requests go next (an upstream proxy or direct).
    void setUpstreamRouter(std::shared_ptr<UpstreamRouter> router) {
        environment_->upstreamRouter = std::move(router);
    }

    // Binds and begins accepting (raising the soft limit of open files to the
    // hard one first); returns the bound port.
    Result<std::uint16_t, ProxyServerError> start();
    // Proves from outside the engine that the bound port accepts connections.
    Result<std::uint16_t, ProxyServerError> verifyLocalServiceReachable() const;
    // Closes the listener and every connection, shuts the loops down, and
    // emits `stopped` last. Never fails; a second call does nothing.
    void stop();

    // Open client connections (for diagnostics and tests).
    // The secret that marks replays of recorded exchanges (EngineEnvironment).
    const std::string& replayToken() const { return environment_->replayToken; }
    std::size_t activeConnectionCount() const { return activeChannels_->count(); }
    std::size_t loopCount() const { return loopCount_; }

private:
    void emit(const ProxyEvent& event) const { environment_->emit(event); }

    std::shared_ptr<EngineEnvironment> environment_;
    std::unique_ptr<EventLoopGroup> group_;
    std::size_t loopCount_;
    std::shared_ptr<ActiveChannelRegistry> activeChannels_;
    // The listeners: one per loop where the system spreads one port's
    // connections over several (the first is on loop 0), else one.
    std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> serverChannels_;
    std::optional<std::uint16_t> listenPort_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace orlinth

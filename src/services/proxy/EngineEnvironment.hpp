#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/model/ProxyConfigurationStore.hpp"
#include "services/proxy/ProxyEvent.hpp"
#include "services/proxy/SourceAppResolving.hpp"
#include "services/proxy/TimeLimits.hpp"
#include "services/proxy/UpstreamTLSContext.hpp"
#include "services/traffic/TrafficLog.hpp"

namespace orlinth {

class ResolverPool;
class UpstreamRouter;

// What every handler of one server shares: the live configuration, the event
// sink, the source-app hook, the upstream TLS settings, the traffic log and
// the name resolver.
struct EngineEnvironment {
    std::shared_ptr<ProxyConfigurationStore> configurationStore;
    ProxyEventHandler onEvent;
    std::shared_ptr<SourceAppResolving> sourceAppResolver;
    std::shared_ptr<UpstreamTLSContext> upstreamTLS;
    TimeLimits timeLimits;
    // Client connections open at once; more are closed as they come.
    std::size_t maximumClientConnections = 4096;
    // Where finished exchanges are recorded; none: nothing is recorded.
    std::shared_ptr<TrafficLog> trafficLog;
    // Where upstream host names are resolved; none: the process-wide pool.
    std::shared_ptr<ResolverPool> resolverPool;
    // Marks the requests this server forwards (a random text of its own), so
    // that one that comes back to it is recognised as a loop; empty: none.
    std::string hopMarker;
    // Decides whether each request goes through an upstream proxy; none:
    // every request goes straight to its destination.
    std::shared_ptr<UpstreamRouter> upstreamRouter;
    // A random secret of this server that the user's own programs read from
    // the runtime state (a user-only folder): a request that carries it in
    // "X-Orlinth-Replay" is a replay of a recorded exchange, attributed to
    // the application named with it; empty: no replay is trusted.
    std::string replayToken;
    // The loops that run the exchanges of the streams of a multiplexed client
    // connection to `host` (the intercepted destination) whose own loop is
    // `own`: first the host's, the same for every connection to it, so that
    // its connections to the origin are shared (it may be `own`); then
    // either nothing or two loops other than `own`, over which a connection
    // that has carried many streams spreads the next ones. None: every
    // exchange on the connection's own loop.
    std::function<std::vector<boost::asio::any_io_executor>(const boost::asio::any_io_executor& own,
                                                            std::string_view host)>
        exchangeLoops;

    void emit(const ProxyEvent& event) const {
        if (onEvent) onEvent(event);
    }
};

}  // namespace orlinth

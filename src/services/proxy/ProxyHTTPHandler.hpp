#pragma once

#include <memory>

#include <boost/beast/core/flat_buffer.hpp>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Coroutines.hpp"
#include "services/proxy/Destination.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/HTTPParsers.hpp"

namespace orlinth {

// The handler of one plain client connection. It reads requests one after
// the other (`ExchangePipeline::serveHTTP1`): an ordinary proxy request goes
// through the exchange pipeline as soon as its head is read, its body
// following as it arrives; a CONNECT is parsed, reported and turned into a
// tunnel (or, for port 443 with interception on, handed to HTTPS
// interception). After a forwarded response the connection waits for the
// next request when both sides keep it alive (at most
// `TimeLimits::keepAliveIdle`); the engine's own answers and everything else
// end it.
class ProxyHTTPHandler {
public:
    ProxyHTTPHandler(std::shared_ptr<ClientChannel> channel,
                     std::shared_ptr<const EngineEnvironment> environment);

    // Serves the connection until it is done; runs on the channel's loop.
    Awaitable<void> run();

    // Creates a handler for `channel` and serves it.
    static Awaitable<void> serve(std::shared_ptr<ClientChannel> channel,
                                 std::shared_ptr<const EngineEnvironment> environment);

private:
    Awaitable<void> prepareConnect(RequestParser& parser);
    Awaitable<void> handleConnectEnd(RequestHead& head, Destination& destination);

    std::shared_ptr<ClientChannel> channel_;
    std::shared_ptr<const EngineEnvironment> environment_;
    // The request decoder's input: bytes read from the client, not yet parsed.
    boost::beast::flat_buffer readBuffer_;
};

}  // namespace orlinth

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "services/proxy/ClientStream.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/ForwardRequestContext.hpp"
#include "services/proxy/HTTP2Fields.hpp"
#include "services/proxy/HTTP2UpstreamSessions.hpp"
#include "services/proxy/HTTPSInterception.hpp"
#include "services/proxy/ProxyOwnPages.hpp"
#include "services/proxy/RequestBody.hpp"
#include "services/proxy/UpstreamConnectionPool.hpp"
#include "services/proxy/UpstreamConnector.hpp"
#include "services/proxy/UpstreamProxyHop.hpp"
#include "services/proxy/UpstreamResponseHandler.hpp"

namespace orlinth::HTTPForwarder {

// "127.0.0.1" for the host written exactly "localhost", else the host.
std::string connectHost(const Destination& destination);
// 2 for local targets ("localhost", "127.0.0.1", "::1" in any letter case),
// else 0.
int retryCount(const Destination& destination);
// "无法连接上游 " + target + "：" + the error's text.
std::string connectionFailureMessage(std::string_view errorText, const Destination& destination);
// Sets SNI (for names, not address literals) and host-name verification.
bool prepareTLSStream(UpstreamConnection::TLSStream& stream, const std::string& host,
                      boost::system::error_code& ec);
// ALPN "http/1.1" only, in place of the context's "h2" and "http/1.1".
void offerOnlyHTTP11(UpstreamConnection::TLSStream& stream);

// The field that marks a request this proxy forwarded; its value is the
// server's `EngineEnvironment::hopMarker`. A request that comes back to the
// proxy carrying it has gone round in a loop.
inline constexpr std::string_view hopFieldName = "X-Orlinth-Hop";
// Whether `head` carries `marker` in the hop field.
bool passedThrough(const RequestHead& head, std::string_view marker);

// The pool key of a request's upstream connection.
UpstreamKey upstreamKey(const ForwardRequestContext& context);

// Answers a request addressed to the proxy itself with its own page (the
// answer closes the connection), recorded as such.
template <class ClientStream>
Awaitable<void> answerOwnPage(ClientStream& client, ClientChannel& channel, const RequestHead& head,
                              std::string_view target, std::uint16_t listenPort, bool interceptHTTPS) {
    auto answer = ProxyOwnPages::answer(head, target, listenPort, interceptHTTPS,
                                        HTTPSInterception::rootCertificatePEM());
    if (auto* traffic = TrafficExchange::of(channel))
        traffic->engineAnswer(answer, TrafficRecord::proxyPage, {});
    co_await writeToClient(client, channel, answer);
}

// Asks the environment's router where the request goes next (after the
// rules) and keeps the answer in the context; nothing without a router.
void decideRoute(ForwardRequestContext& context, const EngineEnvironment& environment);

// Whether requests of the context go through an upstream proxy's CONNECT
// tunnel (TLS to the destination, or a protocol switch) rather than in
// absolute form.
bool needsTunnel(const ForwardRequestContext& context);

// The pool key of the context's first route step.
UpstreamKey firstStepKey(const ForwardRequestContext& context);

// The head sent on `connection`: in absolute form with the proxy's
// credentials for a plain request through a proxy, else `head` itself.
const RequestHead& headFor(const UpstreamConnection& connection, const ForwardRequestContext& context,
                           const RequestHead& head, RequestHead& storage);

// Opens a fresh upstream connection for the context (TCP, then TLS when the
// context says so), trying the route's steps in order: a step that cannot be
// connected to gives way to the next; through a proxy, a TLS destination or
// a protocol switch first gets a CONNECT tunnel. A name that resolves to the
// proxy's own listener is not connected to: the request is answered with the
// proxy's own page. On failure the client has been answered 502 (and, for a
// connect failure, a `failure` event emitted); null then.
template <class ClientStream>
Awaitable<std::shared_ptr<UpstreamConnection>> openConnection(ClientStream& client, ClientChannel& channel,
                                                              const ForwardRequestContext& context,
                                                              const EngineEnvironment& environment) {
    const auto& destination = context.destination;
    static const std::vector<RouteStep> directOnly{RouteStep{}};
    const auto& steps = context.route ? context.route->steps : directOnly;
    const bool tunnel = needsTunnel(context);
    const auto ownListener = channel.proxyAddress();
    std::shared_ptr<UpstreamConnection> connection;
    for (std::size_t index = 0; index < steps.size() && !connection; ++index) {
        const auto& step = steps[index];
        const bool lastStep = index + 1 == steps.size();
        UpstreamConnector connector(co_await boost::asio::this_coro::executor, environment.timeLimits,
                                    environment.resolverPool.get());
        if (ownListener) connector.avoid(*ownListener);
        auto hook = channel.onClose([&connector] { connector.cancel(); });

        if (step.isDirect()) {
            auto ec = co_await connector.connect(connectHost(destination), destination.port,
                                                 retryCount(destination));
            if (!channel.isActive()) co_return nullptr;
            if (ec && connector.reachedOwnListener()) {
                co_await answerOwnPage(client, channel, context.forwardHead, context.forwardHead.target,
                                       ownListener->port(),
                                       environment.configurationStore->snapshot()->interceptHTTPS);
                co_return nullptr;
            }
            if (ec) {
                auto message = connectionFailureMessage(ec.message(), destination);
                environment.emit(ProxyEvent::failure(message));
                if (!lastStep) continue;
                co_await sendBadGateway(client, channel, message, context.proxyDebugHeaders);
                co_return nullptr;
            }
        } else {
            const auto& proxy = *step.proxy;
            auto ec = co_await connector.connect(proxy.host, proxy.port, 0);
            if (!channel.isActive()) co_return nullptr;
            if (ec) {
                auto message = UpstreamProxyHop::unreachableMessage(proxy, ec.message());
                environment.emit(ProxyEvent::failure(message));
                if (!lastStep) continue;
                co_await sendBadGateway(client, channel, message, context.proxyDebugHeaders);
                co_return nullptr;
            }
            if (tunnel) {
                auto outcome =
                    co_await UpstreamProxyHop::openTunnel(connector.socket(), proxy, connectHost(destination),
                                                          destination.port, environment.timeLimits);
                if (!channel.isActive()) co_return nullptr;
                if (!outcome.ok()) {
                    environment.emit(ProxyEvent::failure(*outcome.failure));
                    co_await sendBadGateway(client, channel, *outcome.failure, context.proxyDebugHeaders);
                    co_return nullptr;
                }
            }
        }
        connection = std::make_shared<UpstreamConnection>(std::move(connector.socket()));
        connection->proxy = step.proxy;
        connection->absoluteForm = step.proxy && !tunnel;
    }
    if (!connection) co_return nullptr;
    if (auto* traffic = TrafficExchange::of(channel)) traffic->upstreamConnected();
    if (!context.upstreamUsesTLS) co_return connection;

    std::string setupError;
    auto* tlsContext = environment.upstreamTLS->context(setupError, context.upstreamCAFile);
    if (!tlsContext) {
        auto message = connectionFailureMessage(setupError, destination);
        environment.emit(ProxyEvent::failure(message));
        co_await sendBadGateway(client, channel, message, context.proxyDebugHeaders);
        co_return nullptr;
    }
    auto& tls = connection->startTLS(*tlsContext);
    boost::system::error_code ec;
    // A rule that trusts its target's certificate as it is: still TLS, the
    // chain and name are checked but never refuse the handshake.
    if (prepareTLSStream(tls, destination.host, ec) && context.upstreamInsecure)
        tls.set_verify_mode(boost::asio::ssl::verify_none, ec);
    if (ec) {
        auto message = connectionFailureMessage(ec.message(), destination);
        environment.emit(ProxyEvent::failure(message));
        co_await sendBadGateway(client, channel, message, context.proxyDebugHeaders);
        co_return nullptr;
    }
    // HTTP/2 where the server speaks it, except for a protocol switch.
    if (isUpgradeRequest(context.forwardHead)) offerOnlyHTTP11(tls);
    auto handshakeHook = channel.onClose([&connection] { connection->close(); });
    auto [handshakeError] = co_await tls.async_handshake(boost::asio::ssl::stream_base::client, useTuple);
    if (!channel.isActive()) co_return nullptr;
    if (handshakeError) {
        co_await sendBadGateway(client, channel, handshakeError.message(), context.proxyDebugHeaders);
        co_return nullptr;
    }
    if (negotiatedHTTP2(tls.native_handle())) {
        handshakeHook.reset();
        UpstreamKey key = firstStepKey(context);
        key.route = connection->routeIdentity();
        auto& sessions = HTTP2UpstreamSessions::of(co_await boost::asio::this_coro::executor);
        auto stream = sessions.adopt(key, std::move(connection), environment.timeLimits);
        if (!stream) {
            co_await sendBadGateway(client, channel, connectionFailureMessage("HTTP/2", destination),
                                    context.proxyDebugHeaders);
            co_return nullptr;
        }
        co_return stream;
    }
    co_return connection;
}

// Sends one request to its upstream server, its body streamed as the client
// sends it, and relays the response to the client. The upstream connection
// comes from the loop's pool when an idle one for the same key is there and
// the request could be sent again (its body, if any, has arrived whole),
// else it is opened fresh (plain or TLS, as the context says); afterwards it
// goes back to the pool when it can serve another request. A request that
// failed on a reused connection before any answer arrived is sent once more
// on a fresh one. Every outcome reaches the client or the event sink. True
// when the client connection may carry another request; otherwise the
// caller ends it (unless it is closed already).
template <class ClientStream>
Awaitable<bool> forward(ClientStream& client, ClientChannel& channel, const ForwardRequestContext& context,
                        IncomingRequest& request, const EngineEnvironment& environment,
                        boost::beast::flat_buffer& clientBuffer) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto& pool = UpstreamConnectionPool::of(executor);
    // A TLS upstream may have an HTTP/2 connection to take a stream on.
    HTTP2UpstreamSessions* http2Sessions = context.upstreamUsesTLS && !isUpgradeRequest(context.forwardHead)
                                               ? &HTTP2UpstreamSessions::of(executor)
                                               : nullptr;
    UpstreamKey key = firstStepKey(context);
    // The request goes out marked as having passed through this proxy.
    RequestHead forwardHead = context.forwardHead;
    if (!environment.hopMarker.empty())
        forwardHead.headers.push_back({std::string(hopFieldName), environment.hopMarker});
    UpstreamResponseHandler<ClientStream> handler(client, channel, context.responseHeaderFields,
                                                  context.corsHeaders, context.proxyDebugHeaders,
                                                  environment.timeLimits);
    // A client that leaves while the upstream is awaited ends the exchange.
    // (While its body is still coming, reading the body tells.)
    const bool replayable = request.body.arrivedWhole();
    std::optional<ClientEndWatch> clientEnd;
    if (replayable) clientEnd.emplace(channel);
    for (bool fresh = !replayable;; fresh = true) {
        std::shared_ptr<UpstreamConnection> connection;
        while (!fresh) {
            if (http2Sessions) connection = http2Sessions->openStream(key);
            if (!connection) connection = pool.take(key);
            // A connection that may speak HTTP/2 is being opened for the
            // same server: a stream of it rather than a connection of our
            // own.
            if (connection || !http2Sessions || !http2Sessions->worthWaiting(key)) break;
            const bool woken =
                co_await http2Sessions->waitForOpening(key, channel, environment.timeLimits.upstreamConnect);
            if (!channel.isActive()) co_return false;
            if (!woken) break;
        }
        if (connection) {
            // A reused connection is ready at once.
            if (auto* traffic = TrafficExchange::of(channel)) traffic->upstreamConnected();
        } else {
            std::optional<HTTP2UpstreamSessions::Opening> opening;
            if (http2Sessions) opening.emplace(http2Sessions->beginOpening(key));
            connection = co_await openConnection(client, channel, context, environment);
            if (!connection) co_return false;
            if (http2Sessions) http2Sessions->learned(key, connection->multiplexed);
            key.route = connection->routeIdentity();
        }
        RequestHead proxiedHead;
        const RequestHead& sentHead = headFor(*connection, context, forwardHead, proxiedHead);
        // The text is only made for a refusal; `connection` outlives the exchange.
        handler.answerProxyRefusal(connection->absoluteForm && connection->proxy
                                       ? std::function<std::string()>([&proxy = *connection->proxy] {
                                             return UpstreamProxyHop::refusedMessage(
                                                 proxy, 407, "Proxy Authentication Required",
                                                 proxy.proxyAuthorization().has_value());
                                         })
                                       : nullptr);
        auto hook = channel.onClose([&connection] { connection->close(); });
        if (auto* traffic = TrafficExchange::of(channel))
            traffic->upstreamSpeaksHTTP2(connection->multiplexed);
        // The same exchange over whichever stream the connection is: TLS, a
        // stream of a multiplexed connection, or plain TCP.
        auto exchangeOver = [&](auto& upstream) {
            return handler.exchange(upstream, sentHead, request, clientBuffer, connection->wasReused(),
                                    clientEnd ? &*clientEnd : nullptr);
        };
        ExchangeOutcome outcome;
        if (auto* tls = connection->tls())
            outcome = co_await exchangeOver(*tls);
        else if (auto* memory = connection->memory())
            outcome = co_await exchangeOver(*memory);
        else
            outcome = co_await exchangeOver(connection->socket());
        if (outcome.retryOnFreshConnection && channel.isActive()) continue;
        if (outcome.upstreamReusable && !connection->multiplexed) {
            pool.put(key, std::move(connection), environment.timeLimits.pooledConnectionIdle);
        } else {
            connection->close();
        }
        co_return outcome.keepClientConnection;
    }
}

}  // namespace orlinth::HTTPForwarder

#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>

#include "services/proxy/ClientStream.hpp"
#include "services/proxy/CollectedRequest.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/ForwardRequestContext.hpp"
#include "services/proxy/UpstreamConnector.hpp"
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
bool prepareTLSStream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& stream,
                      const std::string& host, boost::system::error_code& ec);

// Sends one collected request to its upstream server over a fresh connection
// (plain or TLS, as the context says) and relays the response to the client.
// Every outcome reaches the client or the event sink; the client stream is
// ended afterwards.
template <class ClientStream>
Awaitable<void> forward(ClientStream& client, ClientChannel& channel, const ForwardRequestContext& context,
                        const CollectedRequest& request, const EngineEnvironment& environment) {
    const auto& destination = context.destination;
    UpstreamConnector connector(co_await boost::asio::this_coro::executor);
    auto hook = channel.onClose([&connector] { connector.cancel(); });

    auto ec = co_await connector.connect(connectHost(destination), destination.port, retryCount(destination));
    if (!channel.isActive()) co_return;
    if (ec) {
        auto message = connectionFailureMessage(ec.message(), destination);
        environment.emit(ProxyEvent::failure(message));
        co_await sendBadGateway(client, channel, message, context.proxyDebugHeaders);
        co_return;
    }
    if (auto* traffic = TrafficExchange::of(channel)) traffic->upstreamConnected();

    UpstreamResponseHandler<ClientStream> handler(client, channel, context.responseHeaderFields,
                                                  context.corsHeaders, context.proxyDebugHeaders);
    if (!context.upstreamUsesTLS) {
        co_await handler.exchange(connector.socket(), context.forwardHead, request);
        co_return;
    }

    std::string setupError;
    auto* tlsContext = environment.upstreamTLS->context(setupError);
    if (!tlsContext) {
        auto message = connectionFailureMessage(setupError, destination);
        environment.emit(ProxyEvent::failure(message));
        co_await sendBadGateway(client, channel, message, context.proxyDebugHeaders);
        co_return;
    }
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(connector.socket(), *tlsContext);
    if (!prepareTLSStream(tls, destination.host, ec)) {
        auto message = connectionFailureMessage(ec.message(), destination);
        environment.emit(ProxyEvent::failure(message));
        co_await sendBadGateway(client, channel, message, context.proxyDebugHeaders);
        co_return;
    }
    auto [handshakeError] = co_await tls.async_handshake(boost::asio::ssl::stream_base::client, useTuple);
    if (!channel.isActive()) co_return;
    if (handshakeError) {
        co_await sendBadGateway(client, channel, handshakeError.message(), context.proxyDebugHeaders);
        co_return;
    }
    co_await handler.exchange(tls, context.forwardHead, request);
}

}  // namespace orlinth::HTTPForwarder

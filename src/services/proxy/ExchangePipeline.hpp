#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>

#include "core/model/ProxyConfiguration.hpp"
#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/ClientStream.hpp"
#include "services/proxy/Destination.hpp"
#include "services/proxy/EngineAnswers.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/ForwardRequestContext.hpp"
#include "services/proxy/HTTPForwarder.hpp"
#include "services/proxy/HTTPParsers.hpp"
#include "services/proxy/ProxyOwnPages.hpp"
#include "services/proxy/RequestBody.hpp"
#include "services/proxy/RequestErrors.hpp"
#include "services/proxy/RequestProcessing.hpp"
#include "services/proxy/TrafficExchange.hpp"

// The one road of every request the engine answers, whichever client
// protocol brought it (a plain proxy connection, or a decrypted one): the
// rule context from the request head, then the engine's own answer (a CORS
// preflight, a mock, the proxy's own page, a loop or error answer) or
// forwarding (route, pooled or fresh upstream connection, the body streamed
// up, the response relayed down with the response rules and the diagnostic
// headers), with the traffic record of the exchange throughout. The client
// protocol's handler only reads the request's head, offers its body as a
// `RequestBodySource`, and carries the answer back.
namespace orlinth::ExchangePipeline {

// Answers one request whose head has been read; its body comes from `body`.
// The rule context is built from the configuration (400 when that fails),
// the request reported (`request`, or `interceptedHTTPS` when
// `interceptedDestination` is given); the engine's own answers come after
// the body has been read (and dropped); a forwarded request goes upstream at
// once. True when the client connection may carry the next request;
// otherwise the caller ends the client stream (unless it is closed already).
// `clientBuffer` holds what was read from the client beyond this request.
template <class Stream>
Awaitable<bool> answer(Stream& stream, ClientChannel& channel, const EngineEnvironment& environment,
                       IncomingRequest& request, const ProxyConfiguration& configuration,
                       const std::optional<Destination>& interceptedDestination,
                       const SourceAppResolution& resolution, boost::beast::flat_buffer& clientBuffer) {
    const bool isHTTPS = interceptedDestination.has_value();
    const RequestHead& head = request.head;
    TrafficExchange traffic(environment.trafficLog, channel);
    traffic.begin(head, resolution, isHTTPS ? &*interceptedDestination : nullptr);
    // The engine's own answers follow the whole request, as a client that
    // sends its body before it reads expects.
    auto readBodyFirst = [&]() -> Awaitable<bool> {
        if (!co_await drainBody(request.body)) co_return true;
        co_await request.body.answerFailure();
        co_return false;
    };
    auto made = ForwardRequestContext::make(
        head, configuration, isHTTPS,
        isHTTPS ? std::optional<std::string>(interceptedDestination->host) : std::nullopt,
        isHTTPS ? std::optional<std::uint16_t>(interceptedDestination->port) : std::nullopt,
        resolution.appName, resolution.diagnostics, resolution.executableName);
    if (!made) {
        if (co_await readBodyFirst())
            co_await RequestProcessing::sendError(stream, channel, environment, 400, made.error());
        co_return false;
    }
    ForwardRequestContext& context = made.value();
    context.frameBody(head, request.body);
    if (context.answerKind() == ForwardRequestContext::AnswerKind::upstream)
        HTTPForwarder::decideRoute(context, environment);
    traffic.setContext(context);
    if (isHTTPS) {
        environment.emit(ProxyEvent::interceptedHTTPS(interceptedDestination->host, head.method,
                                                      context.forwardHead.target));
    } else {
        environment.emit(ProxyEvent::request(head.method, context.forwardHead.target));
    }

    // The engine's own answers say "Connection: close".
    switch (context.answerKind()) {
        case ForwardRequestContext::AnswerKind::corsPreflight: {
            if (!co_await readBodyFirst()) co_return false;
            auto answer = EngineAnswers::corsPreflightResponse(head.version, context.corsHeaders,
                                                               context.proxyDebugHeaders);
            traffic.engineAnswer(answer, {}, {});
            co_await writeToClient(stream, channel, answer);
            co_return false;
        }
        case ForwardRequestContext::AnswerKind::mock: {
            if (!co_await readBodyFirst()) co_return false;
            auto answer = RequestProcessing::mockAnswer(head.version, context);
            traffic.engineAnswer(answer, {}, context.mockRule->responseBody);
            co_await writeToClient(stream, channel, answer);
            co_return false;
        }
        case ForwardRequestContext::AnswerKind::upstream:
            break;
    }
    // Addressed to the proxy itself (after the rules): answered here, since
    // forwarding it would connect to the proxy again and again.
    if (auto own = channel.proxyAddress();
        own && ProxyOwnPages::isOwnAddress(context.destination, own->port(), own->address().to_string())) {
        if (!co_await readBodyFirst()) co_return false;
        co_await HTTPForwarder::answerOwnPage(stream, channel, head, context.forwardHead.target, own->port(),
                                              configuration.interceptHTTPS);
        co_return false;
    }
    // This proxy forwarded the request before, and it came back (a name or
    // a port forward that leads to the proxy): forwarding it again would go
    // round without end.
    if (HTTPForwarder::passedThrough(head, environment.hopMarker)) {
        if (co_await readBodyFirst())
            co_await RequestProcessing::sendError(stream, channel, environment, 508,
                                                  RequestProcessing::loopMessage);
        co_return false;
    }
    co_return co_await HTTPForwarder::forward(stream, channel, context, request, environment, clientBuffer);
}

// What a client handler does with a CONNECT request read on its connection:
// nothing given, it is answered like any other request.
using ConnectHandler = std::function<Awaitable<void>(RequestParser&)>;

// Serves the HTTP/1 requests of one client connection, one after the other,
// each through `answer`: the first head must come within its limit, and a
// kept-alive connection waits for the next one only so long. Returns when
// the connection is done (its stream ended) or was handed to `onConnect`.
template <class Stream>
Awaitable<void> serveHTTP1(Stream& stream, ClientChannel& channel, const EngineEnvironment& environment,
                           boost::beast::flat_buffer& buffer,
                           const std::optional<Destination>& interceptedDestination,
                           const ConnectHandler& onConnect) {
    const auto& limits = environment.timeLimits;
    ChannelDeadline deadline(channel);
    for (bool first = true;; first = false) {
        RequestParser parser;
        auto ec = co_await RequestProcessing::readRequestHeadWithin(
            stream, buffer, parser, deadline, first ? limits.requestHead : limits.keepAliveIdle);
        if (onConnect) {
            if (auto target = RequestProcessing::blankConnectTarget(ec, buffer)) {
                co_await RequestProcessing::sendError(
                    stream, channel, environment, 400,
                    ProxyDestinationError::invalidHost(*target).description(), true);
                co_return;
            }
        }
        if (ec) {
            co_await RequestProcessing::answerReadError(stream, channel, environment, ec, parser);
            co_return;
        }
        if (onConnect && parser.head.method == "CONNECT") {
            co_await onConnect(parser);
            co_return;
        }
        HTTP1RequestBody<Stream> body(stream, channel, environment, buffer, parser);
        if (body.earlyError()) {
            co_await RequestProcessing::answerReadError(stream, channel, environment, body.earlyError(),
                                                        parser);
            co_return;
        }
        IncomingRequest request{std::move(parser.head), RequestProcessing::clientKeepsAlive(parser), body};
        // One snapshot for both the source-app decision and the rule context
        // (rule edits made while resolving apply).
        auto configuration = environment.configurationStore->snapshot();
        auto resolution = co_await RequestProcessing::resolveSourceApp(channel, environment, *configuration);
        if (!channel.isActive()) co_return;
        if (configuration->requiresSourceAppMatching())
            configuration = environment.configurationStore->snapshot();
        if (!co_await answer(stream, channel, environment, request, *configuration, interceptedDestination,
                             resolution, buffer) ||
            !channel.isActive()) {
            co_await ClientStreamTraits<Stream>::finish(stream, channel, false);
            co_return;
        }
    }
}

}  // namespace orlinth::ExchangePipeline

#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/model/ProxyConfiguration.hpp"
#include "services/proxy/ClientStream.hpp"
#include "services/proxy/CollectedRequest.hpp"
#include "services/proxy/EngineAnswers.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/ForwardRequestContext.hpp"
#include "services/proxy/HTTPForwarder.hpp"
#include "services/proxy/HTTPParsers.hpp"
#include "services/proxy/HTTPSInterception.hpp"
#include "services/proxy/ProxyOwnPages.hpp"
#include "services/proxy/TrafficExchange.hpp"

// The per-request path shared by every client stream: reading a request,
// the engine's error answer, and rule context -> preflight or mock answer or
// forwarding -> relaying the response. The plain client handler runs it over
// the client's socket; the handler of decrypted HTTPS connections runs it over
// a TLS stream on the same socket.
namespace orlinth::RequestProcessing {

// The error answer: event `failure` with the message, the answer with the
// given status, then the client stream ends. `discardInput` when the request
// was not read to its end.
template <class Stream>
Awaitable<void> sendError(Stream& stream, ClientChannel& channel, const EngineEnvironment& environment,
                          unsigned status, const std::string& message, bool discardInput = false) {
    environment.emit(ProxyEvent::failure(message));
    auto answer = EngineAnswers::errorResponse(status, message);
    if (auto* traffic = TrafficExchange::of(channel)) {
        traffic->failed(message);
        traffic->engineAnswer(answer, TrafficRecord::engineError, message + "\n");
    }
    co_await writeToClient(stream, channel, answer);
    co_await ClientStreamTraits<Stream>::finish(stream, channel, discardInput);
}

// "同时收集的请求体超过 N MiB 的总上限，请稍后重试。"
std::string bodyBudgetMessage(const CollectedBodyBudget& budget);

// Whether an error is the TLS layer's unclean shutdown (the peer closed the
// TCP connection without a close-notify), which is not reported.
bool isIgnorableConnectionClose(const boost::system::error_code& ec);

// What a read error means for the client: nothing (the client left before
// sending anything, or the channel was closed), an error answer (400 for a
// malformed request, 431 for a head over the limit, 413 for a body over the
// limit, 503 for a body the budget has no room for), or a `failure` event and the connection closed (network
// errors).
template <class Stream>
Awaitable<void> answerReadError(Stream& stream, ClientChannel& channel, const EngineEnvironment& environment,
                                const boost::system::error_code& ec, const RequestParser& parser) {
    namespace http = boost::beast::http;
    if (!channel.isActive() || ec == boost::asio::error::operation_aborted) co_return;
    if (ec == http::error::end_of_stream && !parser.got_some()) {
        channel.close();
        co_return;
    }
    // Too slow: answered when part of a request came, else closed quietly.
    if (ec == boost::asio::error::timed_out) {
        if (parser.got_some()) {
            co_await sendError(stream, channel, environment, 408, "请求未能在时限内完整到达。", true);
        } else {
            channel.close();
        }
        co_return;
    }
    if (ec == makeErrorCode(MessageError::bodyBudgetExhausted)) {
        co_await sendError(stream, channel, environment, 503, bodyBudgetMessage(*environment.bodyBudget),
                           true);
    } else if (ec == http::error::header_limit) {
        co_await sendError(stream, channel, environment, 431, "请求头超过 64 KiB 的上限。", true);
    } else if (ec == http::error::body_limit) {
        co_await sendError(stream, channel, environment, 413, "请求体超过 256 MiB 的上限。", true);
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() ||
               ec.category() == messageErrorCategory()) {
        co_await sendError(stream, channel, environment, 400, "无法解析请求：" + ec.message(), true);
    } else {
        if (!isIgnorableConnectionClose(ec)) environment.emit(ProxyEvent::failure(ec.message()));
        channel.close();
    }
}

// The target of a CONNECT request line that the head parser refused because
// its target is blank ("CONNECT  HTTP/1.1"): the text between the method and
// the version, so that it is answered like any CONNECT target that does not
// parse. Nothing for any other error.
std::optional<std::string> blankConnectTarget(const boost::system::error_code& ec,
                                              const boost::beast::flat_buffer& buffer);

// Reads a request head into `parser`. The error, if any, is not answered yet.
template <class Stream>
Awaitable<boost::system::error_code> readRequestHead(Stream& stream, boost::beast::flat_buffer& buffer,
                                                     RequestParser& parser) {
    auto [ec, n] = co_await boost::beast::http::async_read_header(stream, buffer, parser, useTuple);
    co_return ec;
}

// The same within `limit`: `timed_out` when the limit passed first.
template <class Stream>
Awaitable<boost::system::error_code> readRequestHeadWithin(Stream& stream, boost::beast::flat_buffer& buffer,
                                                           RequestParser& parser, ChannelDeadline& deadline,
                                                           std::chrono::milliseconds limit) {
    deadline.arm(limit, ChannelDeadline::Expiry::cancel);
    auto ec = co_await readRequestHead(stream, buffer, parser);
    const bool expired = deadline.expired();
    deadline.disarm();
    if (ec && expired) co_return boost::asio::error::timed_out;
    co_return ec;
}

// Reads the rest of the request whose head is in `parser`, first answering
// "Expect: 100-continue" so the client sends its body at once. A body that
// makes no progress for `stallLimit` ends with `timed_out`.
template <class Stream>
Awaitable<boost::system::error_code> readRequestBody(Stream& stream, ClientChannel& channel,
                                                     boost::beast::flat_buffer& buffer, RequestParser& parser,
                                                     std::chrono::milliseconds stallLimit) {
    if (parser.is_done()) co_return boost::system::error_code{};
    if (parser.expectsContinue() && buffer.size() == 0) {
        if (!co_await writeToClient(stream, channel, EngineAnswers::continueResponse)) {
            co_return boost::asio::error::operation_aborted;
        }
    }
    ChannelDeadline deadline(channel);
    while (!parser.is_done()) {
        deadline.arm(stallLimit, ChannelDeadline::Expiry::cancel);
        auto [ec, n] = co_await boost::beast::http::async_read_some(stream, buffer, parser, useTuple);
        const bool expired = deadline.expired();
        deadline.disarm();
        if (ec && expired) co_return boost::asio::error::timed_out;
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

// Whether the client of a parsed request keeps its connection for another
// one: HTTP/1.1 without "Connection: close" (or "Proxy-Connection: close").
bool clientKeepsAlive(const RequestParser& parser);

// The complete request in `parser`, moved out of it.
CollectedRequest collected(RequestParser& parser);

// The source application of the client connection, asked for only when the
// configuration restricts rules to selected applications, and then only once
// per connection.
Awaitable<SourceAppResolution> resolveSourceApp(ClientChannel& channel, const EngineEnvironment& environment,
                                                const ProxyConfiguration& configuration);

// Whether the body of a request whose head is in `parser` is still to come
// (more of it than `buffer` holds already).
bool bodyIsStillToCome(RequestParser& parser, const boost::beast::flat_buffer& buffer);

// Before a body that is still to come is read: when the rules send the
// request upstream and no idle connection to that upstream is pooled, one is
// opened now and put in the loop's pool for the request to take. When that
// fails, the client is answered 502 at once, instead of after its whole body
// was collected for nothing; false then.
template <class Stream>
Awaitable<bool> connectBeforeBody(Stream& stream, ClientChannel& channel,
                                  const EngineEnvironment& environment, const RequestHead& head,
                                  const std::optional<Destination>& interceptedDestination) {
    auto configuration = environment.configurationStore->snapshot();
    auto resolution = co_await resolveSourceApp(channel, environment, *configuration);
    if (!channel.isActive()) co_return false;
    const bool isHTTPS = interceptedDestination.has_value();
    auto made = ForwardRequestContext::make(
        head, *configuration, isHTTPS,
        isHTTPS ? std::optional<std::string>(interceptedDestination->host) : std::nullopt,
        isHTTPS ? std::optional<std::uint16_t>(interceptedDestination->port) : std::nullopt,
        resolution.appName, resolution.diagnostics, resolution.executableName);
    // Requests the engine answers itself are answered after their body, as
    // usual.
    if (!made || made->answerKind() != ForwardRequestContext::AnswerKind::upstream) co_return true;
    if (auto own = channel.proxyAddress();
        own && ProxyOwnPages::isOwnAddress(made->destination, own->port(), own->address().to_string()))
        co_return true;
    if (HTTPForwarder::passedThrough(head, environment.hopMarker)) co_return true;
    HTTPForwarder::decideRoute(*made, environment);
    auto& pool = UpstreamConnectionPool::of(co_await boost::asio::this_coro::executor);
    auto key = HTTPForwarder::firstStepKey(*made);
    const auto idleLimit = environment.timeLimits.pooledConnectionIdle;
    if (auto idle = pool.take(key)) {
        pool.put(key, std::move(idle), idleLimit);
        co_return true;
    }
    auto connection = co_await HTTPForwarder::openConnection(stream, channel, *made, environment);
    if (!connection) co_return false;
    key.route = connection->routeIdentity();
    pool.put(key, std::move(connection), idleLimit);
    co_return channel.isActive();
}

// Reads one complete request, its head within `headLimit` when a deadline
// is given, connecting upstream before a body that is still to come (see
// `connectBeforeBody`). Errors are answered; nullopt then.
template <class Stream>
Awaitable<std::optional<CollectedRequest>> readRequest(
    Stream& stream, ClientChannel& channel, const EngineEnvironment& environment,
    boost::beast::flat_buffer& buffer, ChannelDeadline* deadline = nullptr,
    std::chrono::milliseconds headLimit = {}, const std::optional<Destination>& interceptedDestination = {}) {
    RequestParser parser(environment.bodyBudget);
    auto ec = deadline ? co_await readRequestHeadWithin(stream, buffer, parser, *deadline, headLimit)
                       : co_await readRequestHead(stream, buffer, parser);
    if (!ec && bodyIsStillToCome(parser, buffer) &&
        !co_await connectBeforeBody(stream, channel, environment, parser.head, interceptedDestination))
        co_return std::nullopt;
    if (!ec) ec = co_await readRequestBody(stream, channel, buffer, parser, environment.timeLimits.bodyStall);
    if (ec) {
        co_await answerReadError(stream, channel, environment, ec, parser);
        co_return std::nullopt;
    }
    co_return collected(parser);
}

// The answer's text to a request that came back to the proxy that had
// forwarded it.
inline const std::string loopMessage = "请求经本代理转发后又回到了本代理（转发环路），不再转发。";

// The mock response of the context's mock rule.
std::string mockAnswer(unsigned version, const ForwardRequestContext& context);

// The answer to one complete request: builds the rule context from the
// configuration (400 when that fails), reports the request (`request`, or
// `interceptedHTTPS` when `interceptedDestination` is given), then answers a
// CORS preflight, serves a mock response, or forwards the request upstream.
// True when the client connection may carry the next request; otherwise the
// caller ends the client stream (unless it is closed already).
// `clientBuffer` holds what was read from the client beyond this request.
template <class Stream>
Awaitable<bool> answerRequest(Stream& stream, ClientChannel& channel, const EngineEnvironment& environment,
                              const CollectedRequest& request, const ProxyConfiguration& configuration,
                              const std::optional<Destination>& interceptedDestination,
                              const SourceAppResolution& resolution,
                              boost::beast::flat_buffer& clientBuffer) {
    const bool isHTTPS = interceptedDestination.has_value();
    TrafficExchange traffic(environment.trafficLog, channel);
    traffic.begin(request, resolution, isHTTPS ? &*interceptedDestination : nullptr);
    auto made = ForwardRequestContext::make(
        request.head, configuration, isHTTPS,
        isHTTPS ? std::optional<std::string>(interceptedDestination->host) : std::nullopt,
        isHTTPS ? std::optional<std::uint16_t>(interceptedDestination->port) : std::nullopt,
        resolution.appName, resolution.diagnostics, resolution.executableName);
    if (!made) {
        co_await sendError(stream, channel, environment, 400, made.error());
        co_return false;
    }
    ForwardRequestContext& context = made.value();
    context.frameBody(request);
    if (context.answerKind() == ForwardRequestContext::AnswerKind::upstream)
        HTTPForwarder::decideRoute(context, environment);
    traffic.setContext(context);
    if (isHTTPS) {
        environment.emit(ProxyEvent::interceptedHTTPS(interceptedDestination->host, request.head.method,
                                                      context.forwardHead.target));
    } else {
        environment.emit(ProxyEvent::request(request.head.method, context.forwardHead.target));
    }

    // The engine's own answers say "Connection: close".
    switch (context.answerKind()) {
        case ForwardRequestContext::AnswerKind::corsPreflight: {
            auto answer = EngineAnswers::corsPreflightResponse(request.head.version, context.corsHeaders,
                                                               context.proxyDebugHeaders);
            traffic.engineAnswer(answer, {}, {});
            co_await writeToClient(stream, channel, answer);
            co_return false;
        }
        case ForwardRequestContext::AnswerKind::mock: {
            auto answer = mockAnswer(request.head.version, context);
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
        co_await HTTPForwarder::answerOwnPage(stream, channel, request.head, context.forwardHead.target,
                                              own->port(), configuration.interceptHTTPS);
        co_return false;
    }
    // This proxy forwarded the request before, and it came back (a name or
    // a port forward that leads to the proxy): forwarding it again would go
    // round without end.
    if (HTTPForwarder::passedThrough(request.head, environment.hopMarker)) {
        co_await sendError(stream, channel, environment, 508, loopMessage);
        co_return false;
    }
    co_return co_await HTTPForwarder::forward(stream, channel, context, request, environment, clientBuffer);
}

}  // namespace orlinth::RequestProcessing

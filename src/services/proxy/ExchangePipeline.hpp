#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <unistd.h>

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
#include "services/proxy/MapLocalFiles.hpp"
#include "services/proxy/ProxyOwnPages.hpp"
#include "services/proxy/RequestBody.hpp"
#include "services/proxy/RequestErrors.hpp"
#include "services/proxy/RequestProcessing.hpp"
#include "services/proxy/Throttle.hpp"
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

// The paces of a throttle rule on the channel while one exchange lasts.
class ThrottleScope {
public:
    ThrottleScope(ClientChannel& channel, const ThrottlePlan& plan)
        : channel_(channel),
          download_(std::exchange(channel.downloadPace, plan.download)),
          upload_(std::exchange(channel.uploadPace, plan.upload)) {}
    ~ThrottleScope() {
        channel_.downloadPace = std::move(download_);
        channel_.uploadPace = std::move(upload_);
    }
    ThrottleScope(const ThrottleScope&) = delete;
    ThrottleScope& operator=(const ThrottleScope&) = delete;

private:
    ClientChannel& channel_;
    std::shared_ptr<RateLine> download_;
    std::shared_ptr<RateLine> upload_;
};

// Answers a request from the map-local rule's file (its body has been read):
// the file, a part of it, 304, 416, or the engine's 404 / 403, each with the
// response rules, the CORS fields and the diagnostic headers. The connection
// stays open for the next request when the client keeps it and the file was
// served.
template <class Stream>
Awaitable<bool> answerFromFile(Stream& stream, ClientChannel& channel, const IncomingRequest& request,
                               const ForwardRequestContext& context, TrafficExchange& traffic) {
    auto lookup = MapLocalFiles::open(*context.mapLocalRule, context.matchedURL);
    const bool keepAlive = request.keepAlive && lookup.status == 200;
    MapLocalFiles::Answer answer;
    std::string errorBody;
    if (lookup.status == 200) {
        answer = MapLocalFiles::answer(request.head, lookup.size, lookup.modified,
                                       MapLocalFiles::contentType(lookup.path));
    } else {
        errorBody = lookup.message + "\n";
        answer.head.version = request.head.version;
        answer.head.status = lookup.status;
        answer.head.reason = std::string(standardReasonPhrase(lookup.status));
        answer.head.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                               {"Content-Length", std::to_string(errorBody.size())}};
        answer.sendBody = request.head.method != "HEAD";
        traffic.failed(lookup.message);
    }
    mergeResponseHeaders(answer.head, context.responseHeaderFields, context.corsHeaders,
                         context.proxyDebugHeaders);
    headers::replaceOrAdd(answer.head.headers, "Connection", keepAlive ? "keep-alive" : "close");
    std::string head = serialize(answer.head);
    traffic.engineAnswer(head, {}, {});
    if (lookup.status != 200) {
        if (answer.sendBody) {
            head += errorBody;
            traffic.responseBody(errorBody);
        }
        co_await writeToClient(stream, channel, head);
        co_return false;
    }
    if (!co_await writeToClient(stream, channel, head)) co_return false;
    if (!answer.sendBody) co_return keepAlive;
    // Pieces read as the client takes them; a file changed meanwhile ends
    // the connection rather than the length announced.
    std::string piece(std::min<std::uint64_t>(answer.length, 256 * 1024), '\0');
    std::uint64_t offset = answer.offset;
    std::uint64_t left = answer.length;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        const auto got = ::pread(lookup.file.get(), piece.data(), want, static_cast<off_t>(offset));
        if (got <= 0) {
            traffic.failed("本地映射的文件读取失败：" + lookup.path);
            co_return false;
        }
        const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
        traffic.responseBody(bytes);
        if (!co_await writeToClient(stream, channel, bytes)) co_return false;
        offset += static_cast<std::uint64_t>(got);
        left -= static_cast<std::uint64_t>(got);
    }
    co_return keepAlive;
}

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

    // A throttle rule: its latency before any answer, its rates for both
    // bodies while the exchange lasts.
    const ThrottlePlan throttle =
        context.throttleRule ? ThrottlePlan::of(*context.throttleRule) : ThrottlePlan{};
    ThrottleScope throttleScope(channel, throttle);
    if (throttle.latency.count() > 0 && !co_await pause(channel, throttle.latency)) co_return false;

    // The engine's own answers say "Connection: close" (a served local file
    // keeps the connection).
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
        case ForwardRequestContext::AnswerKind::mapLocal: {
            if (!co_await readBodyFirst()) co_return false;
            co_return co_await answerFromFile(stream, channel, request, context, traffic);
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
        // A replay of a recorded exchange counts as the recorded application's.
        auto replayed = RequestProcessing::replayedSourceApp(request.head, environment);
        // (Not a conditional expression around co_await: g++ 12 destroys its
        // result twice.)
        SourceAppResolution resolution;
        if (replayed)
            resolution = std::move(*replayed);
        else
            resolution = co_await RequestProcessing::resolveSourceApp(channel, environment, *configuration);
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

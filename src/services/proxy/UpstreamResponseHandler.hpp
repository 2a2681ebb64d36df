#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "core/model/HTTPHeader.hpp"
#include "services/proxy/ClientStream.hpp"
#include "services/proxy/EngineAnswers.hpp"
#include "services/proxy/HTTPParsers.hpp"
#include "services/proxy/RequestBody.hpp"
#include "services/proxy/TimeLimits.hpp"
#include "services/proxy/TrafficExchange.hpp"
#include "services/proxy/UpgradeRelay.hpp"

namespace orlinth {

// Merges the rule fields, then the CORS fields, then the diagnostic headers
// into an upstream response head, each replace-or-add.
void mergeResponseHeaders(ResponseHead& head, const std::vector<HTTPHeaderField>& ruleFields,
                          const HeaderList& corsHeaders, const HeaderList& proxyDebugHeaders);

// The framing of an upstream response as the client gets it: the upstream's
// framing and connection fields are dropped; then chunked coding when the
// body is relayed `chunked`, else the length the upstream announced (for a
// response without a body, the length of what a GET would have got, except
// for 204), and "Connection: close" unless `keepClientConnection`. A body
// with neither goes to the client until the connection ends.
void frameResponse(ResponseHead& head, const ResponseParser& parser, bool chunked, bool keepClientConnection);

// Writes a 502 answer to the client unless the client is gone, then ends the
// client stream.
template <class ClientStream>
Awaitable<void> sendBadGateway(ClientStream& client, ClientChannel& channel, std::string_view message,
                               const HeaderList& proxyDebugHeaders) {
    if (!channel.isActive()) co_return;
    auto answer = EngineAnswers::badGatewayResponse(message, proxyDebugHeaders);
    if (auto* traffic = TrafficExchange::of(channel)) {
        traffic->failed(message);
        traffic->engineAnswer(answer, TrafficRecord::engineError, {});
    }
    co_await writeToClient(client, channel, answer);
    co_await ClientStreamTraits<ClientStream>::finish(client, channel, false);
}

// Closes an upstream stream that sends nothing for a time limit while it is
// read from; `fired` tells afterwards.
template <class UpstreamStream>
class UpstreamSilenceWatch {
public:
    UpstreamSilenceWatch(UpstreamStream& upstream, std::chrono::milliseconds limit)
        : upstream_(upstream), limit_(limit), timer_(upstream.get_executor()) {}
    ~UpstreamSilenceWatch() { disarm(); }

    void arm() {
        auto generation = ++*generation_;
        timer_.expires_after(limit_);
        timer_.async_wait([this, state = generation_, generation](const boost::system::error_code& ec) {
            if (ec || *state != generation) return;
            fired_ = true;
            boost::system::error_code ignored;
            upstream_.lowest_layer().close(ignored);
        });
    }
    void disarm() {
        ++*generation_;
        timer_.cancel();
    }
    bool fired() const { return fired_; }
    std::chrono::milliseconds limit() const { return limit_; }

private:
    UpstreamStream& upstream_;
    std::chrono::milliseconds limit_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
    bool fired_ = false;
};

// How an exchange left the two connections.
struct ExchangeOutcome {
    // The response went to the client completely and both sides allow the
    // client connection to carry another request.
    bool keepClientConnection = false;
    // The upstream connection may serve another request (framing known,
    // response read to its end, nothing more sent, no close announced).
    bool upstreamReusable = false;
    // A reused upstream connection failed before anything of a response
    // arrived, and the request may be sent again on a fresh one. Nothing was
    // written to the client.
    bool retryOnFreshConnection = false;
};

// Sends one request on a connected upstream stream and relays the response to
// the client. The request goes out at once: its head, then its body as the
// client sends it (each piece read only after the one before was taken by
// the upstream), framed as the forward head says. Meanwhile the response is
// relayed: the head with the rules' response headers merged in, then the
// body as it arrives (chunked when the upstream sent it chunked), then the
// end; an answer the upstream gives before it has taken the whole request
// body (a 413, say) is relayed as it comes, and the rest of the request is
// then given up. An error before the response head is answered 502 (or, when
// the client's body failed, as the client's read error); after it, the
// client connection is closed and the client sees a truncated response. A
// "101 Switching Protocols" answer to a protocol switch turns both
// connections into a byte relay until either side ends. The client stream is
// ended here only on errors and after a protocol switch; otherwise the caller
// decides from the outcome.
template <class ClientStream>
class UpstreamResponseHandler {
public:
    UpstreamResponseHandler(ClientStream& responseChannel, ClientChannel& channel,
                            const std::vector<HTTPHeaderField>& additionalHeaderFields,
                            const HeaderList& corsHeaders, const HeaderList& proxyDebugHeaders,
                            const TimeLimits& limits = {})
        : responseChannel_(responseChannel),
          channel_(channel),
          additionalHeaderFields_(additionalHeaderFields),
          corsHeaders_(corsHeaders),
          proxyDebugHeaders_(proxyDebugHeaders),
          limits_(limits) {}

    // `clientBuffer` holds what was read from the client beyond the request
    // (passed on after a protocol switch). `mayRetry`: the connection was
    // reused, so a failure before any response byte may be retried (when the
    // body can be sent again).
    template <class UpstreamStream>
    Awaitable<ExchangeOutcome> exchange(UpstreamStream& upstream, const RequestHead& forwardHead,
                                        IncomingRequest& request, boost::beast::flat_buffer& clientBuffer,
                                        bool mayRetry, ClientEndWatch* clientEnd = nullptr);

    bool hasReceivedResponseHead() const { return hasReceivedResponseHead_; }
    // The request goes through an upstream proxy in absolute form: a 407
    // answer is the proxy's, not the destination's, and is answered 502 with
    // the text `refusal` makes (only then) instead of being relayed.
    void answerProxyRefusal(std::function<std::string()> refusal) { proxyRefusal_ = std::move(refusal); }

private:
    // The request's write, which runs beside the reading of the response so
    // that an answer the upstream gives before it has taken the whole body
    // (a 413, say, after which it reads no more) is relayed at once.
    struct RequestWrite {
        explicit RequestWrite(const boost::asio::any_io_executor& executor)
            : finished(executor, std::chrono::steady_clock::time_point::max()) {}
        // The write has ended, and whether it sent the whole request.
        bool done = false;
        bool complete = false;
        // The upstream's write error, and the client body's read error.
        boost::system::error_code error;
        boost::system::error_code bodyError;
        // It waits for the client's next piece of body.
        bool readingClient = false;
        // It waits for the upstream to take a piece of the request.
        bool writingUpstream = false;
        // Bytes of the body the upstream has taken.
        std::uint64_t bodyWritten = 0;
        // The response head has come: the write no longer keeps the
        // upstream's silence limit from passing, nor is it held to the body
        // stall limit.
        bool answered = false;
        boost::asio::steady_timer finished;  // cancelled when done
    };
    // Writes the request: head, then the body piece by piece (at the pace
    // of the channel's upload when a throttle rule slows it).
    template <class UpstreamStream>
    static Awaitable<void> sendRequest(ClientChannel& channel, UpstreamStream& upstream, std::string head,
                                       bool chunked, RequestBodySource& body, RequestWrite& state,
                                       UpstreamSilenceWatch<UpstreamStream>& sending,
                                       UpstreamSilenceWatch<UpstreamStream>& silence);
    // Waits until the write has ended; `abandon` closes the upstream first
    // and ends a wait for the client's body, which ends a write the upstream
    // does not take.
    template <class UpstreamStream>
    static Awaitable<void> settle(UpstreamStream& upstream, RequestWrite& write, RequestBodySource& body,
                                  bool abandon);
    // Reads the response and relays it while the request is being written.
    template <class UpstreamStream>
    Awaitable<ExchangeOutcome> relay(UpstreamStream& upstream, const RequestHead& forwardHead,
                                     IncomingRequest& request, boost::beast::flat_buffer& clientBuffer,
                                     bool mayRetry, ClientEndWatch* clientEnd, RequestWrite& write,
                                     UpstreamSilenceWatch<UpstreamStream>& sending,
                                     UpstreamSilenceWatch<UpstreamStream>& silence);

    ClientStream& responseChannel_;
    ClientChannel& channel_;
    // The parsed fields of the matched response-stage rules, in rule order.
    const std::vector<HTTPHeaderField>& additionalHeaderFields_;
    const HeaderList& corsHeaders_;
    const HeaderList& proxyDebugHeaders_;
    // Writes a piece of the response to the client, which must take it
    // within the body stall limit (else its connection is closed).
    Awaitable<bool> writeResponsePiece(ChannelDeadline& deadline, std::string_view bytes);

    TimeLimits limits_;
    std::function<std::string()> proxyRefusal_;
    bool hasReceivedResponseHead_ = false;
};

// "上游服务器超过 N 秒没有发送数据。"
std::string upstreamSilenceMessage(std::chrono::milliseconds limit);
// "上游服务器超过 N 秒没有接收请求体。"
std::string upstreamBodyStallMessage(std::chrono::milliseconds limit);
// The 502 text for "101 Switching Protocols" to a request that asked for no
// protocol switch.
extern const std::string unrequestedSwitchMessage;

// Moves the body bytes the parser collected into `out`, chunk-framed when the
// response is chunked, and the last chunk once the message is complete.
void takeResponseBody(ResponseParser& parser, bool chunked, std::string& out);

template <class ClientStream>
Awaitable<bool> UpstreamResponseHandler<ClientStream>::writeResponsePiece(ChannelDeadline& deadline,
                                                                          std::string_view bytes) {
    co_return co_await writeToClient(responseChannel_, channel_, bytes, &deadline, limits_.bodyStall);
}

template <class ClientStream>
template <class UpstreamStream>
Awaitable<void> UpstreamResponseHandler<ClientStream>::settle(UpstreamStream& upstream, RequestWrite& write,
                                                              RequestBodySource& body, bool abandon) {
    if (write.done) co_return;
    if (abandon) {
        boost::system::error_code ignored;
        upstream.lowest_layer().close(ignored);
        if (write.readingClient) body.abandon();
    }
    co_await write.finished.async_wait(useTuple);
}

template <class ClientStream>
template <class UpstreamStream>
Awaitable<void> UpstreamResponseHandler<ClientStream>::sendRequest(
    ClientChannel& channel, UpstreamStream& upstream, std::string head, bool chunked, RequestBodySource& body,
    RequestWrite& state, UpstreamSilenceWatch<UpstreamStream>& sending,
    UpstreamSilenceWatch<UpstreamStream>& silence) {
    namespace asio = boost::asio;
    std::string prefix = std::move(head);
    std::string piece;
    std::string suffix;
    for (;;) {
        piece.clear();
        suffix.clear();
        if (!body.done()) {
            state.readingClient = true;
            auto ec = co_await body.read(piece);
            state.readingClient = false;
            if (ec) {
                // The upstream has part of a request that will not end: the
                // connection goes.
                state.bodyError = ec;
                boost::system::error_code ignored;
                upstream.lowest_layer().close(ignored);
                break;
            }
            if (chunked) {
                if (!piece.empty()) {
                    prefix += chunkSizeLine(piece.size());
                    suffix = "\r\n";
                }
                if (body.done()) appendLastChunk(suffix, body.trailers());
            }
        }
        if (!prefix.empty() || !piece.empty() || !suffix.empty()) {
            std::array<asio::const_buffer, 3> buffers = {asio::buffer(prefix), asio::buffer(piece),
                                                         asio::buffer(suffix)};
            // An upstream that stops taking the request is given up (until
            // its answer has come).
            boost::system::error_code ec;
            if (const auto pace = channel.uploadPace; pace && !piece.empty()) {
                // A throttled upload: the body goes piece by piece at the
                // rule's rate (the head and framing with the first piece).
                std::string_view rest(piece);
                std::string_view head(prefix);
                while (!ec && !rest.empty()) {
                    const auto part = rest.substr(0, pace->pieceSize());
                    if (!co_await waitForTurn(channel, *pace, part.size())) {
                        ec = asio::error::operation_aborted;
                        break;
                    }
                    rest.remove_prefix(part.size());
                    std::array<asio::const_buffer, 3> pieces = {
                        asio::buffer(head), asio::buffer(part),
                        asio::buffer(rest.empty() ? std::string_view(suffix) : std::string_view())};
                    if (!state.answered) sending.arm();
                    state.writingUpstream = true;
                    auto [partError, n] = co_await asio::async_write(upstream, pieces, useTuple);
                    state.writingUpstream = false;
                    sending.disarm();
                    ec = partError;
                    head = {};
                }
            } else {
                if (!state.answered) sending.arm();
                state.writingUpstream = true;
                auto [writeError, n] = co_await asio::async_write(upstream, buffers, useTuple);
                state.writingUpstream = false;
                sending.disarm();
                ec = writeError;
            }
            if (ec) {
                state.error = ec;
                break;
            }
            state.bodyWritten += piece.size();
            // An upstream that takes the request is not silent: it waits for
            // the rest before it answers.
            if (!state.answered) silence.arm();
            prefix.clear();
        }
        if (body.done()) {
            state.complete = true;
            break;
        }
    }
    state.done = true;
    state.finished.cancel();
}

template <class ClientStream>
template <class UpstreamStream>
Awaitable<ExchangeOutcome> UpstreamResponseHandler<ClientStream>::exchange(
    UpstreamStream& upstream, const RequestHead& forwardHead, IncomingRequest& request,
    boost::beast::flat_buffer& clientBuffer, bool mayRetry, ClientEndWatch* clientEnd) {
    namespace asio = boost::asio;

    auto& body = request.body;
    // A client that waits before it sends its body is told to go on now.
    if (!co_await body.start()) co_return ExchangeOutcome{};
    UpstreamSilenceWatch<UpstreamStream> sending(upstream, limits_.bodyStall);
    UpstreamSilenceWatch<UpstreamStream> silence(upstream, limits_.upstreamSilence);
    RequestWrite write(upstream.get_executor());
    // The write ends before this function returns (`settle`), so what it
    // refers to outlives it.
    asio::co_spawn(upstream.get_executor(),
                   sendRequest(channel_, upstream, serialize(forwardHead),
                               isChunkedTransferEncoding(forwardHead.headers), body, write, sending, silence),
                   asio::detached);

    auto outcome = co_await relay(upstream, forwardHead, request, clientBuffer, mayRetry, clientEnd, write,
                                  sending, silence);
    if (!write.done) {
        if (body.done() && !write.readingClient) {
            // The last of the body is on its way: the upstream has it, or
            // takes it within the body stall limit.
            sending.arm();
            co_await settle(upstream, write, body, false);
        } else {
            // The upstream answered before it had the whole body (and the
            // client is still sending it): the rest is not passed on, and
            // neither connection can carry another exchange.
            co_await settle(upstream, write, body, true);
        }
    }
    if (!write.complete || write.error) {
        outcome.upstreamReusable = false;
        outcome.keepClientConnection = false;
    }
    co_return outcome;
}

template <class ClientStream>
template <class UpstreamStream>
Awaitable<ExchangeOutcome> UpstreamResponseHandler<ClientStream>::relay(
    UpstreamStream& upstream, const RequestHead& forwardHead, IncomingRequest& request,
    boost::beast::flat_buffer& clientBuffer, bool mayRetry, ClientEndWatch* clientEnd, RequestWrite& write,
    UpstreamSilenceWatch<UpstreamStream>& sending, UpstreamSilenceWatch<UpstreamStream>& silence) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;

    // A head and a small body arrive in one read of up to 16 KiB; a body
    // still to come after them is read 64 KiB at a time (below). (A buffer
    // of 64 KiB for every response costs a large allocation and, when it is
    // freed, a consolidation of the allocator's small chunks.)
    boost::beast::flat_buffer buffer;
    buffer.reserve(16 * 1024);
    std::optional<ResponseParser> parser;
    const bool switching = isUpgradeRequest(forwardHead);
    for (;;) {
        parser.emplace();
        if (forwardHead.method == "HEAD") parser->skip(true);
        silence.arm();
        auto [readError, read] = co_await http::async_read_header(upstream, buffer, *parser, useTuple);
        silence.disarm();
        if (readError) {
            // Fell silent while a piece of the body waited for it to take
            // it: it stopped taking the body (both limits start at the last
            // piece it took, so either may fire first).
            const bool stoppedTakingBody = silence.fired() && write.writingUpstream && request.body.present();
            // The connection is broken either way; the write's own error
            // tells what happened to the request.
            co_await settle(upstream, write, request.body, true);
            if (!channel_.isActive()) co_return ExchangeOutcome{};
            // The client's body failed (it stopped coming, or was
            // malformed): that is the client's answer.
            if (write.bodyError && write.bodyError != asio::error::operation_aborted) {
                co_await request.body.answerFailure();
                co_return ExchangeOutcome{};
            }
            if (sending.fired() || stoppedTakingBody) {
                co_await sendBadGateway(responseChannel_, channel_, upstreamBodyStallMessage(sending.limit()),
                                        proxyDebugHeaders_);
                co_return ExchangeOutcome{};
            }
            // A reused connection that the server had closed in the
            // meantime: the request goes again on a fresh one when nothing
            // of an answer came and sending it twice is harmless (no body,
            // or nothing of it was sent, and it can be read again).
            if (mayRetry && !parser->got_some() && buffer.size() == 0 &&
                (!request.body.present() || write.bodyWritten == 0) && request.body.rewind())
                co_return ExchangeOutcome{false, false, true};
            const auto writeError =
                write.error == asio::error::operation_aborted ? boost::system::error_code{} : write.error;
            auto message = silence.fired() ? upstreamSilenceMessage(silence.limit())
                                           : (writeError ? writeError : readError).message();
            co_await sendBadGateway(responseChannel_, channel_, message, proxyDebugHeaders_);
            co_return ExchangeOutcome{};
        }
        // Interim answers (100 Continue and the like) are not relayed; the
        // client has been answered its own "Expect" already.
        auto status = parser->head.status;
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
    }

    hasReceivedResponseHead_ = true;
    // An answer has come: a write still going on is no longer awaited with
    // the body stall limit; it ends with the exchange.
    write.answered = true;
    sending.disarm();
    // From here on the client's writes tell whether it is still there.
    if (clientEnd) clientEnd->stop();
    // A protocol switch nobody asked for: the connection would turn into a
    // relay of bytes that neither side expects.
    if (parser->head.status == 407 && proxyRefusal_) {
        co_await sendBadGateway(responseChannel_, channel_, proxyRefusal_(), proxyDebugHeaders_);
        co_return ExchangeOutcome{};
    }
    if (parser->head.status == 101 && !switching) {
        co_await sendBadGateway(responseChannel_, channel_, unrequestedSwitchMessage, proxyDebugHeaders_);
        co_return ExchangeOutcome{};
    }
    ResponseHead responseHead = std::move(parser->head);
    const bool switched = switching && responseHead.status == 101;
    // Both connections may carry another exchange only when the response's
    // end is known from its framing and neither side announced a close.
    const bool upstreamKeepsAlive = !switched && responseHead.status != 101 && parser->keep_alive();
    const bool clientKeepsAlive = request.keepAlive && upstreamKeepsAlive;
    auto* traffic = TrafficExchange::of(channel_);
    std::optional<ResponseHead> received;
    if (traffic && traffic->isActive()) received = responseHead;
    // Chunked framing only for a response that has a body (not for HEAD,
    // 204 or 304, whose parse is complete with the head), and only for a
    // client that reads it: an HTTP/1.0 client reads to the connection's end.
    const bool chunked = parser->chunked() && !parser->is_done() && request.head.version >= 11;
    if (!switched) frameResponse(responseHead, *parser, chunked, clientKeepsAlive);
    mergeResponseHeaders(responseHead, additionalHeaderFields_, corsHeaders_, proxyDebugHeaders_);
    if (received) traffic->upstreamResponse(std::move(*received), responseHead);

    std::string out;
    appendSerialized(out, responseHead);
    if (switched) {
        // What the server sent after its answer already belongs to the new
        // protocol, as does what the client sent after its request.
        auto pending = buffer.data();
        out.append(asio::buffers_begin(pending), asio::buffers_end(pending));
        if (!co_await writeToClient(responseChannel_, channel_, out)) co_return ExchangeOutcome{};
        // The exchange is recorded at its 101; the relay that follows is not
        // part of it.
        if (traffic) traffic->complete();
        // The rest of the request goes out before the relay begins, within
        // the body stall limit.
        if (!write.done) sending.arm();
        co_await settle(upstream, write, request.body, false);
        if (write.error) {
            channel_.close();
            co_return ExchangeOutcome{};
        }
        if (clientBuffer.size() > 0) {
            auto [ec, n] = co_await asio::async_write(upstream, clientBuffer.data(), useTuple);
            clientBuffer.consume(clientBuffer.size());
            if (ec) {
                channel_.close();
                co_return ExchangeOutcome{};
            }
        }
        co_await UpgradeRelay::relay(responseChannel_, upstream, channel_);
        co_return ExchangeOutcome{};
    }

    boost::system::error_code parseError;
    if (!parser->is_done() && buffer.size() > 0) {
        auto used = parser->put(buffer.data(), parseError);
        if (parseError == http::error::need_more) parseError = {};
        buffer.consume(used);
    }
    if (traffic) traffic->responseBody(parser->pendingBody);
    takeResponseBody(*parser, chunked, out);
    ChannelDeadline clientStall(channel_);
    if (!co_await writeResponsePiece(clientStall, out)) co_return ExchangeOutcome{};

    if (!parseError && !parser->is_done() && buffer.capacity() < 64 * 1024) buffer.reserve(64 * 1024);
    while (!parseError && !parser->is_done()) {
        silence.arm();
        auto [readError, read] = co_await http::async_read_some(upstream, buffer, *parser, useTuple);
        silence.disarm();
        out.clear();
        if (traffic) {
            traffic->responseBody(parser->pendingBody);
            if (readError) traffic->failed(readError.message());
        }
        takeResponseBody(*parser, chunked, out);
        if (!out.empty() && !co_await writeResponsePiece(clientStall, out)) co_return ExchangeOutcome{};
        if (readError) parseError = readError;
    }
    const bool complete = !parseError && parser->is_done() && channel_.isActive();
    ExchangeOutcome outcome;
    outcome.keepClientConnection = complete && clientKeepsAlive;
    outcome.upstreamReusable = complete && upstreamKeepsAlive && buffer.size() == 0;
    co_return outcome;
}

}  // namespace orlinth

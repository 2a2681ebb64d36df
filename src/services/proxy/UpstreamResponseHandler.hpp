#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "core/model/HTTPHeader.hpp"
#include "services/proxy/ClientStream.hpp"
#include "services/proxy/CollectedRequest.hpp"
#include "services/proxy/EngineAnswers.hpp"
#include "services/proxy/HTTPParsers.hpp"
#include "services/proxy/TrafficExchange.hpp"

namespace orlinth {

// Merges the rule fields, then the CORS fields, then the diagnostic headers
// into an upstream response head, each replace-or-add.
void mergeResponseHeaders(ResponseHead& head, const std::vector<HTTPHeaderField>& ruleFields,
                          const HeaderList& corsHeaders, const HeaderList& proxyDebugHeaders);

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

// Sends one request on a connected upstream stream and relays the response to
// the client: the head with the rules' response headers merged in, then the
// body as it arrives (chunked when the upstream sent it chunked), then the
// end. An error before the response head is answered 502; after it, the
// client connection is closed and the client sees a truncated response.
template <class ClientStream>
class UpstreamResponseHandler {
public:
    UpstreamResponseHandler(ClientStream& responseChannel, ClientChannel& channel,
                            const std::vector<HTTPHeaderField>& additionalHeaderFields,
                            const HeaderList& corsHeaders, const HeaderList& proxyDebugHeaders)
        : responseChannel_(responseChannel),
          channel_(channel),
          additionalHeaderFields_(additionalHeaderFields),
          corsHeaders_(corsHeaders),
          proxyDebugHeaders_(proxyDebugHeaders) {}

    template <class UpstreamStream>
    Awaitable<void> exchange(UpstreamStream& upstream, const RequestHead& forwardHead,
                             const CollectedRequest& request);

    bool hasReceivedResponseHead() const { return hasReceivedResponseHead_; }

private:
    ClientStream& responseChannel_;
    ClientChannel& channel_;
    // The parsed fields of the matched response-stage rules, in rule order.
    const std::vector<HTTPHeaderField>& additionalHeaderFields_;
    const HeaderList& corsHeaders_;
    const HeaderList& proxyDebugHeaders_;
    bool hasReceivedResponseHead_ = false;
};

// Moves the body bytes the parser collected into `out`, chunk-framed when the
// response is chunked, and the last chunk once the message is complete.
void takeResponseBody(ResponseParser& parser, bool chunked, std::string& out);

template <class ClientStream>
template <class UpstreamStream>
Awaitable<void> UpstreamResponseHandler<ClientStream>::exchange(UpstreamStream& upstream,
                                                                const RequestHead& forwardHead,
                                                                const CollectedRequest& request) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;

    // The request: head, body and end in one write, framed as the forward
    // head says.
    std::string head = serialize(forwardHead);
    std::string chunkPrefix;
    std::string tail;
    if (isChunkedTransferEncoding(forwardHead.headers)) {
        if (!request.body.empty()) {
            chunkPrefix = chunkSizeLine(request.body.size());
            tail = "\r\n";
        }
        appendLastChunk(tail, request.trailers);
    }
    std::array<asio::const_buffer, 4> requestBuffers = {asio::buffer(head), asio::buffer(chunkPrefix),
                                                        asio::buffer(request.body), asio::buffer(tail)};
    auto [writeError, written] = co_await asio::async_write(upstream, requestBuffers, useTuple);

    // Reads of up to 64 KiB: a small response arrives in one read, a large
    // one in few.
    boost::beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    std::optional<ResponseParser> parser;
    for (;;) {
        parser.emplace();
        if (forwardHead.method == "HEAD") parser->skip(true);
        auto [readError, read] = co_await http::async_read_header(upstream, buffer, *parser, useTuple);
        if (readError) {
            // An upstream that answers before it has read the whole request
            // still gets its answer relayed; otherwise the first error counts.
            auto message = (writeError ? writeError : readError).message();
            co_await sendBadGateway(responseChannel_, channel_, message, proxyDebugHeaders_);
            co_return;
        }
        // Interim answers (100 Continue and the like) are not relayed; the
        // client has been answered its own "Expect" already.
        auto status = parser->head.status;
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
    }

    hasReceivedResponseHead_ = true;
    ResponseHead responseHead = std::move(parser->head);
    auto* traffic = TrafficExchange::of(channel_);
    std::optional<ResponseHead> received;
    if (traffic && traffic->isActive()) received = responseHead;
    mergeResponseHeaders(responseHead, additionalHeaderFields_, corsHeaders_, proxyDebugHeaders_);
    if (received) traffic->upstreamResponse(*received, responseHead);
    // Chunked framing only for a response that has a body (not for HEAD,
    // 204 or 304, whose parse is complete with the head).
    const bool chunked = parser->chunked() && !parser->is_done();

    std::string out;
    appendSerialized(out, responseHead);
    boost::system::error_code parseError;
    if (!parser->is_done() && buffer.size() > 0) {
        auto used = parser->put(buffer.data(), parseError);
        if (parseError == http::error::need_more) parseError = {};
        buffer.consume(used);
    }
    if (traffic) traffic->responseBody(parser->pendingBody);
    takeResponseBody(*parser, chunked, out);
    if (!co_await writeToClient(responseChannel_, channel_, out)) co_return;

    while (!parseError && !parser->is_done()) {
        auto [readError, read] = co_await http::async_read_some(upstream, buffer, *parser, useTuple);
        out.clear();
        if (traffic) {
            traffic->responseBody(parser->pendingBody);
            if (readError) traffic->failed(readError.message());
        }
        takeResponseBody(*parser, chunked, out);
        if (!out.empty() && !co_await writeToClient(responseChannel_, channel_, out)) co_return;
        if (readError) parseError = readError;
    }
    // Complete or truncated: either way the client connection ends here.
    co_await ClientStreamTraits<ClientStream>::finish(responseChannel_, channel_, false);
}

}  // namespace orlinth

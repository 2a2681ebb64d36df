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
#include "services/proxy/EngineAnswers.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/ForwardRequestContext.hpp"
#include "services/proxy/HTTPForwarder.hpp"
#include "services/proxy/HTTPParsers.hpp"
#include "services/proxy/HTTPSInterception.hpp"
#include "services/proxy/ProxyOwnPages.hpp"
#include "services/proxy/RequestErrors.hpp"
#include "services/proxy/TrafficExchange.hpp"

// The reading of HTTP/1 request heads shared by the plain client handler and
// the handler of decrypted connections, and what the exchange pipeline
// (`ExchangePipeline.hpp`) asks of them.
namespace orlinth::RequestProcessing {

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

// Reads and drops the rest of the request whose head is in `parser` (the
// body of a CONNECT), first answering "Expect: 100-continue". A body that
// makes no progress for `stallLimit` ends with `timed_out`.
template <class Stream>
Awaitable<boost::system::error_code> skipRequestBody(Stream& stream, ClientChannel& channel,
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
        parser.pendingBody.clear();
        if (ec && expired) co_return boost::asio::error::timed_out;
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

// Whether the client of a parsed request keeps its connection for another
// one: HTTP/1.1 without "Connection: close" (or "Proxy-Connection: close").
bool clientKeepsAlive(const RequestParser& parser);

// A replay of a recorded exchange (`proxyRequestBytes` with this server's
// replay token): the application of the recorded exchange, so that the rules
// apply to it as they did. The replay fields are removed from `head` whether
// the token matches or not; nothing without them or with another token.
std::optional<SourceAppResolution> replayedSourceApp(RequestHead& head, const EngineEnvironment& environment);

// The source application of the client connection, asked for only when the
// configuration restricts rules to selected applications, and then only once
// per connection.
Awaitable<SourceAppResolution> resolveSourceApp(ClientChannel& channel, const EngineEnvironment& environment,
                                                const ProxyConfiguration& configuration);

// The answer's text to a request that came back to the proxy that had
// forwarded it.
inline const std::string loopMessage = "请求经本代理转发后又回到了本代理（转发环路），不再转发。";

// The mock response of the context's mock rule.
std::string mockAnswer(unsigned version, const ForwardRequestContext& context);

}  // namespace orlinth::RequestProcessing

#pragma once

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/ClientStream.hpp"
#include "services/proxy/EngineAnswers.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/HTTPParsers.hpp"
#include "services/proxy/TrafficExchange.hpp"

// The engine's answers to requests it cannot take: shared by every client
// protocol's reading code and by the exchange pipeline.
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

// Whether an error is the TLS layer's unclean shutdown (the peer closed the
// TCP connection without a close-notify), which is not reported.
bool isIgnorableConnectionClose(const boost::system::error_code& ec);

// What a read error means for the client: nothing (the client left before
// sending anything, or the channel was closed), an error answer (400 for a
// malformed request, 431 for a head over the limit, 408 for a request that
// stopped coming), or a `failure` event and the connection closed (network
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
    if (ec == http::error::header_limit) {
        co_await sendError(stream, channel, environment, 431, "请求头超过 64 KiB 的上限。", true);
    } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() ||
               ec.category() == messageErrorCategory()) {
        co_await sendError(stream, channel, environment, 400, "无法解析请求：" + ec.message(), true);
    } else {
        if (!isIgnorableConnectionClose(ec)) environment.emit(ProxyEvent::failure(ec.message()));
        channel.close();
    }
}

}  // namespace orlinth::RequestProcessing

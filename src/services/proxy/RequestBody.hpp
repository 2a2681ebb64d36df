#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/ClientStream.hpp"
#include "services/proxy/Coroutines.hpp"
#include "services/proxy/EngineAnswers.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/HTTPMessage.hpp"
#include "services/proxy/HTTPParsers.hpp"
#include "services/proxy/RequestErrors.hpp"
#include "services/proxy/TrafficExchange.hpp"

namespace orlinth {

// The body of one client request as it arrives, piece by piece, whatever
// protocol carries it. The exchange pipeline decides on the request from its
// head alone and then takes the body from here: forwarded upstream as it
// comes (the client is read only as fast as the upstream takes it), or read
// and dropped before an answer of the engine's own. Every piece is also
// given to the exchange's traffic record, which keeps a bounded capture.
class RequestBodySource {
public:
    virtual ~RequestBodySource() = default;

    // Whether the request has a body at all (announced by a length above
    // zero, or chunked).
    virtual bool present() const = 0;
    // The whole body's length when it is known before it is forwarded: from
    // "Content-Length", or because all of it has arrived already.
    virtual std::optional<std::uint64_t> knownLength() const = 0;
    // Whether the body comes with trailer fields (known once it is done).
    virtual const HeaderList& trailers() const = 0;
    // All of the body has been handed out.
    virtual bool done() const = 0;
    // All of the body had arrived before any of it was handed out (a
    // request without a body included): it can be handed out again.
    virtual bool arrivedWhole() const = 0;

    // Before the first piece is read: tells a client that waits for it
    // ("Expect: 100-continue") to send its body. False when the client is
    // gone. Nothing else may write to the client meanwhile.
    virtual Awaitable<bool> start() = 0;
    // Appends the next piece to `out` (nothing at the end). A failure is
    // kept and answered by `answerFailure`.
    virtual Awaitable<boost::system::error_code> read(std::string& out) = 0;
    // Hands the body out once more from its beginning; false unless it
    // `arrivedWhole`.
    virtual bool rewind() = 0;
    // The client's answer to the read failure (408 for a body that stopped
    // coming, 400 for a malformed one, nothing when the client left); the
    // client stream ends.
    virtual Awaitable<void> answerFailure() = 0;
    // Ends a read that waits on the client, so that the exchange can end.
    virtual void abandon() = 0;
};

// The request head and what the pipeline needs besides it.
struct IncomingRequest {
    RequestHead head;
    // Whether the client lets the connection serve another request after
    // this one (HTTP/1.1 without "Connection: close").
    bool keepAlive = false;
    RequestBodySource& body;
};

// Reads and drops the rest of a body (the traffic record still sees it).
inline Awaitable<boost::system::error_code> drainBody(RequestBodySource& body) {
    if (!co_await body.start()) co_return boost::asio::error::operation_aborted;
    std::string piece;
    while (!body.done()) {
        piece.clear();
        if (auto ec = co_await body.read(piece)) co_return ec;
    }
    co_return boost::system::error_code{};
}

// The body of an HTTP/1 request whose head is in `parser`, read from the
// client stream through the connection's read buffer. What came with the
// head is taken at once: a body that is all there is handed out whole, with
// its length, and may be handed out again.
template <class Stream>
class HTTP1RequestBody final : public RequestBodySource {
public:
    static constexpr std::size_t bodyReadSize = 64 * 1024;

    HTTP1RequestBody(Stream& stream, ClientChannel& channel, const EngineEnvironment& environment,
                     boost::beast::flat_buffer& buffer, RequestParser& parser)
        : stream_(stream), channel_(channel), environment_(environment), buffer_(buffer), parser_(parser) {
        const bool more = !parser_.is_done();
        present_ = more && (parser_.chunked() || parser_.content_length().value_or(0) > 0);
        waitsForContinue_ = more && parser_.expectsContinue() && buffer_.size() == 0;
        if (more && buffer_.size() > 0) {
            auto used = parser_.put(buffer_.data(), error_);
            if (error_ == boost::beast::http::error::need_more) error_ = {};
            buffer_.consume(used);
        }
        arrivedWhole_ = parser_.is_done() && !error_;
        // Room for large reads while a body is still to come: each read
        // takes at most the buffer's free space, and a buffer sized for
        // heads would hand a large upload over in pieces of a few hundred
        // bytes.
        if (present_ && !arrivedWhole_ && buffer_.capacity() - buffer_.size() < bodyReadSize)
            buffer_.reserve(buffer_.size() + bodyReadSize);
        first_ = std::move(parser_.pendingBody);
        parser_.pendingBody.clear();
    }

    // A malformed body found among the bytes that came with the head.
    const boost::system::error_code& earlyError() const { return error_; }

    bool present() const override { return present_; }
    std::optional<std::uint64_t> knownLength() const override {
        if (arrivedWhole_) return first_.size();
        if (auto length = parser_.content_length()) return *length;
        return std::nullopt;
    }
    const HeaderList& trailers() const override { return parser_.trailers; }
    bool done() const override { return firstHandedOut_ && parser_.is_done(); }
    bool arrivedWhole() const override { return arrivedWhole_; }

    Awaitable<bool> start() override {
        if (!waitsForContinue_) co_return true;
        waitsForContinue_ = false;
        co_return co_await writeToClient(stream_, channel_, EngineAnswers::continueResponse);
    }

    Awaitable<boost::system::error_code> read(std::string& out) override {
        if (error_) co_return error_;
        if (!firstHandedOut_) {
            firstHandedOut_ = true;
            if (!recorded_) record(first_);
            recorded_ = true;
            out.append(first_);
            if (!arrivedWhole_) first_ = std::string();
            if (!out.empty() || parser_.is_done()) co_return boost::system::error_code{};
        }
        if (parser_.is_done()) co_return boost::system::error_code{};
        ChannelDeadline deadline(channel_);
        while (parser_.pendingBody.empty() && !parser_.is_done()) {
            deadline.arm(environment_.timeLimits.bodyStall, ChannelDeadline::Expiry::cancel);
            auto [ec, n] = co_await boost::beast::http::async_read_some(stream_, buffer_, parser_, useTuple);
            const bool expired = deadline.expired();
            deadline.disarm();
            if (ec) {
                error_ = expired ? boost::system::error_code(boost::asio::error::timed_out) : ec;
                co_return error_;
            }
        }
        record(parser_.pendingBody);
        out.append(parser_.pendingBody);
        parser_.pendingBody.clear();
        co_return boost::system::error_code{};
    }

    bool rewind() override {
        if (!arrivedWhole_) return false;
        firstHandedOut_ = false;
        return true;
    }

    Awaitable<void> answerFailure() override {
        co_await RequestProcessing::answerReadError(stream_, channel_, environment_, error_, parser_);
    }

    void abandon() override {
        if (parser_.is_done() || !channel_.isActive()) return;
        channel_.cancelOperations();
    }

private:
    void record(std::string_view piece) {
        if (auto* traffic = TrafficExchange::of(channel_)) traffic->requestBody(piece);
    }

    Stream& stream_;
    ClientChannel& channel_;
    const EngineEnvironment& environment_;
    boost::beast::flat_buffer& buffer_;
    RequestParser& parser_;
    boost::system::error_code error_;
    // The body bytes that came with the head; all of the body when
    // `arrivedWhole_`.
    std::string first_;
    bool present_ = false;
    bool arrivedWhole_ = false;
    bool waitsForContinue_ = false;
    bool firstHandedOut_ = false;
    // The first piece went to the traffic record already (a rewound body is
    // not recorded twice).
    bool recorded_ = false;
};

}  // namespace orlinth

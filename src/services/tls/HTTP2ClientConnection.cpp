#include "services/tls/HTTP2ClientConnection.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <vector>

#include "services/proxy/ExchangePipeline.hpp"
#include "services/proxy/Wakeup.hpp"
#include "services/tls/HTTP2ServerSession.hpp"

namespace orlinth {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Answer bytes of one stream read ahead of the client (beyond this the
// stream's pair holds the rest, and then the upstream).
constexpr std::size_t streamReadAhead = 1024 * 1024;
// The most a read of a stream's answer body takes from the pair.
constexpr std::size_t answerReadSize = 256 * 1024;
// Frames taken from the session per write to the client.
constexpr std::size_t writeBatch = 256 * 1024;

// The engine's side of one stream: its end of the in-memory pair that
// carries it to the pipeline, and the wake-ups of its two directions.
struct StreamCarrier {
    explicit StreamCarrier(const asio::any_io_executor& executor)
        : requestWake(executor), responseWake(executor) {}
    MemoryStream socket;
    Wakeup requestWake;
    Wakeup responseWake;
    bool done = false;
    void end() {
        done = true;
        socket.close();
        requestWake.notify();
        responseWake.notify();
    }
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(InterceptedStream& stream, std::shared_ptr<ClientChannel> channel,
               std::shared_ptr<const EngineEnvironment> environment, Destination destination)
        : stream_(stream),
          channel_(std::move(channel)),
          environment_(std::move(environment)),
          destination_(std::move(destination)),
          executor_(channel_->executor()),
          session_(HTTP2ServerSession::Settings{},
                   [this](const std::shared_ptr<HTTP2Stream>& stream) { started(stream); }),
          writerWake_(executor_),
          writerDone_(executor_),
          idle_(*channel_) {}

    Awaitable<void> run() {
        const auto& limits = environment_->timeLimits;
        idle_.arm(limits.requestHead);
        asio::co_spawn(executor_, write(shared_from_this()), asio::detached);
        std::array<char, 64 * 1024> bytes;
        while (channel_->isActive()) {
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(bytes), useTuple);
            if (ec) break;
            const bool fine = session_.receive(std::string_view(bytes.data(), n));
            writerWake_.notify();
            if (!fine || session_.finished()) break;
        }
        reading_ = false;
        writerWake_.notify();
        co_await writerDone_.wait();
        idle_.disarm();
        session_.closeAll();
        co_await ClientStreamTraits<InterceptedStream>::finish(stream_, *channel_, false);
    }

private:
    void started(const std::shared_ptr<HTTP2Stream>& stream) {
        if (stream->method == "CONNECT") {
            // Tunnels are asked for on HTTP/1.1 connections to the proxy.
            session_.reset(*stream, NGHTTP2_REFUSED_STREAM);
            return;
        }
        ++carriers_;
        idle_.disarm();
        asio::co_spawn(executor_, carry(shared_from_this(), stream), asio::detached);
    }

    // The exchanges of the connection's streams run on the loop its host is
    // given (`EngineEnvironment::exchangeLoops`): the host's connections to
    // its origin serve every client connection to it (a page load's first
    // requests share one new origin connection, or a pooled one), and
    // unless that loop is the connection's own, the connection's TLS and
    // framing take one core and its exchanges another. A connection that
    // has carried many streams (a load, not a page) spreads the next ones
    // over the two further loops, which open origin connections of their
    // own.
    static constexpr std::size_t streamsBeforeSpreading = 256;

    asio::any_io_executor nextExchangeExecutor() {
        if (exchangeExecutors_.empty()) {
            if (environment_->exchangeLoops)
                exchangeExecutors_ = environment_->exchangeLoops(executor_, destination_.hostHeaderValue());
            if (exchangeExecutors_.empty()) exchangeExecutors_.push_back(executor_);
        }
        const auto index = streamsStarted_++;
        if (index < streamsBeforeSpreading || exchangeExecutors_.size() < 3)
            return exchangeExecutors_.front();
        return exchangeExecutors_[1 + index % 2];
    }

    // Writes the session's frames to the client while there are any; ends
    // when reading has ended and nothing more is to be sent.
    static Awaitable<void> write(std::shared_ptr<Connection> self) {
        std::string out;
        for (;;) {
            out.clear();
            self->session_.takeOutput(out, writeBatch);
            co_await gatherFrames(self->executor_, out, writeBatch, [&] {
                const auto before = out.size();
                self->session_.takeOutput(out, writeBatch - out.size());
                return out.size() > before;
            });
            if (!out.empty()) {
                auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(out), useTuple);
                if (ec) break;
                continue;
            }
            if (self->session_.finished() && self->reading_ && self->channel_->isActive()) {
                // The session ended itself (its GOAWAY is out): the read
                // waiting for the client ends too.
                self->channel_->cancelOperations();
                break;
            }
            if (!self->reading_ || self->session_.finished() || !self->channel_->isActive()) break;
            co_await self->writerWake_.wait();
        }
        self->writerDone_.notify();
    }

    // Serves one stream: the pipeline on one end of an in-memory pair (on the
    // exchange loop), the stream's request written into the other end and
    // its answer read back (on the connection's loop).
    static Awaitable<void> carry(std::shared_ptr<Connection> self, std::shared_ptr<HTTP2Stream> stream) {
        auto carrier = std::make_shared<StreamCarrier>(self->executor_);
        stream->wake = [carrier] {
            carrier->requestWake.notify();
            carrier->responseWake.notify();
        };
        co_await self->carryOn(stream, carrier);
        carrier->end();
        stream->wake = nullptr;
        if (!stream->closed && !stream->responseStarted)
            self->session_.reset(*stream, NGHTTP2_INTERNAL_ERROR);
        // The answer is complete (or the stream reset): what the client still
        // sends is dropped as it comes.
        self->session_.discardRequest(*stream);
        self->writerWake_.notify();
        if (--self->carriers_ == 0 && self->reading_ && self->channel_->isActive())
            self->idle_.arm(self->environment_->timeLimits.keepAliveIdle);
    }

    Awaitable<void> carryOn(const std::shared_ptr<HTTP2Stream>& owner,
                            const std::shared_ptr<StreamCarrier>& carrier) {
        auto& stream = *owner;
        if (stream.closed) co_return;
        const auto exchangeExecutor = nextExchangeExecutor();
        auto [near, far] = MemoryStream::pair(executor_, exchangeExecutor);
        carrier->socket = std::move(near);
        auto child = std::make_shared<ClientChannel>(std::move(far), channel_->peerAddress(),
                                                     channel_->proxyAddress());
        child->clientProtocol = "HTTP/2";
        // The stream belongs to the application the connection belongs to.
        auto configuration = environment_->configurationStore->snapshot();
        if (configuration->requiresSourceAppMatching() && !channel_->sourceApp())
            co_await RequestProcessing::resolveSourceApp(*channel_, *environment_, *configuration);
        if (stream.closed || !channel_->isActive()) {
            child->close();
            co_return;
        }
        if (channel_->sourceApp()) child->setSourceApp(*channel_->sourceApp());
        auto hook = channel_->onClose([carrier, child, here = executor_] {
            carrier->end();
            if (child->executor() == here)
                child->close();
            else
                child->requestClose();
        });
        asio::co_spawn(exchangeExecutor, answer(child, channel_, environment_, destination_), asio::detached);
        asio::co_spawn(executor_, sendRequest(shared_from_this(), owner, carrier), asio::detached);
        co_await receiveAnswer(stream, *carrier);
    }

    // The pipeline's side, on the child's loop: one request (the client
    // closes the pair after the answer, which ends the kept-alive wait).
    // `parent` is held so that the connection's close completes only after
    // its streams' exchanges; it is let go on its own loop.
    static Awaitable<void> answer(std::shared_ptr<ClientChannel> child, std::shared_ptr<ClientChannel> parent,
                                  std::shared_ptr<const EngineEnvironment> environment,
                                  Destination destination) {
        boost::beast::flat_buffer buffer;
        const std::optional<Destination> intercepted = std::move(destination);
        co_await ExchangePipeline::serveHTTP1(*child->memoryStream(), *child, *environment, buffer,
                                              intercepted, {});
        child->close();
        auto home = parent->executor();
        asio::post(home, [parent = std::move(parent)] {});
    }

    static Awaitable<void> sendRequest(std::shared_ptr<Connection> self, std::shared_ptr<HTTP2Stream> stream,
                                       std::shared_ptr<StreamCarrier> carrier) {
        const bool chunked = http1RequestIsChunked(*stream);
        std::string out = http1RequestHead(*stream);
        for (;;) {
            std::size_t taken = stream->requestBody.size();
            if (taken > 0) {
                if (chunked)
                    appendChunk(out, stream->requestBody);
                else
                    out += stream->requestBody;
                stream->requestBody.clear();
            }
            const bool last = stream->requestEnded && stream->requestBody.empty();
            if (last && chunked) appendLastChunk(out, stream->requestTrailers);
            if (!out.empty()) {
                auto [ec, n] = co_await asio::async_write(carrier->socket, asio::buffer(out), useTuple);
                out.clear();
                self->session_.consumed(*stream, taken);
                self->writerWake_.notify();
                if (ec) co_return;
            }
            if (last || stream->closed || carrier->done) co_return;
            co_await carrier->requestWake.wait();
        }
    }

    Awaitable<void> receiveAnswer(HTTP2Stream& stream, StreamCarrier& carrier) {
        boost::beast::flat_buffer buffer;
        // Beast reads as much as the buffer has room for (512 bytes at
        // least): room for a head and a small body, more once a body is
        // still to come.
        buffer.reserve(16 * 1024);
        for (;;) {
            ResponseParser parser;
            parser.skip(stream.method == "HEAD");
            auto [ec, n] = co_await http::async_read_header(carrier.socket, buffer, parser, useTuple);
            if (ec || stream.closed) co_return;
            const unsigned status = parser.head.status;
            if (status >= 100 && status < 200) {
                if (status != 101) session_.informational(stream, status, parser.head.headers);
                writerWake_.notify();
                if (status == 101) co_return;
                continue;
            }
            if (parser.is_done() && parser.trailers.empty()) {
                session_.respond(stream, status, parser.head.headers, true);
                writerWake_.notify();
                co_return;
            }
            session_.respond(stream, status, parser.head.headers, false);
            if (!parser.is_done() && buffer.capacity() < answerReadSize) buffer.reserve(answerReadSize);
            for (;;) {
                if (!parser.pendingBody.empty()) {
                    if (stream.responseBody.empty())
                        stream.responseBody.swap(parser.pendingBody);
                    else
                        stream.responseBody += parser.pendingBody;
                    parser.pendingBody.clear();
                }
                if (parser.is_done()) {
                    stream.responseTrailers = std::move(parser.trailers);
                    stream.responseEnded = true;
                }
                session_.responseDataAdded(stream);
                writerWake_.notify();
                if (stream.responseEnded) co_return;
                while (!stream.closed && !carrier.done && stream.pendingResponseBytes() >= streamReadAhead)
                    co_await carrier.responseWake.wait();
                if (stream.closed || carrier.done) co_return;
                auto [readError, got] =
                    co_await http::async_read_some(carrier.socket, buffer, parser, useTuple);
                if (readError && !parser.is_done()) {
                    session_.reset(stream, NGHTTP2_INTERNAL_ERROR);
                    writerWake_.notify();
                    co_return;
                }
            }
        }
    }

    InterceptedStream& stream_;
    std::shared_ptr<ClientChannel> channel_;
    std::shared_ptr<const EngineEnvironment> environment_;
    Destination destination_;
    asio::any_io_executor executor_;
    // The loops that run the exchanges of this connection's streams (chosen
    // when the first stream comes): the host's, then none or two to spread
    // over.
    std::vector<asio::any_io_executor> exchangeExecutors_;
    std::size_t streamsStarted_ = 0;
    HTTP2ServerSession session_;
    Wakeup writerWake_;
    Wakeup writerDone_;
    ChannelDeadline idle_;
    bool reading_ = true;
    std::size_t carriers_ = 0;
};

}  // namespace

Awaitable<void> serveHTTP2(InterceptedStream& stream, const std::shared_ptr<ClientChannel>& channel,
                           const std::shared_ptr<const EngineEnvironment>& environment,
                           const Destination& destination) {
    auto connection = std::make_shared<Connection>(stream, channel, environment, destination);
    co_await connection->run();
}

}  // namespace orlinth

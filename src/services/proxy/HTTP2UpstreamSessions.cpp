#include "services/proxy/HTTP2UpstreamSessions.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "services/proxy/HTTP2Fields.hpp"
#include "services/proxy/HTTPParsers.hpp"
#include "services/proxy/Wakeup.hpp"

namespace orlinth {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Streams at once on one connection when the server names no limit.
constexpr std::uint32_t defaultStreamLimit = 100;
constexpr std::int32_t streamWindow = 4 << 20;
constexpr std::int32_t connectionWindow = 32 << 20;
// Request body bytes read ahead of the server.
constexpr std::size_t requestReadAhead = 256 * 1024;
constexpr std::size_t writeBatch = 256 * 1024;

// One request of the forwarding code: its end of an in-memory pair, the
// request read from it and the answer written to it in HTTP/1.1.
struct UpstreamStream {
    UpstreamStream(const asio::any_io_executor& executor, MemoryStream end)
        : socket(std::move(end)), pairWake(executor), requestWake(executor) {}

    std::int32_t id = -1;
    MemoryStream socket;
    RequestParser parser;
    boost::beast::flat_buffer buffer;
    bool isHead = false;

    std::string requestBody;
    std::size_t requestOffset = 0;
    bool requestEnded = false;
    HeaderList requestTrailers;

    // The answer in HTTP/1.1, waiting to be written to the pair, and the
    // DATA bytes in it not yet handed back to flow control.
    std::string toPair;
    std::size_t unconsumed = 0;
    unsigned status = 0;
    HeaderList fields;
    bool finalHeadWritten = false;
    bool chunked = false;
    bool responseEnded = false;
    // Closed on HTTP/2 (answered, reset, or the connection ended).
    bool closed = false;
    bool counted = true;

    Wakeup pairWake;
    Wakeup requestWake;

    std::size_t pendingRequestBytes() const { return requestBody.size() - requestOffset; }
    void wake() {
        pairWake.notify();
        requestWake.notify();
    }
};

}  // namespace

class HTTP2UpstreamSession : public std::enable_shared_from_this<HTTP2UpstreamSession> {
public:
    HTTP2UpstreamSession(HTTP2UpstreamSessions& owner, std::shared_ptr<UpstreamConnection> connection,
                         const TimeLimits& limits)
        : owner_(&owner),
          connection_(std::move(connection)),
          executor_(connection_->socket().get_executor()),
          writerWake_(executor_),
          idleTimer_(executor_),
          idleLimit_(limits.pooledConnectionIdle) {}

    ~HTTP2UpstreamSession() {
        if (session_) nghttp2_session_del(session_);
    }

    bool start() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
        nghttp2_option* options = nullptr;
        if (nghttp2_option_new(&options) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        nghttp2_option_set_no_auto_window_update(options, 1);
        nghttp2_option_set_max_continuations(options, 8);
        nghttp2_option_set_max_settings(options, 32);
        const int made = nghttp2_session_client_new2(&session_, callbacks, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) return false;
        const nghttp2_settings_entry entries[] = {
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(streamWindow)},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connectionWindow);
        asio::co_spawn(executor_, read(shared_from_this()), asio::detached);
        asio::co_spawn(executor_, write(shared_from_this()), asio::detached);
        return true;
    }

    bool hasRoom() const {
        if (ended_ || draining_) return false;
        std::uint32_t limit =
            nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        limit = std::min(limit, defaultStreamLimit);
        return active_ < limit;
    }

    std::shared_ptr<UpstreamConnection> openStream(bool reused) {
        auto [near, far] = MemoryStream::pair(executor_);
        auto stream = std::make_shared<UpstreamStream>(executor_, std::move(near));
        auto connection = std::make_shared<UpstreamConnection>(std::move(far));
        connection->multiplexed = true;
        connection->proxy = connection_->proxy;
        if (reused) connection->markReused();
        ++active_;
        idleTimer_.cancel();
        asio::co_spawn(executor_, carry(shared_from_this(), stream), asio::detached);
        return connection;
    }

    void close() {
        if (ended_) return;
        ended_ = true;
        connection_->close();
        idleTimer_.cancel();
        writerWake_.notify();
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, stream] : streams) {
            stream->closed = true;
            stream->wake();
        }
        if (owner_) owner_->forget(this);
    }

    void detach() { owner_ = nullptr; }

private:
    static HTTP2UpstreamSession& self(void* user) { return *static_cast<HTTP2UpstreamSession*>(user); }
    static UpstreamStream* streamOf(nghttp2_session* session, std::int32_t id) {
        return static_cast<UpstreamStream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                        std::uint8_t, void*) {
        auto* stream = streamOf(session, frame->hd.stream_id);
        if (!stream || frame->hd.type != NGHTTP2_HEADERS) return 0;
        std::string_view fieldName(reinterpret_cast<const char*>(name), nameLength);
        std::string_view fieldValue(reinterpret_cast<const char*>(value), valueLength);
        if (fieldName == ":status") {
            unsigned status = 0;
            for (char c : fieldValue) status = status * 10 + static_cast<unsigned>(c - '0');
            stream->status = status;
        } else if (!fieldName.empty() && fieldName.front() != ':') {
            stream->fields.push_back({std::string(fieldName), std::string(fieldValue)});
        }
        return 0;
    }

    static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto& owner = self(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            // New requests go elsewhere; the streams it names finish.
            owner.draining_ = true;
            if (owner.owner_) owner.owner_->forget(&owner);
            return 0;
        }
        auto* stream = streamOf(session, frame->hd.stream_id);
        if (!stream) return 0;
        const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_HEADERS) {
            if (!stream->finalHeadWritten) {
                if (stream->status >= 100 && stream->status < 200) {
                    // An interim answer, as it came.
                    writeHead(*stream, false, false);
                    stream->fields.clear();
                    stream->status = 0;
                } else {
                    writeHead(*stream, true, ends);
                }
            } else if (ends) {
                // Trailers: after the last chunk when the body went in
                // chunks; a body with a length has no room for them.
                if (stream->chunked) appendLastChunk(stream->toPair, stream->fields);
                stream->fields.clear();
                stream->responseEnded = true;
            }
        } else if (frame->hd.type == NGHTTP2_DATA && ends && stream->finalHeadWritten &&
                   !stream->responseEnded) {
            if (stream->chunked) appendLastChunk(stream->toPair, {});
            stream->responseEnded = true;
        }
        stream->pairWake.notify();
        return 0;
    }

    static void writeHead(UpstreamStream& stream, bool final, bool ends) {
        ResponseHead head;
        head.status = stream.status;
        head.reason = std::string(standardReasonPhrase(stream.status));
        head.headers = std::move(stream.fields);
        stream.fields.clear();
        if (final) {
            stream.finalHeadWritten = true;
            const bool bodyless = stream.isHead || stream.status == 204 || stream.status == 304;
            const bool hasLength = headers::contains(head.headers, "content-length");
            if (ends) {
                if (!bodyless && !hasLength) head.headers.push_back({"content-length", "0"});
                stream.responseEnded = true;
            } else if (!bodyless && !hasLength) {
                head.headers.push_back({"transfer-encoding", "chunked"});
                stream.chunked = true;
            }
        }
        appendSerialized(stream.toPair, head);
    }

    static int onData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t length, void*) {
        auto* stream = streamOf(session, id);
        if (!stream || !stream->finalHeadWritten || stream->responseEnded) {
            nghttp2_session_consume(session, id, length);
            return 0;
        }
        std::string_view bytes(reinterpret_cast<const char*>(data), length);
        if (stream->chunked)
            appendChunk(stream->toPair, bytes);
        else
            stream->toPair.append(bytes);
        stream->unconsumed += length;
        stream->pairWake.notify();
        return 0;
    }

    static int onStreamClose(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
        auto& owner = self(user);
        auto* stream = streamOf(session, id);
        if (!stream) return 0;
        nghttp2_session_set_stream_user_data(session, id, nullptr);
        stream->closed = true;
        stream->wake();
        owner.streams_.erase(id);
        owner.streamDone(*stream);
        return 0;
    }

    static ssize_t readBody(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* stream = static_cast<UpstreamStream*>(source->ptr);
        const auto take = std::min(length, stream->pendingRequestBytes());
        if (take > 0) {
            takeBodyBytes(stream->requestBody, stream->requestOffset, buffer, take);
            stream->requestWake.notify();
        }
        if (stream->pendingRequestBytes() == 0 && stream->requestEnded) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (!stream->requestTrailers.empty()) {
                if (submitTrailers(session, id, stream->requestTrailers))
                    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
        } else if (take == 0) {
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(take);
    }

    void streamDone(UpstreamStream& stream) {
        if (!stream.counted) return;
        stream.counted = false;
        if (active_ > 0) --active_;
        if (active_ == 0 && !ended_) armIdle();
    }

    void armIdle() {
        idleTimer_.expires_after(idleLimit_);
        idleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->active_ > 0) return;
            self->close();
        });
    }

    // The request from the pair (head, then body as it comes) goes out as
    // the stream's frames; the answer goes back by `writePair`.
    static Awaitable<void> carry(std::shared_ptr<HTTP2UpstreamSession> self,
                                 std::shared_ptr<UpstreamStream> stream) {
        auto& parser = stream->parser;
        // Beast reads as much as the buffer has room for (512 bytes at
        // least): room for a head, more once a body is still to come.
        stream->buffer.reserve(16 * 1024);
        auto [ec, n] = co_await http::async_read_header(stream->socket, stream->buffer, parser, useTuple);
        if (ec || self->ended_) {
            stream->socket.close();
            self->streamDone(*stream);
            co_return;
        }
        const auto& head = parser.head;
        stream->isHead = head.method == "HEAD";
        static const std::string methodName = ":method", schemeName = ":scheme", authorityName = ":authority",
                                 pathName = ":path", https = "https";
        std::string authority(headers::first(head.headers, "host").value_or(""));
        std::vector<HTTPHeaderField> fields;
        for (auto& field : http2Fields(head.headers)) {
            if (field.name == "host") continue;
            if (field.name == "cookie") {
                // One field per cookie compresses better on HTTP/2.
                std::string_view rest = field.value;
                while (!rest.empty()) {
                    auto end = rest.find("; ");
                    fields.push_back({"cookie", std::string(rest.substr(0, end))});
                    if (end == std::string_view::npos) break;
                    rest.remove_prefix(end + 2);
                }
                continue;
            }
            fields.push_back(std::move(field));
        }
        if (headers::hasToken(head.headers, "te", "trailers")) fields.push_back({"te", "trailers"});
        std::vector<nghttp2_nv> list;
        list.reserve(fields.size() + 4);
        list.push_back(nameValue(methodName, head.method));
        list.push_back(nameValue(schemeName, https));
        list.push_back(nameValue(authorityName, authority));
        list.push_back(nameValue(pathName, head.target));
        for (const auto& field : fields) list.push_back(nameValue(field.name, field.value));
        const bool hasBody = !parser.is_done();
        if (!hasBody) stream->requestEnded = true;
        nghttp2_data_provider provider{};
        provider.source.ptr = stream.get();
        provider.read_callback = readBody;
        const auto id = nghttp2_submit_request(self->session_, nullptr, list.data(), list.size(),
                                               hasBody ? &provider : nullptr, stream.get());
        if (id < 0) {
            stream->socket.close();
            self->streamDone(*stream);
            co_return;
        }
        stream->id = id;
        self->streams_[id] = stream;
        self->writerWake_.notify();
        asio::co_spawn(self->executor_, writePair(self, stream), asio::detached);

        if (hasBody && stream->buffer.capacity() < 64 * 1024) stream->buffer.reserve(64 * 1024);
        while (hasBody && !parser.is_done() && !stream->closed) {
            if (stream->pendingRequestBytes() >= requestReadAhead) {
                co_await stream->requestWake.wait();
                continue;
            }
            auto [readError, got] =
                co_await http::async_read_some(stream->socket, stream->buffer, parser, useTuple);
            if (!parser.pendingBody.empty()) {
                stream->requestBody += parser.pendingBody;
                parser.pendingBody.clear();
            }
            if (parser.is_done()) {
                stream->requestTrailers = parser.trailers;
                stream->requestEnded = true;
            } else if (readError) {
                // The request ended before its body did.
                if (!stream->closed)
                    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
                self->writerWake_.notify();
                co_return;
            }
            if (!stream->closed) nghttp2_session_resume_data(self->session_, id);
            self->writerWake_.notify();
        }
    }

    // Writes the answer to the pair as it comes; closes the pair once it is
    // whole, or when the stream ended without it.
    static Awaitable<void> writePair(std::shared_ptr<HTTP2UpstreamSession> self,
                                     std::shared_ptr<UpstreamStream> stream) {
        std::string out;
        for (;;) {
            if (!stream->toPair.empty()) {
                out.clear();
                out.swap(stream->toPair);
                const auto data = stream->unconsumed;
                stream->unconsumed = 0;
                auto [ec, n] = co_await asio::async_write(stream->socket, asio::buffer(out), useTuple);
                if (data > 0 && !self->ended_) {
                    nghttp2_session_consume(self->session_, stream->id, data);
                    self->writerWake_.notify();
                }
                if (ec) {
                    if (!stream->closed && !self->ended_)
                        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id,
                                                  NGHTTP2_CANCEL);
                    self->writerWake_.notify();
                    break;
                }
                continue;
            }
            if (stream->responseEnded || stream->closed) break;
            co_await stream->pairWake.wait();
        }
        if (!stream->responseEnded && !stream->closed && !self->ended_) {
            nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
            self->writerWake_.notify();
        }
        stream->socket.close();
        stream->requestWake.notify();
    }

    static Awaitable<void> read(std::shared_ptr<HTTP2UpstreamSession> self) {
        std::array<char, 64 * 1024> bytes;
        auto& tls = *self->connection_->tls();
        while (!self->ended_) {
            auto [ec, n] = co_await tls.async_read_some(asio::buffer(bytes), useTuple);
            if (ec || self->ended_) break;
            const auto used = nghttp2_session_mem_recv(
                self->session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
            self->writerWake_.notify();
            if (used < 0) break;
            if (nghttp2_session_want_read(self->session_) == 0 &&
                nghttp2_session_want_write(self->session_) == 0)
                break;
        }
        self->close();
    }

    static Awaitable<void> write(std::shared_ptr<HTTP2UpstreamSession> self) {
        auto& tls = *self->connection_->tls();
        std::string out;
        auto take = [&] {
            const auto before = out.size();
            while (out.size() < writeBatch) {
                const std::uint8_t* data = nullptr;
                const auto length = nghttp2_session_mem_send(self->session_, &data);
                if (length <= 0) break;
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            }
            return out.size() > before;
        };
        while (!self->ended_) {
            out.clear();
            take();
            co_await gatherFrames(self->executor_, out, writeBatch, [&] { return !self->ended_ && take(); });
            if (self->ended_) break;
            if (!out.empty()) {
                auto [ec, n] = co_await asio::async_write(tls, asio::buffer(out), useTuple);
                if (ec) break;
                continue;
            }
            // The session ended itself (a GOAWAY of ours is out).
            if (nghttp2_session_want_read(self->session_) == 0 &&
                nghttp2_session_want_write(self->session_) == 0)
                break;
            co_await self->writerWake_.wait();
        }
        self->close();
    }

    HTTP2UpstreamSessions* owner_;
    std::shared_ptr<UpstreamConnection> connection_;
    asio::any_io_executor executor_;
    nghttp2_session* session_ = nullptr;
    Wakeup writerWake_;
    asio::steady_timer idleTimer_;
    std::chrono::milliseconds idleLimit_;
    std::unordered_map<std::int32_t, std::shared_ptr<UpstreamStream>> streams_;
    std::size_t active_ = 0;
    bool draining_ = false;
    bool ended_ = false;
};

asio::execution_context::id HTTP2UpstreamSessions::id;

HTTP2UpstreamSessions::HTTP2UpstreamSessions(asio::execution_context& context)
    : asio::execution_context::service(context) {}

HTTP2UpstreamSessions& HTTP2UpstreamSessions::of(const asio::any_io_executor& executor) {
    return asio::use_service<HTTP2UpstreamSessions>(asio::query(executor, asio::execution::context));
}

std::shared_ptr<UpstreamConnection> HTTP2UpstreamSessions::openStream(const UpstreamKey& key) {
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return nullptr;
    for (auto& session : found->second)
        if (session->hasRoom()) return session->openStream(true);
    return nullptr;
}

std::shared_ptr<UpstreamConnection> HTTP2UpstreamSessions::adopt(
    const UpstreamKey& key, std::shared_ptr<UpstreamConnection> connection, const TimeLimits& limits) {
    if (shutDown_) return nullptr;
    auto session = std::make_shared<HTTP2UpstreamSession>(*this, std::move(connection), limits);
    if (!session->start()) return nullptr;
    sessions_[key].push_back(session);
    return session->openStream(false);
}

HTTP2UpstreamSessions::Opening::~Opening() {
    if (owner_) owner_->endOpening(key_);
}

HTTP2UpstreamSessions::Opening HTTP2UpstreamSessions::beginOpening(const UpstreamKey& key) {
    ++openings_[key].count;
    return Opening(this, key);
}

void HTTP2UpstreamSessions::endOpening(const UpstreamKey& key) {
    auto found = openings_.find(key);
    if (found == openings_.end() || --found->second.count > 0) return;
    auto waiters = std::move(found->second.waiters);
    openings_.erase(found);
    for (auto& waiter : waiters) waiter->cancel();
}

void HTTP2UpstreamSessions::learned(const UpstreamKey& key, bool http2) {
    if (http2) {
        http11Keys_.erase(key);
        return;
    }
    // A bound on what is remembered; forgetting costs one wait.
    if (http11Keys_.size() >= 4096) http11Keys_.clear();
    http11Keys_.insert(key);
}

bool HTTP2UpstreamSessions::worthWaiting(const UpstreamKey& key) const {
    return !shutDown_ && openings_.contains(key) && !http11Keys_.contains(key);
}

Awaitable<bool> HTTP2UpstreamSessions::waitForOpening(const UpstreamKey& key, ClientChannel& channel,
                                                      std::chrono::milliseconds limit) {
    auto found = openings_.find(key);
    if (found == openings_.end()) co_return true;
    auto timer = std::make_shared<asio::steady_timer>(channel.executor(), limit);
    found->second.waiters.push_back(timer);
    auto hook = channel.onClose([timer] { timer->cancel(); });
    auto [ec] = co_await timer->async_wait(useTuple);
    // Woken (the opening ended) rather than timed out; and the client
    // still waits.
    const bool woken = ec == asio::error::operation_aborted;
    co_return woken&& channel.isActive();
}

std::size_t HTTP2UpstreamSessions::connectionCount() const {
    std::size_t count = 0;
    for (const auto& [key, list] : sessions_) count += list.size();
    return count;
}

void HTTP2UpstreamSessions::forget(const HTTP2UpstreamSession* session) {
    for (auto entry = sessions_.begin(); entry != sessions_.end(); ++entry) {
        auto& list = entry->second;
        auto found =
            std::find_if(list.begin(), list.end(), [&](const auto& item) { return item.get() == session; });
        if (found == list.end()) continue;
        auto keep = std::move(*found);
        list.erase(found);
        if (list.empty()) sessions_.erase(entry);
        keep->detach();
        return;
    }
}

void HTTP2UpstreamSessions::shutdown() {
    shutDown_ = true;
    auto openings = std::move(openings_);
    openings_.clear();
    for (auto& [key, opening] : openings)
        for (auto& waiter : opening.waiters) waiter->cancel();
    auto sessions = std::move(sessions_);
    sessions_.clear();
    for (auto& [key, list] : sessions)
        for (auto& session : list) {
            session->detach();
            session->close();
        }
}

}  // namespace orlinth

#include "services/tls/HTTP2ServerSession.hpp"

#include "services/proxy/HTTP2Fields.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orlinth {

namespace {}  // namespace

struct HTTP2ServerSession::Callbacks {
    static HTTP2ServerSession& self(void* user) { return *static_cast<HTTP2ServerSession*>(user); }
    static HTTP2Stream* streamOf(nghttp2_session* session, std::int32_t id) {
        return static_cast<HTTP2Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& owner = self(user);
        auto stream = std::make_shared<HTTP2Stream>();
        stream->id = frame->hd.stream_id;
        nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
        owner.streams_[stream->id] = std::move(stream);
        return 0;
    }

    static int header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* user) {
        auto* stream = streamOf(session, frame->hd.stream_id);
        if (!stream || frame->hd.type != NGHTTP2_HEADERS) return 0;
        stream->headerBytes += nameLength + valueLength + 32;
        if (stream->headerBytes > self(user).settings_.maxHeadBytes) {
            // The stream is reset; the connection goes on.
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        std::string_view fieldName(reinterpret_cast<const char*>(name), nameLength);
        std::string fieldValue(reinterpret_cast<const char*>(value), valueLength);
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            // Trailers (pseudo-fields are refused there by nghttp2).
            stream->requestTrailers.push_back({std::string(fieldName), std::move(fieldValue)});
            return 0;
        }
        if (fieldName == ":method")
            stream->method = std::move(fieldValue);
        else if (fieldName == ":scheme")
            stream->scheme = std::move(fieldValue);
        else if (fieldName == ":authority")
            stream->authority = std::move(fieldValue);
        else if (fieldName == ":path")
            stream->path = std::move(fieldValue);
        else if (!fieldName.empty() && fieldName.front() != ':')
            stream->fields.push_back({std::string(fieldName), std::move(fieldValue)});
        return 0;
    }

    static int frameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* stream = streamOf(session, frame->hd.stream_id);
        if (!stream) return 0;
        const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            stream->endedWithHead = ends;
            stream->requestEnded = ends;
            auto& owner = self(user);
            auto found = owner.streams_.find(stream->id);
            if (found != owner.streams_.end() && owner.started_) owner.started_(found->second);
            return 0;
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends) {
            stream->requestEnded = true;
            if (stream->wake) stream->wake();
        }
        return 0;
    }

    static int dataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t length, void*) {
        auto* stream = streamOf(session, id);
        if (stream && stream->discardRequest && !stream->closed) {
            nghttp2_session_consume(session, id, length);
            return 0;
        }
        if (!stream || stream->closed) {
            // Nobody takes them: the connection's window opens again at once.
            nghttp2_session_consume_connection(session, length);
            return 0;
        }
        stream->requestBody.append(reinterpret_cast<const char*>(data), length);
        if (stream->wake) stream->wake();
        return 0;
    }

    static int streamClosed(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
        auto* stream = streamOf(session, id);
        if (!stream) return 0;
        auto& owner = self(user);
        // Body bytes nobody took still count against the connection.
        if (!stream->requestBody.empty()) {
            nghttp2_session_consume_connection(session, stream->requestBody.size());
            stream->requestBody.clear();
        }
        nghttp2_session_set_stream_user_data(session, id, nullptr);
        auto found = owner.streams_.find(id);
        if (found == owner.streams_.end()) return 0;
        auto keep = std::move(found->second);
        owner.streams_.erase(found);
        owner.closeStream(*keep);
        return 0;
    }

    static ssize_t readBody(nghttp2_session* session, std::int32_t, std::uint8_t* buffer, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* stream = static_cast<HTTP2Stream*>(source->ptr);
        const auto take = std::min(length, stream->pendingResponseBytes());
        if (take > 0) {
            takeBodyBytes(stream->responseBody, stream->responseOffset, buffer, take);
        }
        if (stream->pendingResponseBytes() == 0 && stream->responseEnded) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            if (!stream->responseTrailers.empty()) {
                if (submitTrailers(session, stream->id, stream->responseTrailers))
                    *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
        } else if (take == 0) {
            return NGHTTP2_ERR_DEFERRED;
        }
        // Room for more: the answering side may read on.
        if (take > 0 && stream->wake) stream->wake();
        return static_cast<ssize_t>(take);
    }
};

HTTP2ServerSession::HTTP2ServerSession(Settings settings, StreamStarted started)
    : settings_(settings), started_(std::move(started)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::frameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::dataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::streamClosed);

    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        throw std::bad_alloc();
    }
    // Windows open as the answering side takes the bytes, not as they
    // arrive: a stream whose upstream does not read stalls alone.
    nghttp2_option_set_no_auto_window_update(options, 1);
    // Floods of resets (rapid reset) and of CONTINUATION frames end the
    // connection (nghttp2's defaults, set here so that they stay).
    nghttp2_option_set_stream_reset_rate_limit(options, 1000, 33);
    nghttp2_option_set_max_continuations(options, 8);
    nghttp2_option_set_max_settings(options, 32);
    nghttp2_option_set_max_outbound_ack(options, 1000);
    const int made = nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) throw std::bad_alloc();

    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(settings_.streamWindow)},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(settings_.maxHeadBytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, settings_.connectionWindow);
}

HTTP2ServerSession::~HTTP2ServerSession() {
    closeAll();
    nghttp2_session_del(session_);
}

bool HTTP2ServerSession::receive(std::string_view bytes) {
    if (broken_) return false;
    const auto used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (used < 0) {
        broken_ = true;
        // Says why in a GOAWAY where the library has not done so.
        if (used != NGHTTP2_ERR_BAD_CLIENT_MAGIC)
            nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        return false;
    }
    return true;
}

void HTTP2ServerSession::takeOutput(std::string& out, std::size_t limit) {
    const auto start = out.size();
    while (out.size() - start < limit) {
        const std::uint8_t* data = nullptr;
        const auto length = nghttp2_session_mem_send(session_, &data);
        if (length <= 0) {
            if (length < 0) broken_ = true;
            return;
        }
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
}

bool HTTP2ServerSession::wantsWrite() const {
    return nghttp2_session_want_write(session_) != 0;
}

bool HTTP2ServerSession::finished() const {
    return broken_ ? !wantsWrite()
                   : nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

void HTTP2ServerSession::shutdown() {
    nghttp2_session_terminate_session2(session_, nghttp2_session_get_last_proc_stream_id(session_),
                                       NGHTTP2_NO_ERROR);
}

void HTTP2ServerSession::closeAll() {
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) {
        nghttp2_session_set_stream_user_data(session_, id, nullptr);
        closeStream(*stream);
    }
}

void HTTP2ServerSession::closeStream(HTTP2Stream& stream) {
    if (stream.closed) return;
    stream.closed = true;
    if (stream.wake) stream.wake();
}

void HTTP2ServerSession::consumed(HTTP2Stream& stream, std::size_t bytes) {
    if (bytes == 0) return;
    if (stream.closed)
        nghttp2_session_consume_connection(session_, bytes);
    else
        nghttp2_session_consume(session_, stream.id, bytes);
}

void HTTP2ServerSession::respond(HTTP2Stream& stream, unsigned status, const HeaderList& fields,
                                 bool endStream) {
    if (stream.closed || stream.responseStarted) return;
    stream.responseStarted = true;
    const std::string statusText = std::to_string(status);
    static const std::string statusName = ":status";
    auto converted = http2Fields(fields);
    std::vector<nghttp2_nv> list;
    list.reserve(converted.size() + 1);
    list.push_back(nameValue(statusName, statusText));
    for (const auto& field : converted) list.push_back(nameValue(field.name, field.value));
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = Callbacks::readBody;
    if (nghttp2_submit_response(session_, stream.id, list.data(), list.size(),
                                endStream ? nullptr : &provider) != 0)
        reset(stream, NGHTTP2_INTERNAL_ERROR);
}

void HTTP2ServerSession::discardRequest(HTTP2Stream& stream) {
    stream.discardRequest = true;
    if (stream.requestBody.empty()) return;
    consumed(stream, stream.requestBody.size());
    stream.requestBody.clear();
}

void HTTP2ServerSession::informational(HTTP2Stream& stream, unsigned status, const HeaderList& fields) {
    if (stream.closed || stream.responseStarted) return;
    const std::string statusText = std::to_string(status);
    static const std::string statusName = ":status";
    auto converted = http2Fields(fields);
    std::vector<nghttp2_nv> list;
    list.push_back(nameValue(statusName, statusText));
    for (const auto& field : converted) list.push_back(nameValue(field.name, field.value));
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, list.data(), list.size(),
                           nullptr);
}

void HTTP2ServerSession::responseDataAdded(HTTP2Stream& stream) {
    if (stream.closed || !stream.responseStarted) return;
    nghttp2_session_resume_data(session_, stream.id);
}

void HTTP2ServerSession::reset(HTTP2Stream& stream, std::uint32_t errorCode) {
    if (stream.closed) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, errorCode);
}

bool http1RequestIsChunked(const HTTP2Stream& stream) {
    return !stream.endedWithHead && !headers::contains(stream.fields, "content-length");
}

std::string http1RequestHead(const HTTP2Stream& stream) {
    RequestHead head;
    head.method = stream.method;
    head.target = stream.path;
    head.version = 11;
    std::string cookies;
    std::string host = stream.authority;
    for (const auto& field : stream.fields) {
        if (field.name == "cookie") {
            if (!cookies.empty()) cookies += "; ";
            cookies += field.value;
        } else if (field.name == "host") {
            if (host.empty()) host = field.value;
        } else if (!isHTTP1ConnectionField(field.name) || field.name == "te") {
            head.headers.push_back(field);
        }
    }
    if (!host.empty()) head.headers.insert(head.headers.begin(), {"host", host});
    if (!cookies.empty()) head.headers.push_back({"cookie", cookies});
    if (http1RequestIsChunked(stream)) head.headers.push_back({"transfer-encoding", "chunked"});
    return serialize(head);
}

}  // namespace orlinth

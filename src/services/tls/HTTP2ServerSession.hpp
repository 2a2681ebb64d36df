#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "services/proxy/HTTPMessage.hpp"

struct nghttp2_session;

namespace orlinth {

// One request stream of an HTTP/2 client connection: the request as the
// client sends it, the answer as the engine produces it. The session fills in
// the request side and drains the answer side; whoever answers the stream
// does the opposite. `wake` is called whenever something changed for the
// answering side (request bytes arrived, room for more answer bytes, the
// stream closed).
struct HTTP2Stream {
    std::int32_t id = 0;

    std::string method;
    std::string scheme;
    std::string authority;
    std::string path;
    // The regular fields, names in lower case as HTTP/2 sends them.
    HeaderList fields;
    // Request body bytes not yet taken (each taken byte is handed back with
    // `HTTP2ServerSession::consumed`, which lets the client send more).
    std::string requestBody;
    bool requestEnded = false;
    HeaderList requestTrailers;
    // The HEADERS frame ended the stream: a request without a body.
    bool endedWithHead = false;
    // Nobody takes request body bytes any more: they are dropped as they come.
    bool discardRequest = false;

    // Answer body bytes waiting for DATA frames, from `responseOffset` on.
    std::string responseBody;
    std::size_t responseOffset = 0;
    bool responseEnded = false;
    HeaderList responseTrailers;
    bool responseStarted = false;

    // The stream is gone (answered, reset by either side, or its connection
    // ended); nothing more is read or sent on it.
    bool closed = false;
    std::function<void()> wake;

    std::size_t pendingResponseBytes() const { return responseBody.size() - responseOffset; }

    std::size_t headerBytes = 0;
};

// The HTTP/2 server side of one decrypted client connection, without any
// input or output of its own: bytes read from the client go in through
// `receive`, frames to send come out of `takeOutput`. Each request stream is
// handed to `StreamStarted` once its head is complete; the answer goes back
// through `respond`, `informational`, `responseDataAdded` and `reset`.
//
// Limits: concurrent streams per connection, a bounded head per request,
// request bodies bounded by the flow-control windows (the client sends more
// only as the answering side takes bytes), and nghttp2's own guards against
// floods of resets, CONTINUATION frames, SETTINGS and PINGs, which end the
// connection.
class HTTP2ServerSession {
public:
    struct Settings {
        std::uint32_t maxConcurrentStreams = 100;
        std::int32_t streamWindow = 1 << 20;
        std::int32_t connectionWindow = 16 << 20;
        std::size_t maxHeadBytes = 64 * 1024;
    };
    using StreamStarted = std::function<void(const std::shared_ptr<HTTP2Stream>&)>;

    HTTP2ServerSession(Settings settings, StreamStarted started);
    ~HTTP2ServerSession();
    HTTP2ServerSession(const HTTP2ServerSession&) = delete;
    HTTP2ServerSession& operator=(const HTTP2ServerSession&) = delete;

    // Takes bytes read from the client. False when the connection is broken
    // (a protocol error: the GOAWAY that says so is in the output).
    bool receive(std::string_view bytes);
    // Appends frames to send to `out`, stopping after about `limit` bytes.
    void takeOutput(std::string& out, std::size_t limit);
    bool wantsWrite() const;
    // Neither side has anything more to say: the connection may close once
    // the output is sent.
    bool finished() const;
    // Stops taking new streams (GOAWAY); the open ones finish.
    void shutdown();
    // The connection ended: every open stream is closed and woken.
    void closeAll();
    std::size_t openStreams() const { return streams_.size(); }

    // The answering side took `bytes` request body bytes.
    void consumed(HTTP2Stream& stream, std::size_t bytes);
    // The answering side takes no more request bytes: those waiting and those
    // still to come are dropped (and their window opened again).
    void discardRequest(HTTP2Stream& stream);
    // The answer's head. Without a body when `endStream`; otherwise its bytes
    // follow in `responseBody`, and `responseEnded` (with any trailers) ends
    // it. `fields` are HTTP/1 fields: those that concern only an HTTP/1
    // connection are left out, names go in lower case.
    void respond(HTTP2Stream& stream, unsigned status, const HeaderList& fields, bool endStream);
    // A 1xx answer before the final one.
    void informational(HTTP2Stream& stream, unsigned status, const HeaderList& fields);
    // More answer bytes (or its end) are in `responseBody`.
    void responseDataAdded(HTTP2Stream& stream);
    void reset(HTTP2Stream& stream, std::uint32_t errorCode);

    // nghttp2's callbacks (public for the C callback table only).
    struct Callbacks;

private:
    friend struct Callbacks;
    void closeStream(HTTP2Stream& stream);

    Settings settings_;
    StreamStarted started_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::shared_ptr<HTTP2Stream>> streams_;
    bool broken_ = false;
};

// The HTTP/1.1 request head (with "Transfer-Encoding: chunked" when the body
// has no length and may follow) that carries an HTTP/2 stream's request
// through the engine; cookies sent as separate fields are joined into one.
std::string http1RequestHead(const HTTP2Stream& stream);
// Whether the HTTP/1 request body of `stream` goes in chunks.
bool http1RequestIsChunked(const HTTP2Stream& stream);

}  // namespace orlinth

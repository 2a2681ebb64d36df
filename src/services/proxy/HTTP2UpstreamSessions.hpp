#pragma once

#include <chrono>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Coroutines.hpp"
#include "services/proxy/TimeLimits.hpp"
#include "services/proxy/UpstreamConnectionPool.hpp"

namespace orlinth {

class HTTP2UpstreamSession;

// The HTTP/2 connections of one event loop to upstream servers that chose
// HTTP/2, by the same key as the connection pool. Each carries many requests
// at once: a request gets a stream of its own, which the forwarding code sees
// as an upstream connection of its own (`UpstreamConnection::multiplexed`):
// HTTP/1.1 is written to it and read from it, and the session translates to
// and from the stream's frames (pseudo-fields and `Host`, cookies, fields of
// an HTTP/1 connection left out, a body without a length in chunks with the
// trailers after it). The server's limit of concurrent streams is kept: a
// full connection takes no new stream, and another is opened. After the
// server's GOAWAY new requests go to a fresh connection while the streams
// under way finish. An idle connection closes after
// `TimeLimits::pooledConnectionIdle`. Used on the loop's thread only.
class HTTP2UpstreamSessions : public boost::asio::execution_context::service {
public:
    using key_type = HTTP2UpstreamSessions;
    static boost::asio::execution_context::id id;

    explicit HTTP2UpstreamSessions(boost::asio::execution_context& context);
    static HTTP2UpstreamSessions& of(const boost::asio::any_io_executor& executor);

    // A stream on an open connection for `key` with room for one; null when
    // there is none.
    std::shared_ptr<UpstreamConnection> openStream(const UpstreamKey& key);
    // Takes `connection` (TLS, just connected, its server chose HTTP/2) for
    // `key` and opens its first stream; null when that fails.
    std::shared_ptr<UpstreamConnection> adopt(const UpstreamKey& key,
                                              std::shared_ptr<UpstreamConnection> connection,
                                              const TimeLimits& limits);

    std::size_t connectionCount() const;

    // A connection being opened for a key whose server may choose HTTP/2:
    // requests for the same key that find no stream wait for it rather than
    // each opening a connection of their own (a page's first requests to a
    // server would otherwise make one TLS connection each, where one
    // HTTP/2 connection carries them all). Ends when dropped, waking the
    // requests that wait.
    class Opening {
    public:
        Opening(Opening&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
        Opening(const Opening&) = delete;
        Opening& operator=(const Opening&) = delete;
        Opening& operator=(Opening&&) = delete;
        ~Opening();

    private:
        friend class HTTP2UpstreamSessions;
        Opening(HTTP2UpstreamSessions* owner, UpstreamKey key) : owner_(owner), key_(std::move(key)) {}
        HTTP2UpstreamSessions* owner_;
        UpstreamKey key_;
    };
    [[nodiscard]] Opening beginOpening(const UpstreamKey& key);
    // What the connection opened for `key` turned out to be: a server that
    // chose HTTP/1.1 is not waited for again.
    void learned(const UpstreamKey& key, bool http2);
    // Whether a request for `key` that found no stream should wait for a
    // connection being opened: one is, and the server is not known to
    // choose HTTP/1.1.
    bool worthWaiting(const UpstreamKey& key) const;
    // Waits until the connections being opened for `key` are done, at most
    // `limit`; false when the limit passed or `channel` closed first.
    Awaitable<bool> waitForOpening(const UpstreamKey& key, ClientChannel& channel,
                                   std::chrono::milliseconds limit);

private:
    friend class HTTP2UpstreamSession;
    void shutdown() override;
    void forget(const HTTP2UpstreamSession* session);
    void endOpening(const UpstreamKey& key);

    struct Openings {
        std::size_t count = 0;
        std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
    };
    std::unordered_map<UpstreamKey, Openings, UpstreamKeyHash> openings_;
    std::unordered_set<UpstreamKey, UpstreamKeyHash> http11Keys_;

    std::unordered_map<UpstreamKey, std::vector<std::shared_ptr<HTTP2UpstreamSession>>, UpstreamKeyHash>
        sessions_;
    bool shutDown_ = false;
};

}  // namespace orlinth

#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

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

private:
    friend class HTTP2UpstreamSession;
    void shutdown() override;
    void forget(const HTTP2UpstreamSession* session);

    std::unordered_map<UpstreamKey, std::vector<std::shared_ptr<HTTP2UpstreamSession>>, UpstreamKeyHash>
        sessions_;
    bool shutDown_ = false;
};

}  // namespace orlinth

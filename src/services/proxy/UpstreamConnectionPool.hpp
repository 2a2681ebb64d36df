#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "services/proxy/MemoryStream.hpp"
#include "services/upstream/UpstreamRoute.hpp"

namespace orlinth {

// What an upstream connection is good for: the same transport to the same
// server, verified under the same name, reached the same way (straight, or
// through the same upstream proxy with the same credentials).
struct UpstreamKey {
    bool usesTLS = false;
    std::string host;  // the destination
    std::uint16_t port = 0;
    std::string serverName;  // the name TLS verified; empty for plain TCP
    // What TLS trusted: empty for the system's roots, the extra CA file's
    // path, or "insecure" for a certificate taken without verification.
    std::string trust;
    // Empty: a direct connection; else the upstream proxy it goes through
    // (`UpstreamConnection::routeIdentity`).
    std::string route;

    friend bool operator==(const UpstreamKey&, const UpstreamKey&) = default;
};

// The key's `route` for a connection through `proxy` (none: direct);
// `absoluteForm`: see `UpstreamConnection::absoluteForm`.
std::string upstreamRouteIdentity(const std::optional<UpstreamProxy>& proxy, bool absoluteForm);

struct UpstreamKeyHash {
    std::size_t operator()(const UpstreamKey& key) const;
};

// One open upstream connection: its TCP socket and, for TLS, the TLS stream
// over it. Held by pointer, so that the stream's reference to the socket stays
// valid while the connection moves between requests and the pool.
class UpstreamConnection {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using TLSStream = boost::asio::ssl::stream<Socket&>;

    explicit UpstreamConnection(Socket socket);
    // One stream of a multiplexed connection, spoken to over `stream`.
    explicit UpstreamConnection(MemoryStream stream);
    UpstreamConnection(const UpstreamConnection&) = delete;
    UpstreamConnection& operator=(const UpstreamConnection&) = delete;

    Socket& socket() { return socket_; }
    // The TLS stream once `startTLS` made it; null for plain TCP.
    TLSStream* tls() { return tls_ ? &*tls_ : nullptr; }
    TLSStream& startTLS(boost::asio::ssl::context& context);
    // The in-memory stream of a connection made from one (else null).
    MemoryStream* memory() { return memory_ ? &*memory_ : nullptr; }

    bool isOpen() const { return memory_ ? memory_->is_open() : socket_.is_open(); }
    // Whether bytes from the server already sit above the socket, unread:
    // inside the TLS layer (records read from the socket but not yet taken,
    // or decrypted data not yet read). The socket itself is not looked at.
    bool holdsUnreadInput();
    // Closes the socket; whatever waits on it ends.
    void close();
    // Whether it was taken from the pool (it has served a request before),
    // or is a stream of a connection that has.
    bool wasReused() const { return reused_; }
    void markReused() { reused_ = true; }

    // The upstream proxy the connection goes through, if any.
    std::optional<UpstreamProxy> proxy;
    // Requests on it are written in absolute form for the proxy (plain HTTP
    // through a proxy), not to the destination over a CONNECT tunnel.
    bool absoluteForm = false;
    // One stream of an HTTP/2 connection (`HTTP2UpstreamSessions`), spoken
    // to in HTTP/1.1: it serves one request and is never pooled.
    bool multiplexed = false;
    // The pool key's `route` for this connection.
    std::string routeIdentity() const { return upstreamRouteIdentity(proxy, absoluteForm); }

private:
    friend class UpstreamConnectionPool;
    Socket socket_;
    std::optional<MemoryStream> memory_;
    std::optional<TLSStream> tls_;
    boost::asio::steady_timer idleTimer_;
    // Changes whenever the connection enters or leaves the pool, so that a
    // watch of an earlier stay does nothing.
    std::uint64_t generation_ = 0;
    bool reused_ = false;
};

// The idle upstream connections of one event loop, kept for the next request
// to the same key. Never shared between loops: it is a service of the loop's
// io_context and is used only on that loop's thread. A connection leaves the
// pool when it is taken, when its server closes it or sends anything, when
// it has been idle for its limit (`TimeLimits::pooledConnectionIdle`), and when the loop
// shuts down.
class UpstreamConnectionPool : public boost::asio::execution_context::service {
public:
    using key_type = UpstreamConnectionPool;
    static boost::asio::execution_context::id id;

    static constexpr std::size_t maximumPerKey = 8;
    static constexpr std::size_t maximumTotal = 512;

    explicit UpstreamConnectionPool(boost::asio::execution_context& context);
    // The pool of the loop that runs `executor`.
    static UpstreamConnectionPool& of(const boost::asio::any_io_executor& executor);

    // An idle connection for `key` that is still open and has nothing
    // unexpected to read; null when there is none.
    std::shared_ptr<UpstreamConnection> take(const UpstreamKey& key);
    // Keeps `connection` for later requests (at most `idleLimit`), or closes
    // it when the pool is full for its key, when its server has closed it
    // already, or when it holds unread input from its server (which would be
    // taken as the next request's answer).
    void put(const UpstreamKey& key, std::shared_ptr<UpstreamConnection> connection,
             std::chrono::milliseconds idleLimit);

    std::size_t idleCount() const { return total_; }

private:
    void shutdown() override;
    void evict(const UpstreamKey& key, const UpstreamConnection* connection, std::uint64_t generation);

    std::unordered_map<UpstreamKey, std::vector<std::shared_ptr<UpstreamConnection>>, UpstreamKeyHash> idle_;
    std::size_t total_ = 0;
};

}  // namespace orlinth

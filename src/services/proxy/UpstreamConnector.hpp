#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "services/proxy/Coroutines.hpp"
#include "services/proxy/ResolverPool.hpp"
#include "services/proxy/TimeLimits.hpp"

namespace orlinth {

// Opens one upstream TCP connection on the calling coroutine's loop: names are
// resolved on a `ResolverPool` (IP literals are used as they are), each
// address is tried in the order the lookup gave them with address reuse and no
// delay on, and one attempt (resolution and connection) may take at most
// `TimeLimits::upstreamConnect`. `cancel` ends whatever is in progress, a
// lookup included; the owner calls it when the client connection closes.
class UpstreamConnector {
public:
    // `resolver` null: the process-wide pool.
    explicit UpstreamConnector(const boost::asio::any_io_executor& executor, const TimeLimits& limits = {},
                               ResolverPool* resolver = nullptr);
    ~UpstreamConnector();
    UpstreamConnector(const UpstreamConnector&) = delete;
    UpstreamConnector& operator=(const UpstreamConnector&) = delete;

    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // The proxy's own listening address: an address a name resolves to that
    // is this listener (or reaches it: the loopback or unspecified address at
    // its port) is never connected to, since the proxy would then forward to
    // itself. `reachedOwnListener` tells afterwards that an attempt found
    // nothing else to connect to.
    void avoid(const boost::asio::ip::tcp::endpoint& ownListener) { ownListener_ = ownListener; }
    bool reachedOwnListener() const { return reachedOwnListener_; }

    // Tries once, then up to `retries` more times
    // `TimeLimits::upstreamConnectRetryDelay` apart. The
    // error of the last attempt when none succeeded.
    Awaitable<boost::system::error_code> connect(const std::string& host, std::uint16_t port, int retries);

    void cancel();
    bool isCancelled() const { return cancelled_; }

private:
    Awaitable<boost::system::error_code> attempt(const std::string& host, std::uint16_t port);
    Awaitable<boost::system::error_code> attemptWithTimeout(const std::string& host, std::uint16_t port);
    Awaitable<ResolverPool::Result> resolve(const std::string& host);
    // Ends the lookup being waited for, if any (its result is dropped).
    void abandonLookup();
    // The attempt's time is up.
    void expire();
    // Starts the attempt's timer, once, before the attempt first waits (for a
    // lookup or a handshake); an attempt that never waits needs none.
    void armTimeout();
    // Stops it; whether it fired.
    bool disarmTimeout();

    // Shared with the lookup's delivery, which reaches this connector only
    // through it; both live on this connector's loop, and the connector
    // clears it when it stops waiting.
    struct LookupWait {
        UpstreamConnector* connector = nullptr;
        std::optional<ResolverPool::Result> result;
    };

    boost::asio::ip::tcp::socket socket_;
    ResolverPool* resolver_;
    std::shared_ptr<ResolverPool::Ticket> lookup_;
    std::shared_ptr<LookupWait> lookupWait_;
    // Waits between attempts, and for a lookup's result (never expiring
    // then; cancelled when the lookup ends one way or another).
    boost::asio::steady_timer waitTimer_;
    boost::asio::steady_timer timeoutTimer_;
    // The timer's handler may run after the attempt (and even this
    // connector) is gone, so it reaches the connector only through the
    // watch, which the attempt disarms when it ends; both run on this loop.
    struct TimeoutWatch {
        UpstreamConnector* connector = nullptr;
        bool fired = false;
    };
    std::shared_ptr<TimeoutWatch> timeoutWatch_;
    std::chrono::steady_clock::time_point attemptDeadline_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds retryDelay_;
    std::optional<boost::asio::ip::tcp::endpoint> ownListener_;
    bool reachedOwnListener_ = false;
    bool cancelled_ = false;
    bool expired_ = false;  // this attempt's time is up
};

}  // namespace orlinth

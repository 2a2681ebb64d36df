#include "services/proxy/UpstreamConnector.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "services/proxy/CloseOnExecSockets.hpp"
#include "services/proxy/ProxyOwnPages.hpp"

namespace orlinth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

boost::system::error_code systemError(int number) {
    return {number, boost::system::system_category()};
}

boost::system::error_code connectResult(tcp::socket& socket) {
    int connectError = 0;
    socklen_t length = sizeof connectError;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &connectError, &length) != 0) {
        return systemError(errno);
    }
    return connectError ? systemError(connectError) : boost::system::error_code{};
}

// Starts connecting `socket` (open, not yet connected). On loopback, and
// often on a fast network, the handshake is done by the time connect(2)
// returns EINPROGRESS: then its result is taken at once, without a round
// through the loop's reactor. Otherwise `pending` says that the handshake is
// to be awaited, and `connectResult` tells afterwards how it ended.
boost::system::error_code startConnect(tcp::socket& socket, const tcp::endpoint& endpoint, bool& pending) {
    pending = false;
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) return ec;
    const int fd = socket.native_handle();
    int result;
    do {
        result = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return {};
    if (errno != EINPROGRESS) return systemError(errno);
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) > 0) return connectResult(socket);
    pending = true;
    return {};
}

}  // namespace

UpstreamConnector::UpstreamConnector(const asio::any_io_executor& executor, const TimeLimits& limits,
                                     ResolverPool* resolver)
    : socket_(executor),
      resolver_(resolver),
      waitTimer_(executor),
      timeoutTimer_(executor),
      connectTimeout_(limits.upstreamConnect),
      retryDelay_(limits.upstreamConnectRetryDelay) {}

UpstreamConnector::~UpstreamConnector() {
    abandonLookup();
    disarmTimeout();
}

void UpstreamConnector::cancel() {
    cancelled_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    abandonLookup();
    timeoutTimer_.cancel();
}

void UpstreamConnector::expire() {
    expired_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    abandonLookup();
}

void UpstreamConnector::abandonLookup() {
    if (lookup_) {
        lookup_->withdraw();
        lookup_.reset();
    }
    if (lookupWait_) {
        lookupWait_->connector = nullptr;
        lookupWait_.reset();
    }
    waitTimer_.cancel();
}

Awaitable<ResolverPool::Result> UpstreamConnector::resolve(const std::string& host) {
    if (cancelled_ || expired_) co_return ResolverPool::Result{asio::error::operation_aborted, {}};
    // The pool delivers on one of its threads; the result is handed to this
    // loop, which wakes the wait below unless the connector stopped waiting
    // (or is gone) by then.
    auto wait = std::make_shared<LookupWait>();
    wait->connector = this;
    lookupWait_ = wait;
    armTimeout();
    waitTimer_.expires_at(asio::steady_timer::time_point::max());
    auto& pool = resolver_ ? *resolver_ : ResolverPool::shared();
    lookup_ =
        pool.resolve(host, [executor = socket_.get_executor(), wait](const ResolverPool::Result& result) {
            asio::post(executor, [wait, result] {
                if (!wait->connector) return;
                wait->result = result;
                wait->connector->waitTimer_.cancel();
            });
        });
    co_await waitTimer_.async_wait(useTuple);
    auto result = std::move(wait->result);
    abandonLookup();
    if (!result || cancelled_ || expired_) co_return ResolverPool::Result{asio::error::operation_aborted, {}};
    co_return std::move(*result);
}

Awaitable<boost::system::error_code> UpstreamConnector::attempt(const std::string& host, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        auto resolved = co_await resolve(host);
        if (resolved.error) co_return resolved.error;
        for (auto endpoint : resolved.addresses) {
            endpoint.port(port);
            endpoints.push_back(endpoint);
        }
        if (endpoints.empty()) co_return asio::error::host_not_found;
    }

    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        if (cancelled_ || expired_) co_return asio::error::operation_aborted;
        if (ownListener_ &&
            ProxyOwnPages::isOwnAddress(Destination{endpoint.address().to_string(), port},
                                        ownListener_->port(), ownListener_->address().to_string())) {
            reachedOwnListener_ = true;
            last = asio::error::connection_refused;
            continue;
        }
        boost::system::error_code ignored;
        socket_.close(ignored);
        last = CloseOnExecSockets::open(socket_, endpoint.protocol());
        if (last) continue;
        socket_.set_option(asio::socket_base::reuse_address(true), ignored);
        socket_.set_option(tcp::no_delay(true), ignored);
        bool pending = false;
        auto connectError = startConnect(socket_, endpoint, pending);
        if (!connectError && pending) {
            armTimeout();
            auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_write, useTuple);
            connectError = waitError ? waitError : connectResult(socket_);
        }
        if (!connectError) co_return connectError;
        last = connectError;
    }
    socket_.close(ec);
    co_return last;
}

void UpstreamConnector::armTimeout() {
    if (timeoutWatch_) return;
    timeoutWatch_ = std::make_shared<TimeoutWatch>(TimeoutWatch{this});
    timeoutTimer_.expires_at(attemptDeadline_);
    timeoutTimer_.async_wait([watch = timeoutWatch_](const boost::system::error_code& ec) {
        if (ec || !watch->connector) return;
        watch->fired = true;
        watch->connector->expire();
    });
}

bool UpstreamConnector::disarmTimeout() {
    if (!timeoutWatch_) return false;
    const bool fired = timeoutWatch_->fired;
    timeoutWatch_->connector = nullptr;
    timeoutWatch_.reset();
    timeoutTimer_.cancel();
    return fired;
}

Awaitable<boost::system::error_code> UpstreamConnector::attemptWithTimeout(const std::string& host,
                                                                           std::uint16_t port) {
    // When the time is up, whatever the attempt waits for is ended (a lookup
    // still running is left to the pool, its result dropped). The limit
    // counts from here, though the timer starts only when the attempt first
    // waits.
    expired_ = false;
    attemptDeadline_ = std::chrono::steady_clock::now() + connectTimeout_;
    auto ec = co_await attempt(host, port);
    if (disarmTimeout() && !cancelled_) co_return asio::error::timed_out;
    co_return ec;
}

Awaitable<boost::system::error_code> UpstreamConnector::connect(const std::string& host, std::uint16_t port,
                                                                int retries) {
    for (;;) {
        auto ec = co_await attemptWithTimeout(host, port);
        if (!ec) co_return ec;
        if (cancelled_) co_return asio::error::operation_aborted;
        if (retries < 1 || reachedOwnListener_) co_return ec;
        --retries;
        waitTimer_.expires_after(retryDelay_);
        co_await waitTimer_.async_wait(useTuple);
        if (cancelled_) co_return asio::error::operation_aborted;
    }
}

}  // namespace orlinth

#include "services/proxy/UpstreamConnector.hpp"

#include "services/proxy/CloseOnExecSockets.hpp"

namespace orlinth {

namespace asio = boost::asio;
using asio::ip::tcp;

UpstreamConnector::UpstreamConnector(const asio::any_io_executor& executor, const TimeLimits& limits)
    : socket_(executor),
      resolver_(executor),
      retryTimer_(executor),
      timeoutTimer_(executor),
      connectTimeout_(limits.upstreamConnect),
      retryDelay_(limits.upstreamConnectRetryDelay) {}

void UpstreamConnector::cancel() {
    cancelled_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    resolver_.cancel();
    retryTimer_.cancel();
    timeoutTimer_.cancel();
}

Awaitable<boost::system::error_code> UpstreamConnector::attempt(const std::string& host, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        auto [resolveError, results] = co_await resolver_.async_resolve(host, std::to_string(port), useTuple);
        if (resolveError) co_return resolveError;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) co_return asio::error::host_not_found;
    }

    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        if (cancelled_) co_return asio::error::operation_aborted;
        boost::system::error_code ignored;
        socket_.close(ignored);
        last = CloseOnExecSockets::open(socket_, endpoint.protocol());
        if (last) continue;
        socket_.set_option(asio::socket_base::reuse_address(true), ignored);
        socket_.set_option(tcp::no_delay(true), ignored);
        auto [connectError] = co_await socket_.async_connect(endpoint, useTuple);
        if (!connectError) co_return connectError;
        last = connectError;
    }
    socket_.close(ec);
    co_return last;
}

Awaitable<boost::system::error_code> UpstreamConnector::attemptWithTimeout(const std::string& host,
                                                                           std::uint16_t port) {
    // When the time is up, whatever the attempt waits for is ended. The
    // timer's handler may run after this attempt (and even this connector)
    // is gone, so it reaches the connector only through `watch`, which the
    // attempt disarms when it ends; both run on the same loop.
    struct Watch {
        UpstreamConnector* connector;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>(Watch{this});
    timeoutTimer_.expires_after(connectTimeout_);
    timeoutTimer_.async_wait([watch](const boost::system::error_code& ec) {
        if (ec || !watch->connector) return;
        watch->fired = true;
        boost::system::error_code ignored;
        watch->connector->socket_.close(ignored);
        watch->connector->resolver_.cancel();
    });
    auto ec = co_await attempt(host, port);
    watch->connector = nullptr;
    timeoutTimer_.cancel();
    if (watch->fired && !cancelled_) co_return asio::error::timed_out;
    co_return ec;
}

Awaitable<boost::system::error_code> UpstreamConnector::connect(const std::string& host, std::uint16_t port,
                                                                int retries) {
    for (;;) {
        auto ec = co_await attemptWithTimeout(host, port);
        if (!ec) co_return ec;
        if (cancelled_) co_return asio::error::operation_aborted;
        if (retries < 1) co_return ec;
        --retries;
        retryTimer_.expires_after(retryDelay_);
        co_await retryTimer_.async_wait(useTuple);
        if (cancelled_) co_return asio::error::operation_aborted;
    }
}

}  // namespace orlinth

#include "services/proxy/UpstreamConnector.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace orlinth {

namespace asio = boost::asio;
using asio::ip::tcp;

UpstreamConnector::UpstreamConnector(const asio::any_io_executor& executor)
    : socket_(executor), resolver_(executor), retryTimer_(executor) {}

void UpstreamConnector::cancel() {
    cancelled_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    resolver_.cancel();
    retryTimer_.cancel();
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
        socket_.open(endpoint.protocol(), last);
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
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timeout(co_await asio::this_coro::executor, connectTimeout);
    auto outcome = co_await (attempt(host, port) || timeout.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(outcome);
    boost::system::error_code ignored;
    socket_.close(ignored);
    co_return asio::error::timed_out;
}

Awaitable<boost::system::error_code> UpstreamConnector::connect(const std::string& host, std::uint16_t port,
                                                                int retries) {
    for (;;) {
        auto ec = co_await attemptWithTimeout(host, port);
        if (!ec) co_return ec;
        if (cancelled_) co_return asio::error::operation_aborted;
        if (retries < 1) co_return ec;
        --retries;
        retryTimer_.expires_after(retryDelay);
        co_await retryTimer_.async_wait(useTuple);
        if (cancelled_) co_return asio::error::operation_aborted;
    }
}

}  // namespace orlinth

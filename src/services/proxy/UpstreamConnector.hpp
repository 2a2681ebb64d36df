#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "services/proxy/Coroutines.hpp"
#include "services/proxy/TimeLimits.hpp"

namespace orlinth {

// Opens one upstream TCP connection on the calling coroutine's loop: names are
// resolved (IP literals are used as they are), each address is tried with
// address reuse and no delay on, and one attempt (resolution and connection)
// may take at most `TimeLimits::upstreamConnect`. `cancel` ends whatever is in progress;
// the owner calls it when the client connection closes.
class UpstreamConnector {
public:
    explicit UpstreamConnector(const boost::asio::any_io_executor& executor, const TimeLimits& limits = {});

    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // Tries once, then up to `retries` more times
    // `TimeLimits::upstreamConnectRetryDelay` apart. The
    // error of the last attempt when none succeeded.
    Awaitable<boost::system::error_code> connect(const std::string& host, std::uint16_t port, int retries);

    void cancel();
    bool isCancelled() const { return cancelled_; }

private:
    Awaitable<boost::system::error_code> attempt(const std::string& host, std::uint16_t port);
    Awaitable<boost::system::error_code> attemptWithTimeout(const std::string& host, std::uint16_t port);

    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer retryTimer_;
    boost::asio::steady_timer timeoutTimer_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds retryDelay_;
    bool cancelled_ = false;
};

}  // namespace orlinth

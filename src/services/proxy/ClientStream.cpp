#include "services/proxy/ClientStream.hpp"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace orlinth {

namespace asio = boost::asio;

namespace {

constexpr std::size_t maximumDiscardedBytes = 4 * 1024 * 1024;
constexpr std::chrono::seconds maximumDiscardTime{2};

Awaitable<void> discardInput(ClientChannel::Socket& socket) {
    std::array<char, 16 * 1024> scratch;
    std::size_t total = 0;
    while (total < maximumDiscardedBytes) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), useTuple);
        if (ec) break;
        total += n;
    }
}

}  // namespace

Awaitable<void> finishClientChannel(ClientChannel& channel, bool mustDiscardInput) {
    if (!channel.isActive()) co_return;
    // An in-memory stream: what was written is read before the end.
    if (channel.memoryStream()) {
        channel.close();
        co_return;
    }
    auto& socket = channel.socket();
    boost::system::error_code ec;
    if (!mustDiscardInput && socket.available(ec) == 0 && !ec) {
        channel.close();
        co_return;
    }
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    if (!ec) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, maximumDiscardTime);
        co_await (discardInput(socket) || limit.async_wait(useTuple));
    }
    channel.close();
}

}  // namespace orlinth

// The connect limit bounds a handshake that does not complete. On loopback a
// listener whose accept queue is full drops further SYNs, so a connect to it
// stays under way until the client gives up.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "services/proxy/EventLoopGroup.hpp"
#include "services/proxy/UpstreamConnector.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
namespace asio = boost::asio;

namespace {

// A listener that never accepts, its queue filled: `port` is 0 when this
// system still completed every handshake.
struct FullListener {
    int listener = -1;
    std::vector<int> clients;
    std::uint16_t port = 0;

    FullListener() {
        auto [fd, bound] = orlinth::test::boundLoopbackSocket();
        listener = fd;
        if (bound == 0 || ::listen(listener, 0) != 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(bound);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 16; ++i) {
            int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            clients.push_back(client);
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd ready{client, POLLOUT, 0};
            if (::poll(&ready, 1, 200) == 0) {
                port = bound;
                return;
            }
        }
    }
    ~FullListener() {
        for (int client : clients) ::close(client);
        ::close(listener);
    }
};

}  // namespace

TEST(UpstreamConnectLimit, AHandshakeThatDoesNotCompleteTimesOut) {
    FullListener full;
    if (full.port == 0) GTEST_SKIP() << "every handshake completed; no connect can be held here";

    EventLoopGroup loops(1);
    TimeLimits limits;
    limits.upstreamConnect = std::chrono::milliseconds(300);
    UpstreamConnector connector(loops.loop(0).get_executor(), limits);
    std::promise<boost::system::error_code> ended;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        loops.loop(0),
        [&]() -> Awaitable<void> { ended.set_value(co_await connector.connect("127.0.0.1", full.port, 0)); },
        asio::detached);
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), asio::error::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
}

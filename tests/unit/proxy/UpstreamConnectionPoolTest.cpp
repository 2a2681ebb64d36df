#include "services/proxy/UpstreamConnectionPool.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

using namespace orlinth;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Waits until the socket has something to read (bytes or the peer's close).
bool becomesReadable(tcp::socket& socket) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, 10000) == 1;
}

}  // namespace

// A connection is kept only while its server has neither closed it nor sent
// anything unasked; a server that closes after each answer never leaves one
// in the pool, not even until the close is noticed.
TEST(UpstreamConnectionPool, KeepsOnlyAConnectionItsServerLeftQuiet) {
    enum class Server { quiet, closed, spoke };
    for (auto server : {Server::quiet, Server::closed, Server::spoke}) {
        SCOPED_TRACE(static_cast<int>(server));
        asio::io_context loop(1);
        tcp::acceptor acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket client(loop);
        client.connect(acceptor.local_endpoint());
        tcp::socket peer = acceptor.accept();
        if (server == Server::closed) peer.close();
        if (server == Server::spoke) asio::write(peer, asio::buffer(std::string("HTTP/1.1 408 ")));
        if (server != Server::quiet) {
            ASSERT_TRUE(becomesReadable(client));
        }

        auto& pool = UpstreamConnectionPool::of(loop.get_executor());
        auto connection = std::make_shared<UpstreamConnection>(std::move(client));
        std::weak_ptr<UpstreamConnection> watched = connection;
        UpstreamKey key;
        key.host = "127.0.0.1";
        key.port = acceptor.local_endpoint().port();
        pool.put(key, std::move(connection), std::chrono::seconds(30));

        EXPECT_EQ(pool.idleCount(), server == Server::quiet ? 1u : 0u);
        EXPECT_EQ(!watched.expired(), server == Server::quiet);
        auto taken = pool.take(key);
        EXPECT_EQ(taken != nullptr, server == Server::quiet);
        EXPECT_EQ(pool.idleCount(), 0u);
    }
}

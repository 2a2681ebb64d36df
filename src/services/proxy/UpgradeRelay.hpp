#pragma once

#include <memory>
#include <tuple>
#include <type_traits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Coroutines.hpp"
#include "services/proxy/Throttle.hpp"
#include "services/proxy/TunnelForwarder.hpp"

// The byte relay of a connection that switched protocols (a WebSocket after
// its "101 Switching Protocols"): the tunnel's relay, over whatever streams
// the two sides use (plain TCP or TLS).
namespace orlinth::UpgradeRelay {

inline bool isEndOfInput(const boost::system::error_code& ec) {
    return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

// Tells a plain TCP peer that no more bytes come (true). A TLS stream has no
// such half-close (false): the connection then ends.
inline bool shutdownSending(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
    return !ec;
}
template <class Stream>
bool shutdownSending(Stream&) {
    return false;
}

// One direction of the relay: copies until `from` ends, then passes the end
// on as a half-close where the stream allows one; otherwise, and on any
// error, the connection ends (the channel's close hooks close the upstream).
template <class From, class To>
class StreamCopier {
public:
    static constexpr std::size_t bufferSize = 16 * 1024;

    // `towardsClient`: which of the channel's paces applies when a throttle
    // rule slows the connection.
    StreamCopier(From& from, To& to, bool towardsClient)
        : from_(from), to_(to), towardsClient_(towardsClient), buffer_(new char[bufferSize]) {}

    Awaitable<void> run(ClientChannel& channel) {
        bool ended = false;
        const auto pace = towardsClient_ ? channel.downloadPace : channel.uploadPace;
        for (;;) {
            const std::size_t size = pace ? std::min(bufferSize, pace->pieceSize()) : bufferSize;
            auto read = co_await from_.async_read_some(boost::asio::buffer(buffer_.get(), size), useTuple);
            const auto readError = std::get<0>(read);
            const auto count = std::get<1>(read);
            if (count > 0 && pace && !co_await waitForTurn(channel, *pace, count)) break;
            if (count > 0) {
                auto written = co_await boost::asio::async_write(
                    to_, boost::asio::buffer(buffer_.get(), count), useTuple);
                if (std::get<0>(written)) break;
            }
            if (readError) {
                ended = isEndOfInput(readError);
                break;
            }
        }
        if (!ended || !shutdownSending(to_)) channel.close();
    }

private:
    From& from_;
    To& to_;
    bool towardsClient_;
    std::unique_ptr<char[]> buffer_;
};

// Relays bytes both ways until the connection ends. Closing `channel` must
// close the upstream too (the caller's close hook does).
template <class ClientStream, class UpstreamStream>
Awaitable<void> relay(ClientStream& client, UpstreamStream& upstream, ClientChannel& channel) {
    using namespace boost::asio::experimental::awaitable_operators;
    using Socket = boost::asio::ip::tcp::socket;
    if constexpr (std::is_same_v<ClientStream, Socket> && std::is_same_v<UpstreamStream, Socket>) {
        // Plain both ways: the tunnel's spliced relay.
        TunnelForwarder toUpstream(client, upstream);
        TunnelForwarder toClient(upstream, client);
        co_await (toUpstream.run(channel) && toClient.run(channel));
    } else {
        StreamCopier<ClientStream, UpstreamStream> toUpstream(client, upstream, false);
        StreamCopier<UpstreamStream, ClientStream> toClient(upstream, client, true);
        co_await (toUpstream.run(channel) && toClient.run(channel));
    }
    channel.close();
}

}  // namespace orlinth::UpgradeRelay

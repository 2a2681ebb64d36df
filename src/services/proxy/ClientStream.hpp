#pragma once

#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Coroutines.hpp"
#include "services/proxy/Throttle.hpp"

namespace orlinth {

// How the engine's per-request code ends a client stream after its answer.
// The request path is generic over the client stream (the plain socket of a
// client connection, or a TLS stream over it for decrypted HTTPS); a stream
// type that needs more than closing the channel (a TLS close-notify, say)
// specializes this template before the request code is instantiated for it.
template <class Stream>
struct ClientStreamTraits {
    // Closes the client connection after an answer. With `discardInput`, or
    // when unread bytes are waiting, the proxy first stops sending and reads
    // and drops what the client still sends (for a bounded time), so that
    // closing does not reset the connection before the client has read the
    // answer.
    static Awaitable<void> finish(Stream&, ClientChannel& channel, bool discardInput);
};

// Closes `channel` as described above, on the raw socket.
Awaitable<void> finishClientChannel(ClientChannel& channel, bool discardInput);

template <class Stream>
Awaitable<void> ClientStreamTraits<Stream>::finish(Stream&, ClientChannel& channel, bool discardInput) {
    co_await finishClientChannel(channel, discardInput);
}

// Writes all of `bytes` to the client; false when the client is gone. A
// throttled exchange (the channel's download pace) writes them piece by
// piece, each when the rate lets it go. `stall`, when given, is armed with
// `limit` around each write (not around the waits of the pace).
template <class Stream>
Awaitable<bool> writeToClient(Stream& stream, ClientChannel& channel, std::string_view bytes,
                              ChannelDeadline* stall = nullptr,
                              std::chrono::steady_clock::duration limit = {}) {
    if (!channel.isActive()) co_return false;
    const auto pace = channel.downloadPace;
    while (!bytes.empty()) {
        auto piece = bytes;
        if (pace) {
            piece = bytes.substr(0, pace->pieceSize());
            if (!co_await waitForTurn(channel, *pace, piece.size())) co_return false;
        }
        if (stall) stall->arm(limit);
        auto [ec, written] = co_await boost::asio::async_write(
            stream, boost::asio::buffer(piece.data(), piece.size()), useTuple);
        if (stall) stall->disarm();
        if (ec) co_return false;
        bytes.remove_prefix(piece.size());
    }
    co_return true;
}

}  // namespace orlinth

#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Coroutines.hpp"

namespace orlinth {

// One direction of a tunnel: moves bytes from `source` to `peer`, each piece
// written before the next is read (so a slow reader slows its writer down
// instead of filling memory). The bytes go through a kernel pipe with
// splice(2), without being copied into the process; where splicing is not
// possible they are copied through a 64 KiB buffer.
//
// When one side shuts down its sending side, the other is told the same
// (a half-close), and the other direction goes on; the tunnel ends when both
// directions have ended. Any error either way closes the client connection,
// whose close hook closes the upstream.
class TunnelForwarder {
public:
    static constexpr std::size_t bufferSize = 64 * 1024;

    TunnelForwarder(boost::asio::ip::tcp::socket& source, boost::asio::ip::tcp::socket& peer);
    ~TunnelForwarder();
    TunnelForwarder(const TunnelForwarder&) = delete;
    TunnelForwarder& operator=(const TunnelForwarder&) = delete;

    Awaitable<void> run(ClientChannel& channel);
    // Bytes relayed so far.
    std::uint64_t bytesRelayed() const { return relayed_; }

private:
    enum class Outcome { endOfInput, failed, unsupported };
    Awaitable<Outcome> splicePieces();
    Awaitable<Outcome> copyPieces();

    boost::asio::ip::tcp::socket& source_;
    boost::asio::ip::tcp::socket& peer_;
    std::uint64_t relayed_ = 0;
    int pipe_[2] = {-1, -1};
};

}  // namespace orlinth

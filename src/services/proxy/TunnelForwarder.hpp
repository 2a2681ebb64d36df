#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Coroutines.hpp"
#include "services/proxy/Throttle.hpp"

namespace orlinth {

// One direction of a tunnel: moves bytes from `source` to `peer`, each piece
// written before the next is read (so a slow reader slows its writer down
// instead of filling memory). Between two plain TCP sockets the bytes go
// through a kernel pipe with splice(2), without being copied into the
// process: the loop waits on Asio's reactor until a socket is readable or
// writable and then splices without blocking. The pipe starts at the
// system's default size and is grown to `largePipeSize` once a piece fills
// it (a bulk transfer); where the system refuses that, the smaller pipe
// serves. Where splicing is not possible (the system refuses it for these
// sockets, or no pipe can be made) the bytes are copied through a 64 KiB
// buffer instead, from the first byte not yet passed on.
//
// When one side shuts down its sending side, the other is told the same
// (a half-close), and the other direction goes on; the tunnel ends when both
// directions have ended. Any error either way closes the client connection,
// whose close hook closes the upstream.
//
// A direction the channel paces (a throttle rule: `ClientChannel::uploadPace`
// from the client's socket, `downloadPace` towards it) is copied in pieces at
// the rule's rate instead of spliced.
class TunnelForwarder {
public:
    static constexpr std::size_t bufferSize = 64 * 1024;
    static constexpr int largePipeSize = 1024 * 1024;

    TunnelForwarder(boost::asio::ip::tcp::socket& source, boost::asio::ip::tcp::socket& peer);
    ~TunnelForwarder();
    TunnelForwarder(const TunnelForwarder&) = delete;
    TunnelForwarder& operator=(const TunnelForwarder&) = delete;

    Awaitable<void> run(ClientChannel& channel);
    // Bytes passed on to the peer so far (written to its socket).
    std::uint64_t bytesRelayed() const { return relayed_; }

private:
    enum class Outcome { endOfInput, failed, unsupported };
    Awaitable<Outcome> splicePieces();
    // `pace`: a throttled tunnel's rate for this direction (pieces of its
    // size, each when the rate lets it go); null copies as fast as it can.
    Awaitable<Outcome> copyPieces(ClientChannel& channel, RateLine* pace);
    // Passes on what is still in the pipe by copying (splicing into the peer
    // was refused).
    Awaitable<bool> drainPipeByCopy(std::size_t count);
    void growPipe();

    boost::asio::ip::tcp::socket& source_;
    boost::asio::ip::tcp::socket& peer_;
    std::uint64_t relayed_ = 0;
    int pipe_[2] = {-1, -1};
    std::size_t pipeSize_ = 0;
    bool pipeGrown_ = false;
};

}  // namespace orlinth

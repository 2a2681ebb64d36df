#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Coroutines.hpp"

namespace orlinth {

// One direction of a tunnel: reads bytes from `source` and writes each piece
// to `peer` before reading on (so a slow reader slows its writer down instead
// of filling memory).
//
// When the client only shuts down its sending side, the client-to-upstream
// direction just ends: the upstream is not told and the tunnel lives on until
// the upstream closes. The end of the upstream's input, and any error either
// way, closes the client connection, whose close hook closes the upstream.
class TunnelForwarder {
public:
    static constexpr std::size_t bufferSize = 64 * 1024;

    TunnelForwarder(boost::asio::ip::tcp::socket& source, boost::asio::ip::tcp::socket& peer,
                    bool closesOnEndOfInput);

    Awaitable<void> run(ClientChannel& channel);

private:
    boost::asio::ip::tcp::socket& source_;
    boost::asio::ip::tcp::socket& peer_;
    bool closesOnEndOfInput_;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace orlinth

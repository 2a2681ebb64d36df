#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Every socket the engine opens is close-on-exec from the moment it exists, so
// that no child process (a tool the certificate authority runs, say) keeps a
// listener or a connection alive after the proxy let go of it.
namespace orlinth::CloseOnExecSockets {

// Opens `socket` for `protocol` with SOCK_CLOEXEC (in place of `open`).
boost::system::error_code open(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
boost::system::error_code open(boost::asio::ip::tcp::acceptor& acceptor,
                               const boost::asio::ip::tcp& protocol);

// Accepts one pending connection of a non-blocking listening descriptor with
// accept4(SOCK_CLOEXEC). Returns the descriptor, or -1 with `error` set
// (would_block when nothing is pending). `peer`, when given, is set to the
// client's address (an IPv4 or IPv6 one) or left empty.
int accept(int listener, boost::system::error_code& error,
           std::optional<boost::asio::ip::tcp::endpoint>* peer = nullptr);

}  // namespace orlinth::CloseOnExecSockets

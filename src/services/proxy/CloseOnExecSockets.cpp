#include "services/proxy/CloseOnExecSockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orlinth::CloseOnExecSockets {

namespace {

template <class Socket>
boost::system::error_code openSocket(Socket& socket, const boost::asio::ip::tcp& protocol) {
    boost::system::error_code error;
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    socket.assign(protocol, fd, error);
    if (error) ::close(fd);
    return error;
}

}  // namespace

boost::system::error_code open(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol) {
    return openSocket(socket, protocol);
}

boost::system::error_code open(boost::asio::ip::tcp::acceptor& acceptor,
                               const boost::asio::ip::tcp& protocol) {
    return openSocket(acceptor, protocol);
}

int accept(int listener, boost::system::error_code& error,
           std::optional<boost::asio::ip::tcp::endpoint>* peer) {
    for (;;) {
        boost::asio::ip::tcp::endpoint address;
        socklen_t length = static_cast<socklen_t>(address.capacity());
        int fd = ::accept4(listener, peer ? address.data() : nullptr, peer ? &length : nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            error.clear();
            if (peer) {
                peer->reset();
                if (length <= address.capacity() &&
                    (address.data()->sa_family == AF_INET || address.data()->sa_family == AF_INET6)) {
                    address.resize(length);
                    *peer = address;
                }
            }
            return fd;
        }
        if (errno == EINTR) continue;
        error = {errno == EWOULDBLOCK ? EAGAIN : errno, boost::system::system_category()};
        return -1;
    }
}

}  // namespace orlinth::CloseOnExecSockets

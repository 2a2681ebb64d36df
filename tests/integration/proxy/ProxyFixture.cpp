/*
 * Plain blocking sockets for tests that play the client or the upstream by hand. Waits for a
 * connection or for data go through poll with a limit, so a silent peer ends in a failed
 * expectation rather than a hang. Failures come back as -1, an empty or short string, or false,
 * and the caller has to check for them.
 */
#include "ProxyFixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orlinth::test {

RawListener::RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    // The port was left at 0 for the system to choose, so it has to be read back.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

RawListener::~RawListener() {
    ::close(fd_);
}

// The descriptor returned is the caller's to close.
int RawListener::accept() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 20000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// Empty means time-out, closed peer or error alike.
std::string readSome(int fd, std::chrono::milliseconds limit) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return {};
    char buffer[65536];
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The limit starts anew for each piece; a close or time-out leaves the result short.
std::string readExactly(int fd, std::size_t count) {
    std::string out;
    while (out.size() < count) {
        auto piece = readSome(fd);
        if (piece.empty()) break;
        out += piece;
    }
    return out;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool peerClosed(int fd, std::chrono::milliseconds limit) {
    // One deadline for the whole wait, so data that keeps arriving, which is read and dropped,
    // cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) != 1) return false;
        char buffer[4096];
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // A reset counts as closed too.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0) return false;
    }
}

std::uint16_t closedPort() {
    RawListener listener;
    return listener.port();
}

}  // namespace orlinth::test

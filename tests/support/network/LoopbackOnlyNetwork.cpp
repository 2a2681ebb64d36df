/*
 * Defines connect() and getaddrinfo() so that calls in this process arrive here first. Each
 * wrapper looks up the next definition of its own name, judges the arguments, and then forwards
 * the call or makes it fail. The port set is shared under a mutex, while the refusal counters are
 * atomics that can be read at any time.
 */
#include "LoopbackOnlyNetwork.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace orlinth::test::LoopbackOnlyNetwork {

namespace {

std::mutex portsLock;
std::set<std::uint16_t> allowedPorts;  // empty: any loopback port
std::atomic<std::size_t> connectionsRefused{0};
std::atomic<std::size_t> namesRefused{0};

bool portAllowed(std::uint16_t port) {
    std::lock_guard guard(portsLock);
    return allowedPorts.empty() || allowedPorts.contains(port);
}

bool permitted(const sockaddr* address, socklen_t length) {
    // With no readable family there is nothing to judge, so the real connect() gets the call and
    // reports the error itself.
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return true;
    if (address->sa_family == AF_INET) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127 && portAllowed(ntohs(v4->sin_port));
    }
    if (address->sa_family == AF_INET6) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto& bytes = v6->sin6_addr.s6_addr;
        // An IPv6 socket can reach IPv4 through ::ffff:a.b.c.d, whose first IPv4 octet is byte 12.
        const bool loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
                              (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && bytes[12] == 127);
        return loopback && portAllowed(ntohs(v6->sin6_port));
    }
    return true;  // local sockets, netlink, AF_UNSPEC (dissolving an association)
}

template <class Function>
Function next(const char* name) {
    // RTLD_NEXT skips the definition in this program; a plain lookup could find the wrapper again
    // and recurse without end.
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void allowPorts(std::initializer_list<std::uint16_t> ports) {
    std::lock_guard guard(portsLock);
    // Ports accumulate over calls. The first port inserted ends the state in which any loopback
    // port passes.
    allowedPorts.insert(ports.begin(), ports.end());
}

void allowPort(std::uint16_t port) {
    allowPorts({port});
}

std::size_t refusedConnections() {
    return connectionsRefused.load();
}

std::size_t refusedNames() {
    return namesRefused.load();
}

}  // namespace orlinth::test::LoopbackOnlyNetwork

using namespace orlinth::test::LoopbackOnlyNetwork;

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = next<Connect>("connect");
    if (!permitted(address, length)) {
        connectionsRefused.fetch_add(1);
        errno = ECONNREFUSED;
        return -1;
    }
    return real(fd, address, length);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    using GetAddressInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = next<GetAddressInfo>("getaddrinfo");
    // Without a node there is no host name to resolve.
    if (node == nullptr) return real(node, service, hints, result);
    addrinfo numeric{};
    if (hints) numeric = *hints;
    // With this flag a host that is not an address literal fails with EAI_NONAME instead of being
    // looked up, which is why "localhost" is replaced by a literal below.
    numeric.ai_flags |= AI_NUMERICHOST;
    if (::strcasecmp(node, "localhost") == 0) node = "127.0.0.1";
    int status = real(node, service, &numeric, result);
    if (status == EAI_NONAME) namesRefused.fetch_add(1);
    return status;
}

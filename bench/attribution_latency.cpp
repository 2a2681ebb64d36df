// Resolution latency of the source-app resolver on a busy machine: 300 idle
// processes of this user, each holding 50 TCP sockets, and one client process
// that opens new connections to a listening socket standing for the proxy.
//
// Prints p50 and p99 of the time from resolveAsync to completion on the
// connection's loop for new connections of a process that owned a recent
// connection (the browser case), for new connections of processes never seen
// before (a full /proc walk each), and for cache hits (which must cause no
// queue work). Goals: new connections p50 <= 2 ms, p99 <= 10 ms.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "services/attribution/SourceAppResolver.hpp"

using namespace orlinth;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

int listenOnLoopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
        throw std::runtime_error("listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

// An idle process with `sockets` TCP sockets: a listener and connected pairs.
pid_t idleProcess(int sockets) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::uint16_t port = 0;
    int listener = listenOnLoopback(port);
    for (int i = 0; i + 1 < sockets; i += 2) {
        connectTo(port);
        ::accept(listener, nullptr, nullptr);
    }
    for (;;) ::pause();
}

// A client process that opens a new connection to `port` for every byte it
// reads from `commands`, closing the previous one.
pid_t clientProcess(int commands, std::uint16_t port) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int current = -1;
    char byte;
    while (::read(commands, &byte, 1) == 1) {
        if (current >= 0) ::close(current);
        current = connectTo(port);
    }
    ::_exit(0);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Accepted {
    int fd;
    tcp::endpoint client;
};

Accepted acceptOne(int listener) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) throw std::runtime_error("no connection");
    tcp::endpoint client;
    socklen_t length = static_cast<socklen_t>(client.capacity());
    int fd = ::accept4(listener, client.data(), &length, SOCK_CLOEXEC);
    client.resize(length);
    return {fd, client};
}

}  // namespace

int main(int argc, char** argv) {
    const int processes = argc > 1 ? std::atoi(argv[1]) : 300;
    const int socketsEach = argc > 2 ? std::atoi(argv[2]) : 50;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 500;
    const int coldRounds = argc > 4 ? std::atoi(argv[4]) : 20;

    rlimit limit{65536, 65536};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::uint16_t proxyPort = 0;
    int listener = listenOnLoopback(proxyPort);

    // Children first: no thread exists yet.
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) children.push_back(idleProcess(socketsEach));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return 1;
    pid_t client = clientProcess(pipeFds[0], proxyPort);
    children.push_back(client);
    ::close(pipeFds[0]);
    std::vector<std::pair<pid_t, int>> coldClients;  // one fresh process per cold round
    for (int i = 0; i < coldRounds; ++i) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return 1;
        pid_t pid = clientProcess(fds[0], proxyPort);
        ::close(fds[0]);
        children.push_back(pid);
        coldClients.emplace_back(pid, fds[1]);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the idle processes have made their sockets

    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    std::thread loopThread([&] { loop.run(); });
    SourceAppResolver resolver;
    const tcp::endpoint proxy(boost::asio::ip::make_address("127.0.0.1"), proxyPort);

    auto timedResolve = [&](const tcp::endpoint& peer, SourceAppResolution* out) {
        std::promise<SourceAppResolution> done;
        auto future = done.get_future();
        auto start = Clock::now();
        resolver.resolveAsync(peer, proxy, loop.get_executor(),
                              [&done](SourceAppResolution result) { done.set_value(std::move(result)); });
        auto result = future.get();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (out) *out = std::move(result);
        return ms;
    };
    auto newConnection = [&](int commands) {
        char byte = 'c';
        if (::write(commands, &byte, 1) != 1) throw std::runtime_error("client gone");
        return acceptOne(listener);
    };

    // The first connection of the client: a full walk, then it is a recent owner.
    SourceAppResolution first;
    auto accepted = newConnection(pipeFds[1]);
    double firstMs = timedResolve(accepted.client, &first);
    ::close(accepted.fd);

    std::vector<double> recent, hits;
    std::size_t unresolved = 0;
    std::size_t queuedBeforeHits = 0, queuedAfterHits = 0;
    for (int i = 0; i < rounds; ++i) {
        accepted = newConnection(pipeFds[1]);
        SourceAppResolution result;
        recent.push_back(timedResolve(accepted.client, &result));
        if (!result.appName) ++unresolved;
        queuedBeforeHits += resolver.queuedResolutions();
        hits.push_back(timedResolve(accepted.client, nullptr));
        queuedAfterHits += resolver.queuedResolutions();
        ::close(accepted.fd);
    }
    std::vector<double> cold;
    for (auto& [pid, commands] : coldClients) {
        accepted = newConnection(commands);
        SourceAppResolution result;
        cold.push_back(timedResolve(accepted.client, &result));
        if (!result.appName) ++unresolved;
        ::close(accepted.fd);
    }

    std::printf("source-app resolution, %d idle processes x %d TCP sockets\n", processes, socketsEach);
    std::printf("  first connection of a process (full walk)  %7.2f ms  (%s)\n", firstMs,
                first.diagnostics.value_or("").c_str());
    std::printf("  new connection, recent owner  p50 %6.3f ms  p99 %6.3f ms  (%d connections)\n",
                percentile(recent, 50), percentile(recent, 99), rounds);
    std::printf("  new connection, new process   p50 %6.3f ms  p99 %6.3f ms  (%d processes)\n",
                percentile(cold, 50), percentile(cold, 99), coldRounds);
    std::printf("  cache hit                     p50 %6.3f ms  p99 %6.3f ms  queue work on hits: %zu\n",
                percentile(hits, 50), percentile(hits, 99), queuedAfterHits - queuedBeforeHits);
    std::printf("  unresolved: %zu\n", unresolved);
    bool ok = percentile(recent, 50) <= 2.0 && percentile(recent, 99) <= 10.0 &&
              queuedAfterHits == queuedBeforeHits && unresolved == 0;
    std::printf("  goal p50 <= 2 ms, p99 <= 10 ms, hits without queue work: %s\n", ok ? "ok" : "MISSED");

    ::close(pipeFds[1]);
    for (auto& [pid, commands] : coldClients) ::close(commands);
    for (pid_t pid : children) ::kill(pid, SIGKILL);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    work.reset();
    loop.stop();
    loopThread.join();
    return 0;
}

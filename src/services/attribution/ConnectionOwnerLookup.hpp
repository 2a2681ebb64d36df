#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace orlinth {

// The resolver's first stage on Linux: which process holds the client end of
// a loopback connection to the proxy.
//
// 1. The socket table gives the client socket's inode and owner uid: a
//    NETLINK_SOCK_DIAG exact lookup of (client address and port -> proxy
//    address and port), or, where sock_diag is unavailable, /proc/net/tcp and
//    /proc/net/tcp6.
// 2. The processes of that uid are searched for a descriptor linking to
//    "socket:[inode]": first the processes that owned recent connections,
//    then, for what is still unanswered, one walk over /proc (newest
//    processes first) that serves every connection of the batch.
// 3. For a connection left without an owner, the processes holding a socket
//    at its client port or at the proxy port are listed ("loose" matches).
//
// Not thread-safe: the resolver uses one instance on its queue.
class ConnectionOwnerLookup {
public:
    enum class SocketTable { automatic, procNet };

    struct Query {
        boost::asio::ip::tcp::endpoint client;
        std::optional<boost::asio::ip::tcp::endpoint> proxy;
    };

    // What the stage looked at, for the miss text.
    struct Counters {
        std::size_t pids = 0;
        std::size_t fds = 0;
        std::size_t sockets = 0;
        std::size_t tcp = 0;
    };

    struct Answer {
        std::optional<pid_t> pid;
        // The table holds the client socket (an open one: a closed socket
        // has no inode any more). Without it the connection is gone.
        bool clientSocketFound = false;
        Counters counters;
        // "pid:comm" of processes holding a socket at the client or proxy
        // port (filled only when no owner was found).
        std::vector<std::string> loose;
    };

    explicit ConnectionOwnerLookup(SocketTable table = SocketTable::automatic,
                                   std::filesystem::path procRoot = "/proc");
    ~ConnectionOwnerLookup();
    ConnectionOwnerLookup(const ConnectionOwnerLookup&) = delete;
    ConnectionOwnerLookup& operator=(const ConnectionOwnerLookup&) = delete;

    // One answer per query, in order.
    std::vector<Answer> find(const std::vector<Query>& queries);

    // Whether sock_diag answered (false after falling back to /proc/net).
    bool usesSockDiag() const { return table_ == SocketTable::automatic && netlink_ >= 0; }

private:
    struct SocketEntry {
        std::uint64_t inode = 0;
        uid_t uid = 0;
    };
    struct TableRow {
        boost::asio::ip::tcp::endpoint local;
        boost::asio::ip::tcp::endpoint remote;
        std::uint64_t inode = 0;
        uid_t uid = 0;
    };

    std::optional<SocketEntry> clientSocket(const Query& query, Counters& counters);
    std::optional<SocketEntry> sockDiagExact(const Query& query, bool& answered);
    std::optional<std::vector<TableRow>> sockDiagDump();
    std::vector<TableRow> procNetRows();
    std::vector<TableRow> tableRows();
    void openNetlink();
    void remember(pid_t pid);
    // A descriptor number of `pid` that held a client socket: a program
    // that connects again usually gets one of these numbers back.
    void rememberDescriptor(pid_t pid, int descriptor);

    SocketTable table_;
    std::filesystem::path procRoot_;
    int netlink_ = -1;
    bool netlinkFailed_ = false;
    std::uint32_t sequence_ = 0;
    std::deque<pid_t> recentOwners_;
    // Of each recent owner, the descriptor numbers of its recent client
    // sockets, the latest first.
    std::unordered_map<pid_t, std::deque<int>> recentDescriptors_;
};

}  // namespace orlinth

/*
 * Maps loopback TCP connections to the processes that hold their client ends, a batch at a time.
 * find() first turns each query into a socket inode and owner uid, then reads descriptor links
 * below the proc root until every wanted inode has a holder. The socket data comes from the kernel
 * over one netlink socket or from the text tables in /proc/net, and both sources yield the same
 * row type. State carried between calls is the netlink socket with its request number, plus the
 * recent owners and their descriptor numbers, which shorten the next search. Addresses are reduced
 * to plain form before they are compared.
 */
#include "services/attribution/ConnectionOwnerLookup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <unordered_map>

#include "services/attribution/ApplicationNames.hpp"

namespace orlinth {

namespace fs = std::filesystem;
using boost::asio::ip::address;
using boost::asio::ip::tcp;

namespace {

// NLMSG_OK without its comparison of a signed length with the unsigned
// message length (which some compilers warn about).
bool messageFits(const nlmsghdr* header, int remaining) {
    // The order matters: the first test proves that a whole header is present before its length
    // field is read, and that the cast below it cannot see a negative number. A message length
    // smaller than its own header is refused, because a length of zero would keep NLMSG_NEXT on
    // the same message forever.
    return remaining >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= static_cast<unsigned>(remaining);
}

// Together with the 64 descriptor numbers kept per process, this bounds the quick first step of
// find() to 8 * 64 = 512 link reads.
constexpr std::size_t kRecentOwners = 8;
// The most "pid:comm" entries one unanswered query gets.
constexpr std::size_t kLooseShown = 4;

// A v4-mapped IPv6 address is the IPv4 address it carries.
address plain(const address& value) {
    if (value.is_v6() && value.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, value.to_v6());
    }
    return value;
}

tcp::endpoint plain(const tcp::endpoint& endpoint) {
    return {plain(endpoint.address()), endpoint.port()};
}

// Fills the four address words of a sock_diag request. to_bytes() already gives network order, so
// nothing is swapped; an IPv4 address takes the first word and the other twelve bytes stay zero.
void copyAddress(const address& value, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof out);
    if (value.is_v4()) {
        auto bytes = value.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        auto bytes = value.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

// The reverse of copyAddress(). Sixteen-byte addresses go through plain(), so a v4-mapped row
// compares equal to a query given in IPv4.
address addressFrom(int family, const __be32 (&raw)[4]) {
    if (family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), raw, bytes.size());
        return boost::asio::ip::address_v4(bytes);
    }
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), raw, bytes.size());
    return plain(address(boost::asio::ip::address_v6(bytes)));
}

// The netlink header and its payload, sent as one block; nlmsg_len therefore covers the whole
// struct.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// "socket:[12345]" -> 12345.
std::optional<std::uint64_t> socketInode(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    // Links of other descriptors, such as "pipe:[77]" or a file path, end here.
    if (!link.starts_with(prefix) || !link.ends_with("]")) return std::nullopt;
    std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    std::uint64_t inode = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    // The number must fill the brackets completely, so "socket:[12x]" gives none instead of 12.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return inode;
}

// The socket a descriptor link names (`name` below the folder `folder`, or
// a whole path with AT_FDCWD), if it names one.
std::optional<std::uint64_t> linkedSocket(int folder, const char* name) {
    char link[64];
    ssize_t length = ::readlinkat(folder, name, link, sizeof link);
    // readlinkat() adds no terminator and cuts long targets silently, so a result that fills the
    // buffer may be incomplete and is dropped. The longest socket link, with a 20-digit inode, has
    // 29 characters and fits.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return std::nullopt;
    return socketInode(std::string_view(link, static_cast<std::size_t>(length)));
}

// Picks the process folders out of the proc root: "412" passes, while "self", "net" and an empty
// name do not.
bool isNumber(const char* name) {
    if (!*name) return false;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits (IPv6), each 32-bit word in host order.
std::optional<tcp::endpoint> procNetEndpoint(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view hex = text.substr(0, colon);
    unsigned port = 0;
    auto portText = text.substr(colon + 1);
    if (std::from_chars(portText.data(), portText.data() + portText.size(), port, 16).ec != std::errc()) {
        return std::nullopt;
    }
    __be32 words[4] = {0, 0, 0, 0};
    // One group of eight digits for IPv4, four for IPv6. Checking the length first keeps the loop
    // inside the four words and inside the text.
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    // On a little-endian machine "0100007F" parses to 0x0100007F, which lies in memory as 7F 00 00
    // 01, the network-order bytes of 127.0.0.1. The port is printed as a plain number, so "1F90"
    // is simply 8080.
    for (std::size_t i = 0; i < hex.size() / 8; ++i) {
        std::uint32_t word = 0;
        if (std::from_chars(hex.data() + i * 8, hex.data() + i * 8 + 8, word, 16).ec != std::errc()) {
            return std::nullopt;
        }
        words[i] = word;  // the kernel printed the word as stored in memory
    }
    return tcp::endpoint(addressFrom(hex.size() == 8 ? AF_INET : AF_INET6, words),
                         static_cast<unsigned short>(port));
}

}  // namespace

ConnectionOwnerLookup::ConnectionOwnerLookup(SocketTable table, fs::path procRoot)
    : table_(table), procRoot_(std::move(procRoot)) {
    // Opened once, up front: the lookup's one lasting descriptor.
    openNetlink();
}

ConnectionOwnerLookup::~ConnectionOwnerLookup() {
    if (netlink_ >= 0) ::close(netlink_);
}

// Does nothing when the socket is already open, when netlink was given up, or when only /proc/net
// is wanted. The lookups call it again each time, so a socket closed after a failed receive is
// replaced, whereas netlinkFailed_ is never reset and stops further opening for the life of the
// object.
void ConnectionOwnerLookup::openNetlink() {
    if (netlink_ >= 0 || netlinkFailed_ || table_ != SocketTable::automatic) return;
    netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) {
        netlinkFailed_ = true;
        return;
    }
    // A bounded wait: a kernel answer never takes long, and a missing one
    // must not stall the resolver.
    timeval timeout{1, 0};
    ::setsockopt(netlink_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// One exact lookup. `answered` is false when sock_diag could not answer at
// all (then the caller falls back to /proc/net).
std::optional<ConnectionOwnerLookup::SocketEntry> ConnectionOwnerLookup::sockDiagExact(const Query& query,
                                                                                       bool& answered) {
    // Stays false on every early return, which sends clientSocket() to the whole table. It turns
    // true only once the kernel has said something definite about this connection.
    answered = false;
    openNetlink();
    if (netlink_ < 0 || !query.proxy) return std::nullopt;
    tcp::endpoint client = plain(query.client);
    tcp::endpoint proxy = plain(*query.proxy);
    // The two ends of one connection share an address family. A mixed pair cannot be put into one
    // request, so it is left to the table.
    if (client.address().is_v4() != proxy.address().is_v4()) return std::nullopt;

    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    // Replies carry this number back, which lets the receive loop tell them from leftovers of an
    // earlier request.
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = client.address().is_v4() ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The client is the source here because its own end of the connection is wanted. Swapping the
    // two would find the proxy's end, and with it the process that runs the proxy. Ports travel in
    // network order.
    message.request.id.idiag_sport = htons(client.port());
    message.request.id.idiag_dport = htons(proxy.port());
    copyAddress(client.address(), message.request.id.idiag_src);
    copyAddress(proxy.address(), message.request.id.idiag_dst);
    // The "no cookie" value asks for whatever socket has these addresses, not for one particular
    // socket seen before.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0) {
        ::close(netlink_);
        // A request that cannot even be sent marks netlink as failed, unlike a receive error,
        // after which a new socket may be opened.
        netlink_ = -1;
        netlinkFailed_ = true;
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    // Ends with a matching answer, a matching error, or a failed receive such as the one second
    // timeout; stale or unrelated messages just lead to the next receive.
    for (;;) {
        ssize_t length = ::recv(netlink_, buffer, sizeof buffer, 0);
        if (length < 0) {
            if (errno == EINTR) continue;
            // No answer in time: start over with a fresh socket next time.
            ::close(netlink_);
            netlink_ = -1;
            return std::nullopt;
        }
        int remaining = static_cast<int>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); messageFits(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != sequence_) continue;  // a late answer to an earlier request
            if (header->nlmsg_type == NLMSG_ERROR) {
                auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
                // ENOENT: no such socket (the handler exists, sockets are
                // looked up by it). Anything else: sock_diag cannot serve.
                answered = error->error == -ENOENT;
                if (!answered) netlinkFailed_ = true;
                return std::nullopt;
            }
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
                answered = true;
                // The kernel still lists the connection, but no open socket file stands behind it,
                // as in TIME_WAIT. That is a definite answer, so the caller does not go on to read
                // the table.
                if (diag->idiag_inode == 0) return std::nullopt;
                return SocketEntry{diag->idiag_inode, diag->idiag_uid};
            }
        }
    }
}

// Lists every TCP socket, one request per address family. The result is all or nothing: any
// failure discards the rows gathered so far, so that tableRows() reads /proc/net and never works
// with half a table.
std::optional<std::vector<ConnectionOwnerLookup::TableRow>> ConnectionOwnerLookup::sockDiagDump() {
    openNetlink();
    if (netlink_ < 0 || netlinkFailed_) return std::nullopt;
    std::vector<TableRow> rows;
    for (int family : {AF_INET, AF_INET6}) {
        DiagRequest message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = ++sequence_;
        message.request.sdiag_family = static_cast<std::uint8_t>(family);
        message.request.sdiag_protocol = IPPROTO_TCP;
        // One bit per TCP state; with an empty mask the kernel would list nothing.
        message.request.idiag_states = ~0u;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0) {
            return std::nullopt;
        }
        alignas(nlmsghdr) char buffer[32768];
        bool done = false;
        // A dump arrives in as many datagrams as it needs, and only NLMSG_DONE marks its end. An
        // empty table is thus a valid result with no rows, distinct from a failure.
        while (!done) {
            ssize_t length = ::recv(netlink_, buffer, sizeof buffer, 0);
            if (length < 0) {
                if (errno == EINTR) continue;
                ::close(netlink_);
                netlink_ = -1;
                return std::nullopt;
            }
            int remaining = static_cast<int>(length);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); messageFits(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_seq != sequence_) continue;
                if (header->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
                auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
                // Brings the row into the form the queries are compared in: ports in host order,
                // mapped addresses as IPv4.
                rows.push_back(TableRow{tcp::endpoint(addressFrom(diag->idiag_family, diag->id.idiag_src),
                                                      ntohs(diag->id.idiag_sport)),
                                        tcp::endpoint(addressFrom(diag->idiag_family, diag->id.idiag_dst),
                                                      ntohs(diag->id.idiag_dport)),
                                        diag->idiag_inode, diag->idiag_uid});
            }
        }
    }
    return rows;
}

// Reads the same data from text. A file that cannot be opened adds no rows, so a system without
// IPv6 still gets its IPv4 table.
std::vector<ConnectionOwnerLookup::TableRow> ConnectionOwnerLookup::procNetRows() {
    std::vector<TableRow> rows;
    for (const char* file : {"net/tcp", "net/tcp6"}) {
        std::ifstream stream(procRoot_ / file);
        std::string line;
        std::getline(stream, line);  // the column titles
        while (std::getline(stream, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
            std::array<std::string_view, 10> fields;
            std::size_t count = 0;
            std::string_view rest = line;
            // Takes the first ten columns and treats a run of spaces as one separator. The fields
            // are views into `line` and hold only until the next line is read.
            while (count < fields.size()) {
                auto start = rest.find_first_not_of(' ');
                if (start == std::string_view::npos) break;
                rest.remove_prefix(start);
                auto end = rest.find(' ');
                fields[count++] = rest.substr(0, end);
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end);
            }
            // The inode is the tenth column, so a shorter line cannot be used.
            if (count < fields.size()) continue;
            auto local = procNetEndpoint(fields[1]);
            auto remote = procNetEndpoint(fields[2]);
            std::uint64_t inode = 0;
            unsigned uid = 0;
            if (!local || !remote) continue;
            if (std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid).ec !=
                    std::errc() ||
                std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ec !=
                    std::errc()) {
                continue;
            }
            rows.push_back(TableRow{*local, *remote, inode, static_cast<uid_t>(uid)});
        }
    }
    return rows;
}

// Rows from sock_diag when it delivers both families, else from /proc/net.
std::vector<ConnectionOwnerLookup::TableRow> ConnectionOwnerLookup::tableRows() {
    if (table_ == SocketTable::automatic) {
        if (auto rows = sockDiagDump()) return std::move(*rows);
    }
    return procNetRows();
}

// Finds the inode and uid of the client end. An exact lookup that was answered is final, even when
// the answer is "no such socket"; otherwise the rows are searched.
std::optional<ConnectionOwnerLookup::SocketEntry> ConnectionOwnerLookup::clientSocket(const Query& query,
                                                                                      Counters& counters) {
    if (table_ == SocketTable::automatic && query.proxy) {
        bool answered = false;
        auto entry = sockDiagExact(query, answered);
        if (answered) {
            // An exact hit counts as one table entry looked at, while a full read below counts
            // every row.
            counters.tcp += entry ? 1 : 0;
            return entry;
        }
    }
    // Without a proxy address (or without sock_diag) the whole table is read.
    const tcp::endpoint client = plain(query.client);
    const bool hasProxy = query.proxy.has_value();
    const tcp::endpoint proxy = hasProxy ? plain(*query.proxy) : tcp::endpoint();
    auto rows = tableRows();
    counters.tcp += rows.size();
    for (const auto& row : rows) {
        if (row.inode == 0 || row.local != client) continue;
        // Without a proxy address the first open socket at the client's endpoint is taken.
        if (hasProxy && row.remote != proxy) continue;
        return SocketEntry{row.inode, row.uid};
    }
    return std::nullopt;
}

// Moves the process to the front, once in the list however often it is found. A process pushed out
// at the back loses its descriptor numbers too, so the map holds entries for listed owners only.
void ConnectionOwnerLookup::remember(pid_t pid) {
    auto found = std::find(recentOwners_.begin(), recentOwners_.end(), pid);
    if (found != recentOwners_.end()) recentOwners_.erase(found);
    recentOwners_.push_front(pid);
    if (recentOwners_.size() > kRecentOwners) {
        recentDescriptors_.erase(recentOwners_.back());
        recentOwners_.pop_back();
    }
}

// Keeps the latest number first and without duplicates: after 7, 9 and 7 again the list is 7, 9.
// Call it after remember(), which puts the process on the list that bounds this map.
void ConnectionOwnerLookup::rememberDescriptor(pid_t pid, int descriptor) {
    static constexpr std::size_t kRecentDescriptors = 64;
    auto& descriptors = recentDescriptors_[pid];
    if (auto found = std::find(descriptors.begin(), descriptors.end(), descriptor);
        found != descriptors.end())
        descriptors.erase(found);
    descriptors.push_front(descriptor);
    // One number was added at most, so dropping the oldest restores the limit.
    if (descriptors.size() > kRecentDescriptors) descriptors.pop_back();
}

// Runs from the cheapest search to the dearest and stops as soon as nothing is open. A query keeps
// its index throughout, so the answers come back in the order of the queries even though owners
// turn up in any order.
std::vector<ConnectionOwnerLookup::Answer> ConnectionOwnerLookup::find(const std::vector<Query>& queries) {
    std::vector<Answer> answers(queries.size());
    Counters counters;

    // The client sockets, and who is waiting for which.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted;
    std::set<uid_t> uids;
    bool anyWithoutSocket = false;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (auto entry = clientSocket(queries[i], counters)) {
            answers[i].clientSocketFound = true;
            wanted[entry->inode].push_back(i);
            uids.insert(entry->uid);
        } else {
            anyWithoutSocket = true;
        }
    }
    // Counts distinct inodes, not queries: two queries for the same connection share one entry and
    // are both answered by one descriptor.
    std::size_t unanswered = wanted.size();

    // Every socket descriptor seen, for the loose list of a miss.
    std::unordered_map<std::uint64_t, pid_t> holders;
    // Takes a socket only if a query still waits for it. Erasing the entry makes the first holder
    // found the owner, so a socket shared by parent and child after a fork is not counted down
    // twice.
    auto answer = [&](std::uint64_t inode, pid_t pid, int descriptor) {
        auto found = wanted.find(inode);
        if (found == wanted.end()) return;
        for (std::size_t index : found->second) answers[index].pid = pid;
        wanted.erase(found);
        --unanswered;
        remember(pid);
        rememberDescriptor(pid, descriptor);
    };
    // Reads all descriptor links of one process and reports each socket to answer(). A process
    // that is gone or may not be read is skipped without being counted.
    auto scan = [&](pid_t pid) {
        auto fdDirectory = procRoot_ / std::to_string(pid) / "fd";
        int directoryFd = ::open(fdDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directoryFd < 0) return;
        ++counters.pids;
        // From here the stream owns the descriptor, and closedir() closes both. Only when
        // fdopendir() fails must it be closed by hand.
        DIR* directory = ::fdopendir(directoryFd);
        if (!directory) {
            ::close(directoryFd);
            return;
        }
        while (dirent* entry = ::readdir(directory)) {
            // Every owner found and no miss to list others for.
            if (unanswered == 0 && !anyWithoutSocket) break;
            if (entry->d_name[0] == '.') continue;
            ++counters.fds;
            auto inode = linkedSocket(directoryFd, entry->d_name);
            if (!inode) continue;
            ++counters.sockets;
            // The first process seen with a socket stays its holder.
            holders.try_emplace(*inode, pid);
            answer(*inode, pid, std::atoi(entry->d_name));
        }
        ::closedir(directory);
    };

    // 1. The descriptor numbers where recent owners held their recent
    //    client sockets: one readlink each, no listing.
    for (pid_t pid : std::vector<pid_t>(recentOwners_.begin(), recentOwners_.end())) {
        if (unanswered == 0) break;
        auto descriptors = recentDescriptors_.find(pid);
        if (descriptors == recentDescriptors_.end()) continue;
        const auto folder = procRoot_ / std::to_string(pid) / "fd";
        // These loops run over copies because answer() reorders the owner list and the descriptor
        // lists, which would invalidate iterators into them.
        for (int descriptor : std::vector<int>(descriptors->second.begin(), descriptors->second.end())) {
            if (unanswered == 0) break;
            ++counters.fds;
            const auto path = folder / std::to_string(descriptor);
            // A remembered number is only a hint. The link must name a wanted inode, so a reused
            // process ID or descriptor number gives no false owner.
            if (auto inode = linkedSocket(AT_FDCWD, path.c_str())) answer(*inode, pid, descriptor);
        }
    }

    // 2. The processes that owned recent connections.
    std::set<pid_t> scanned;
    for (pid_t pid : std::vector<pid_t>(recentOwners_.begin(), recentOwners_.end())) {
        if (unanswered == 0) break;
        scan(pid);
        // Keeps step 3 from reading the same process a second time.
        scanned.insert(pid);
    }

    // 3. One walk over the other processes of the sockets' owners, newest
    //    first (a program that just started connecting is usually young),
    //    until every connection of the batch has its owner; a connection
    //    without a socket in the table walks them all, for its loose list.
    const uid_t self = ::geteuid();
    if (unanswered > 0 || anyWithoutSocket) {
        std::vector<pid_t> pids;
        if (DIR* proc = ::opendir(procRoot_.c_str())) {
            while (dirent* entry = ::readdir(proc)) {
                if (isNumber(entry->d_name)) pids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
            }
            ::closedir(proc);
        }
        // Highest process ID first, as in 900, 412, 7. IDs wrap around, so this only affects
        // speed, not which sockets can be found.
        std::sort(pids.begin(), pids.end(), std::greater<>());
        for (pid_t pid : pids) {
            if (unanswered == 0 && !anyWithoutSocket) break;
            if (scanned.count(pid)) continue;
            struct stat status {};
            // The process ended after the folder was listed.
            if (::stat((procRoot_ / std::to_string(pid)).c_str(), &status) != 0) continue;
            // Only the owners' processes can hold the sockets; without
            // privileges only our own are readable at all.
            if (self != 0 && status.st_uid != self) continue;
            // With a missing socket in the batch there is no uid to go by, so processes of other
            // users are read as well, as far as the test above lets them through.
            if (!anyWithoutSocket && !uids.count(status.st_uid)) continue;
            scan(pid);
        }
    }

    // 4. For connections still without an owner: who holds a socket at their
    //    client port or at the proxy port.
    const bool anyMiss = std::any_of(answers.begin(), answers.end(), [](const Answer& a) { return !a.pid; });
    if (anyMiss) {
        // Read afresh, since an exact lookup never loaded the table. These rows are added to the
        // same counter.
        auto rows = tableRows();
        counters.tcp += rows.size();
        // One `comm` read per process, even when it holds many matching sockets.
        std::unordered_map<pid_t, std::string> names;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            auto& answer = answers[i];
            if (answer.pid) continue;
            const auto clientPort = queries[i].client.port();
            const auto proxyPort = queries[i].proxy ? std::optional(queries[i].proxy->port()) : std::nullopt;
            for (const auto& row : rows) {
                if (answer.loose.size() >= kLooseShown) break;
                bool matches =
                    row.local.port() == clientPort || row.remote.port() == clientPort ||
                    (proxyPort && (row.local.port() == *proxyPort || row.remote.port() == *proxyPort));
                if (!matches || row.inode == 0) continue;
                auto holder = holders.find(row.inode);
                // Only sockets met during a scan have a known holder; a row whose process was not
                // read is left out.
                if (holder == holders.end()) continue;
                auto& name = names[holder->second];
                if (name.empty()) name = ApplicationNames::processName(holder->second, procRoot_);
                answer.loose.push_back(std::to_string(holder->second) + ":" + name);
            }
        }
    }

    // The counters are totals of the whole batch, so each answer carries the same numbers.
    for (auto& answer : answers) answer.counters = counters;
    return answers;
}

}  // namespace orlinth

// A running proxy under a stream of random and mutated requests (built from
// the fuzzers' seed corpora, with a fixed random seed) over real sockets on
// loopback, many connections at once: afterwards it still answers, and the
// descriptors and memory it holds are back where they were. Under the
// sanitizer build the same run is checked for leaks. The same for mutated
// HTTP/2 frames on decrypted connections.
//
// Requests may name any host: LoopbackOnlyNetwork keeps every connection of
// this program on loopback (at the proxy's, the origin's and a closed port)
// and every name out of the DNS.

#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/ssl.h>

#include "network/LoopbackOnlyNetwork.hpp"
#include "services/proxy/Coroutines.hpp"
#include "services/proxy/ProxyServer.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "support/ProxyTestSupport.hpp"
#include "support/TestSupport.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ORLINTH_SOAK_ASAN 1
// The allocator's interface (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_purge_allocator();
#endif

using namespace orlinth;
using namespace orlinth::test;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t requestCount = 10000;
constexpr std::size_t warmUpCount = 1000;
constexpr std::size_t concurrentClients = 48;

// An origin on 127.0.0.1 that answers every request with a short body and
// keeps nothing of it. "/close" in the target ends the connection after the
// answer; otherwise it serves the next request.
class QuietOrigin {
public:
    QuietOrigin() {
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(context_, accept(), asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    ~QuietOrigin() {
        asio::post(context_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto* socket : sockets_) socket->close(ignored);
        });
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::size_t openConnections() const { return open_.load(); }
    std::size_t requestCount() const { return requests_.load(); }

private:
    Awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
            if (ec) co_return;
            asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
        }
    }

    Awaitable<void> serve(tcp::socket socket) {
        ++open_;
        sockets_.push_back(&socket);
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(1 << 20);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser, useTuple);
            if (ec) break;
            ++requests_;
            const bool close = parser.get().target().find("/close") != std::string_view::npos;
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n";
            answer += close ? "Connection: close\r\n\r\norigin" : "\r\norigin";
            auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(answer), useTuple);
            if (writeError || close) break;
        }
        boost::system::error_code ignored;
        socket.close(ignored);
        std::erase(sockets_, &socket);
        --open_;
    }

    asio::io_context context_{1};
    tcp::acceptor acceptor_{context_};
    std::uint16_t port_ = 0;
    std::vector<tcp::socket*> sockets_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> requests_{0};
    std::thread thread_;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The seed corpora of the request fuzzers (the head fuzzer's first byte only
// picks its piece size), and requests for this run's own origin and ports.
std::vector<std::string> seedRequests(std::uint16_t proxyPort, std::uint16_t originPort) {
    std::vector<std::string> seeds;
    const std::filesystem::path corpus = std::filesystem::path(ORLINTH_SOURCE_DIR) / "fuzz" / "corpus";
    for (const char* target : {"request_path", "request_head"}) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(corpus / target)) files.push_back(entry);
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            auto bytes = readFile(file);
            if (std::string_view(target) == "request_head" && !bytes.empty()) bytes.erase(0, 1);
            seeds.push_back(bytes);
        }
    }
    const auto origin = "127.0.0.1:" + std::to_string(originPort);
    const auto proxy = "127.0.0.1:" + std::to_string(proxyPort);
    seeds.push_back("GET http://" + origin + "/a?b=1 HTTP/1.1\r\nHost: " + origin + "\r\n\r\nGET http://" +
                    origin + "/close HTTP/1.1\r\n\r\n");
    seeds.push_back("POST http://" + origin +
                    "/upload HTTP/1.1\r\nContent-Length: 11\r\nExpect: 100-continue\r\n\r\n" + "hello world");
    seeds.push_back("PUT http://" + origin +
                    "/chunks HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    seeds.push_back("CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin +
                    "\r\n\r\nGET /tunnelled HTTP/1.1\r\nHost: " + origin + "\r\n\r\n");
    seeds.push_back("GET / HTTP/1.1\r\nHost: " + proxy + "\r\n\r\nGET http://" + proxy +
                    "/orlinthRootCA.pem HTTP/1.1\r\n\r\n");
    seeds.push_back("GET /x HTTP/1.1\r\nHost: " + origin + "\r\nConnection: keep-alive\r\n\r\n");
    return seeds;
}

// Deterministic mutations: bytes changed, inserted and removed, a request
// cut short, two requests spliced, a piece repeated (pipelining), tokens of
// the protocol put in at random places, or bytes at random.
class Mutator {
public:
    Mutator(std::vector<std::string> seeds, std::vector<std::string> tokens, std::uint64_t seed)
        : seeds_(std::move(seeds)), tokens_(std::move(tokens)), random_(seed) {}

    std::string next() {
        if (below(40) == 0) {
            std::string bytes(below(600), '\0');
            for (auto& byte : bytes) byte = static_cast<char>(below(256));
            return bytes;
        }
        std::string request = pick(seeds_);
        const auto steps = below(5);
        for (std::size_t i = 0; i < steps; ++i) mutate(request);
        return request;
    }

private:
    std::size_t below(std::size_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }
    const std::string& pick(const std::vector<std::string>& from) { return from[below(from.size())]; }
    std::size_t place(const std::string& s) { return below(s.size() + 1); }

    void mutate(std::string& s) {
        switch (below(8)) {
            case 0:
                if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
                break;
            case 1:
                s.insert(place(s), std::string(1 + below(8), static_cast<char>(below(256))));
                break;
            case 2: {
                auto at = place(s);
                s.erase(at, below(32));
                break;
            }
            case 3:
                s.resize(place(s));
                break;
            case 4: {
                const auto& other = pick(seeds_);
                s = s.substr(0, place(s)) + other.substr(below(other.size() + 1));
                break;
            }
            case 5:
                s += s.substr(place(s));
                break;
            default:
                s.insert(place(s), pick(tokens_));
                break;
        }
    }

    std::vector<std::string> seeds_;
    std::vector<std::string> tokens_;
    std::mt19937_64 random_;
};

// What the clients saw, for the record.
struct Tally {
    std::mutex lock;
    std::map<std::string, std::size_t> outcomes;
    std::atomic<std::size_t> unanswered{0};

    void add(const std::string& outcome) {
        std::lock_guard guard(lock);
        ++outcomes[outcome];
    }
};

// A connection to 127.0.0.1:`port`; -1 when it cannot be made.
int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request on its own connection and reads until the proxy closes.
// The client half-closes right after the request (`waitForAnswer` false: a
// client that leaves, which the proxy must notice while it waits on the
// upstream) or after the first bytes of an answer, or half a second of
// silence (a client that wants its answer and then has nothing more to say).
// False when the proxy neither answered nor closed within the (generous)
// guard.
bool sendOne(std::uint16_t port, const std::string& request, bool waitForAnswer, Tally& tally) {
    const int fd = connectTo(port);
    if (fd < 0) {
        tally.add("connect failed");
        return true;
    }
    std::string_view rest = request;
    while (!rest.empty()) {
        auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    bool halfClosed = false;
    if (!waitForAnswer) {
        ::shutdown(fd, SHUT_WR);
        halfClosed = true;
    }
    std::string received;
    bool closed = false;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, halfClosed ? 120000 : 500) != 1) {
            if (halfClosed) break;
            ::shutdown(fd, SHUT_WR);
            halfClosed = true;
            continue;
        }
        char buffer[16384];
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        if (received.size() < 64) received.append(buffer, static_cast<std::size_t>(n));
        if (!halfClosed) {
            ::shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
    }
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    if (!closed) {
        tally.add("left open");
        return false;
    }
    if (received.starts_with("HTTP/1.1 100 ")) received.erase(0, received.find("\r\n\r\n") + 4);
    tally.add(received.size() >= 12 && received.starts_with("HTTP/") ? received.substr(9, 3)
              : received.empty()                                     ? "closed, nothing sent"
                                                                     : "other bytes");
    return true;
}

void sendAll(std::uint16_t port, const std::vector<std::string>& requests, Tally& tally) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < concurrentClients; ++i) {
        clients.emplace_back([&] {
            for (auto index = next++; index < requests.size(); index = next++) {
                if (!sendOne(port, requests[index], index % 3 != 0, tally)) ++tally.unanswered;
            }
        });
    }
    for (auto& client : clients) client.join();
}

// An HTTP/2 frame: its header (length, type, flags, stream) and payload.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string bytes;
    const auto length = payload.size();
    bytes += static_cast<char>((length >> 16) & 0xff);
    bytes += static_cast<char>((length >> 8) & 0xff);
    bytes += static_cast<char>(length & 0xff);
    bytes += static_cast<char>(type);
    bytes += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((stream >> shift) & 0xff);
    return bytes + payload;
}

// The client-side session fuzzer's seeds (frames after the preface; its
// first byte only picks a piece size).
std::vector<std::string> seedFrames() {
    std::vector<std::string> seeds;
    const auto corpus = std::filesystem::path(ORLINTH_SOURCE_DIR) / "fuzz" / "corpus" / "http2_session";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) files.push_back(entry);
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto bytes = readFile(file);
        if (!bytes.empty()) bytes.erase(0, 1);
        seeds.push_back(bytes);
    }
    return seeds;
}

// One decrypted HTTP/2 connection: a CONNECT to example.com:443, TLS with
// ALPN h2 (the leaf taken as it is), the connection preface and `frames`;
// then it reads until the proxy closes or half a second passes in silence
// (an HTTP/2 connection may stay open), and leaves. False when the proxy
// answered neither the CONNECT nor the handshake within the guard.
bool sendFrames(SSL_CTX* context, std::uint16_t port, const std::string& frames, Tally& tally) {
    const int fd = connectTo(port);
    if (fd < 0) {
        tally.add("connect failed");
        return true;
    }
    timeval guard{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    const std::string connect = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
    ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    std::string head;
    char byte;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) head += byte;
    bool answered = head.starts_with("HTTP/1.1 200");
    if (answered) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "example.com");
        if (SSL_connect(ssl) == 1) {
            const std::string bytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frames;
            SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
            bool closed = false;
            char buffer[16384];
            for (;;) {
                if (SSL_pending(ssl) == 0) {
                    pollfd entry{fd, POLLIN, 0};
                    if (::poll(&entry, 1, 500) != 1) break;
                }
                if (SSL_read(ssl, buffer, sizeof buffer) <= 0) {
                    closed = true;
                    break;
                }
            }
            tally.add(closed ? "h2: closed by the proxy" : "h2: left idle");
        } else {
            answered = false;
        }
        SSL_free(ssl);
    } else {
        tally.add(head.empty() ? "CONNECT: nothing" : "CONNECT: " + head.substr(0, 12));
    }
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return answered || !head.empty();
}

void sendAllFrames(SSL_CTX* context, std::uint16_t port, const std::vector<std::string>& inputs,
                   Tally& tally) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < concurrentClients; ++i) {
        clients.emplace_back([&] {
            for (auto index = next++; index < inputs.size(); index = next++)
                if (!sendFrames(context, port, inputs[index], tally)) ++tally.unanswered;
        });
    }
    for (auto& client : clients) client.join();
}

std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// Memory in use by the program's allocations, with what the allocator keeps
// for reuse given back first where it can be.
std::size_t heapInUse() {
#if defined(ORLINTH_SOAK_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    ::malloc_trim(0);
    auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

std::size_t residentAfterTrim() {
#if defined(ORLINTH_SOAK_ASAN)
    __sanitizer_purge_allocator();
#else
    ::malloc_trim(0);
#endif
    return residentBytes();
}

std::string megabytes(std::size_t bytes) {
    return std::to_string(bytes / (1024 * 1024)) + "." +
           std::to_string(bytes % (1024 * 1024) * 10 / (1024 * 1024)) + " MiB";
}

// Nothing the engine waits for outlives a run by long: an idle pooled
// upstream connection goes after a moment, and a client that stops sending
// is cut off soon.
TimeLimits soakTimeLimits() {
    TimeLimits limits;
    limits.requestHead = std::chrono::seconds(10);
    limits.keepAliveIdle = std::chrono::seconds(10);
    limits.bodyStall = std::chrono::seconds(10);
    limits.upstreamSilence = std::chrono::seconds(20);
    limits.pooledConnectionIdle = std::chrono::milliseconds(300);
    return limits;
}

// What the process holds before a run: descriptors, heap and resident memory.
struct Baseline {
    std::size_t descriptors = openDescriptorCount();
    std::size_t heap = heapInUse();
    std::size_t resident = residentAfterTrim();
};

// Memory: the heap in use comes back within 10 % (plus 1 MiB for the
// allocator's own tables), and so does resident memory (plus 2 MiB) once
// the allocator has given back what it keeps for reuse. Under
// AddressSanitizer freed memory waits in its quarantine (256 MiB at most)
// and cannot be given back: resident memory is only bounded by that. Under
// the sanitizer build, leaks are reported here as well as at exit, with the
// run that made them. `run` says what the run did.
void expectBackTo(const Baseline& before, const std::string& run) {
    EXPECT_TRUE(
        waitUntil([&] { return openDescriptorCount() <= before.descriptors; }, std::chrono::seconds(60)))
        << openDescriptorCount() << " descriptors open, " << before.descriptors << " before";
    std::size_t heapAfter = 0;
    const bool heapBack = waitUntil(
        [&] {
            heapAfter = heapInUse();
            return heapAfter <= before.heap + before.heap / 10 + (1u << 20);
        },
        std::chrono::seconds(30));
#if defined(ORLINTH_SOAK_ASAN)
    const std::size_t residentBound = before.resident + before.resident / 10 + (256u << 20);
#else
    const std::size_t residentBound = before.resident + before.resident / 10 + (2u << 20);
#endif
    std::size_t residentAfter = 0;
    const bool residentBack = waitUntil(
        [&] {
            residentAfter = residentAfterTrim();
            return residentAfter <= residentBound;
        },
        std::chrono::seconds(30));
    std::ostringstream report;
    report << run << "; refused connections " << LoopbackOnlyNetwork::refusedConnections() << ", names "
           << LoopbackOnlyNetwork::refusedNames() << "; heap " << megabytes(before.heap) << " -> "
           << megabytes(heapAfter) << "; resident " << megabytes(before.resident) << " -> "
           << megabytes(residentAfter) << "; descriptors " << before.descriptors << " -> "
           << openDescriptorCount();
    std::cout << report.str() << std::endl;
    EXPECT_TRUE(heapBack) << report.str();
    EXPECT_TRUE(residentBack) << report.str();
#if defined(ORLINTH_SOAK_ASAN)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace

TEST(ProxySoak, TenThousandMutatedRequestsLeaveNothingBehind) {
    QuietOrigin origin;
    ClosedPort closedListener;
    const auto closed = closedListener.port();

    ProxyConfiguration configuration;
    configuration.listenPort = 0;
    configuration.interceptHTTPS = false;
    configuration.sourceApps = "";
    const auto originAddress = "127.0.0.1:" + std::to_string(origin.port());
    const auto closedAddress = "127.0.0.1:" + std::to_string(closed);
    configuration.forwardRuleGroups = {ForwardRuleGroup::make(
        Uuid::random(), "soak", "",
        std::vector<ForwardRuleEntry>{{Uuid::random(), "example.com", "http://" + originAddress, "", ""},
                                      {Uuid::random(), "secure.test", "https://" + closedAddress, "", ""},
                                      {Uuid::random(), "/ws", "ws://" + originAddress, "GET", ""}},
        true)};
    configuration.additionalHeaders = {
        HTTPHeader::make(Uuid::random(), "X-A", "1", std::nullopt, HeaderInjectionStage::request, true, {}),
        HTTPHeader::make(Uuid::random(), "", "", std::string("X-B: 2"), HeaderInjectionStage::response, true,
                         {})};
    configuration.cors.rules = {CORSRule{Uuid::random(), "/api", true}};
    configuration.mockRules = {MockRule{Uuid::random(), "/mock", "", "299", "{}", true}};

    std::atomic<std::size_t> eventCount{0};
    ProxyServer server(configuration, [&](const ProxyEvent&) { ++eventCount; });
    server.setTimeLimits(soakTimeLimits());
    const auto port = server.start().value();
    LoopbackOnlyNetwork::allowPorts({port, origin.port(), closed});

    const std::vector<std::string> tokens = {"\r\n",
                                             "\r\n\r\n",
                                             ":",
                                             " ",
                                             "\t",
                                             std::string(1, '\0'),
                                             "%",
                                             "?",
                                             "#",
                                             "/../",
                                             "@",
                                             "HTTP/1.1",
                                             "HTTP/1.0",
                                             "HTTP/2",
                                             "chunked",
                                             "Transfer-Encoding: chunked\r\n",
                                             "Transfer-Encoding: gzip, chunked\r\n",
                                             "Content-Length: 5\r\n",
                                             "Content-Length: 99999999999999999999\r\n",
                                             "Content-Length: 3\r\nContent-Length: 4\r\n",
                                             "Expect: 100-continue\r\n",
                                             "Connection: close\r\n",
                                             "Connection: keep-alive, X-A\r\n",
                                             "Upgrade: websocket\r\nConnection: Upgrade\r\n",
                                             "\r\n folded",
                                             "Host: " + originAddress + "\r\n",
                                             "Host: 127.0.0.1:" + std::to_string(port) + "\r\n",
                                             "[::1]",
                                             "http://" + originAddress + "/",
                                             "https://secure.test/",
                                             "CONNECT ",
                                             "OPTIONS ",
                                             "ffffffffff\r\n",
                                             std::string(300, 'a'),
                                             "Origin: http://o\r\nAccess-Control-Request-Method: PUT\r\n"};
    const auto seeds = seedRequests(port, origin.port());
    Mutator warmUpMutator(seeds, tokens, 1);
    Mutator mutator(seeds, tokens, 14);
    std::vector<std::string> warmUp(warmUpCount), requests(requestCount);
    for (auto& request : warmUp) request = warmUpMutator.next();
    for (auto& request : requests) request = mutator.next();

    auto settled = [&] { return server.activeConnectionCount() == 0 && origin.openConnections() == 0; };
    const auto normal = "GET http://" + originAddress + "/normal HTTP/1.1\r\n\r\n";

    // The engine's lazily made resources (resolver threads, the upstream TLS
    // context, pooled connections) come into being in the warm-up.
    Tally warmUpTally;
    sendAll(port, warmUp, warmUpTally);
    ASSERT_EQ(parseResponse(roundTrip(port, normal)).body, "origin");
    ASSERT_TRUE(waitUntil(settled, std::chrono::seconds(60)));
    const Baseline before;

    Tally tally;
    sendAll(port, requests, tally);
    EXPECT_EQ(tally.unanswered.load(), 0u) << "connections the proxy neither answered nor closed";

    ASSERT_TRUE(waitUntil(settled, std::chrono::seconds(60)))
        << server.activeConnectionCount() << " client and " << origin.openConnections()
        << " upstream connections still open";
    // It still answers a normal request.
    auto answer = parseResponse(roundTrip(port, normal));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "origin");
    ASSERT_TRUE(waitUntil(settled, std::chrono::seconds(60)));

    std::ostringstream report;
    report << "soak: " << requestCount << " requests, " << eventCount.load() << " events; outcomes:";
    for (const auto& [outcome, count] : tally.outcomes) report << " " << outcome << "=" << count;
    expectBackTo(before, report.str());
    server.stop();
}

TEST(ProxySoak, MutatedHTTP2FramesOnDecryptedConnectionsLeaveNothingBehind) {
    // The certificate authority's folders in a home of this run.
    TemporaryDirectory home;
    ScopedEnvironment homeVariable("HOME", home.path().string());
    ScopedEnvironment dataVariable("XDG_DATA_HOME", (home.path() / "data").string());
    ScopedEnvironment configVariable("XDG_CONFIG_HOME", (home.path() / "config").string());

    QuietOrigin origin;
    ProxyConfiguration configuration;
    configuration.listenPort = 0;
    configuration.interceptHTTPS = true;
    configuration.rewriteToLocalhost = false;
    configuration.sourceApps = "";
    configuration.forwardRuleGroups = {ForwardRuleGroup::make(
        Uuid::random(), "soak", "",
        std::vector<ForwardRuleEntry>{
            {Uuid::random(), "example.com", "http://127.0.0.1:" + std::to_string(origin.port()), "", ""}},
        true)};
    configuration.additionalHeaders = {
        HTTPHeader::make(Uuid::random(), "X-A", "1", std::nullopt, HeaderInjectionStage::request, true, {})};
    configuration.mockRules = {MockRule{Uuid::random(), "/mock", "", "299", "{}", true}};
    ProxyServer server(configuration, [](const ProxyEvent&) {});
    server.setTimeLimits(soakTimeLimits());
    const auto port = server.start().value();
    LoopbackOnlyNetwork::allowPorts({port, origin.port()});

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    static const unsigned char h2[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(context.get(), h2, sizeof h2);

    // Frames the mutations put in: resets, window updates, settings, pings,
    // a GOAWAY, a CONTINUATION, an empty DATA that ends stream 1, a request.
    const std::vector<std::string> tokens = {frame(3, 0, 1, std::string("\0\0\0\x08", 4)),
                                             frame(8, 0, 0, std::string("\x7f\xff\xff\xff", 4)),
                                             frame(8, 0, 1, std::string("\0\0\0\x01", 4)),
                                             frame(4, 0, 0, std::string("\0\x04\x7f\xff\xff\xff", 6)),
                                             frame(4, 1, 0, ""),
                                             frame(6, 0, 0, "12345678"),
                                             frame(7, 0, 0, std::string(8, '\0')),
                                             frame(9, 4, 1, "\x40\x01x\x01y"),
                                             frame(0, 1, 1, ""),
                                             frame(0, 0, 3, std::string(1000, 'd')),
                                             std::string(1, '\0'),
                                             std::string(4, '\xff')};
    const auto seeds = seedFrames();
    Mutator warmUpMutator(seeds, tokens, 2);
    Mutator mutator(seeds, tokens, 15);
    std::vector<std::string> warmUp(200), inputs(1500);
    for (auto& input : warmUp) input = warmUpMutator.next();
    for (auto& input : inputs) input = mutator.next();
    auto settled = [&] { return server.activeConnectionCount() == 0 && origin.openConnections() == 0; };

    // The leaf for example.com, the upstream pool and the resolver come into
    // being in the warm-up.
    Tally warmUpTally;
    sendAllFrames(context.get(), port, warmUp, warmUpTally);
    ASSERT_TRUE(waitUntil(settled, std::chrono::seconds(60)));
    const Baseline before;

    Tally tally;
    sendAllFrames(context.get(), port, inputs, tally);
    EXPECT_EQ(tally.unanswered.load(), 0u) << "connections the proxy answered neither CONNECT nor handshake";
    ASSERT_TRUE(waitUntil(settled, std::chrono::seconds(60)))
        << server.activeConnectionCount() << " client and " << origin.openConnections()
        << " upstream connections still open";
    // It still answers whole requests on HTTP/2 (the seed "get": two GETs).
    const auto answeredBefore = origin.requestCount();
    Tally last;
    const auto twoRequests = orlinth::test::readFile(std::filesystem::path(ORLINTH_SOURCE_DIR) / "fuzz" /
                                                     "corpus" / "http2_session" / "get")
                                 .substr(1);
    sendFrames(context.get(), port, twoRequests, last);
    EXPECT_EQ(origin.requestCount(), answeredBefore + 2);
    ASSERT_TRUE(waitUntil(settled, std::chrono::seconds(60)));

    std::ostringstream report;
    report << "soak (HTTP/2): " << inputs.size() << " connections; outcomes:";
    for (const auto& [outcome, count] : tally.outcomes) report << " " << outcome << "=" << count;
    expectBackTo(before, report.str());
    server.stop();
}

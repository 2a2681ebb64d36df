/*
 * Runs real peers around an HTTP proxy and observes what passes through it. A loopback origin
 * server answers each request through a test's handler on its own thread and records what it
 * received, while raw sockets, curl and Python scripts play the clients. Certificates come from
 * the openssl program. Child processes report through a pipe or their collected output, and proxy
 * events are gathered under a lock so that a test can wait for them. Failures to set up a peer
 * throw, whereas bad answers and failed script clients mark the running test as failed and return
 * an empty or null result.
 */
#include "support/ProxyTestSupport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace orlinth::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {
// Completion token that hands the error code back as the first tuple element instead of throwing,
// so the coroutines below unpack it and treat a closed connection as an ordinary end.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

tcp::socket& rawSocket(tcp::socket& socket) {
    return socket;
}
// The overload for TLS reaches the TCP socket under the encryption. serveOne is a template over
// both stream types and needs this socket for corking, shutdown, linger and close.
tcp::socket& rawSocket(asio::ssl::stream<tcp::socket>& stream) {
    return stream.next_layer();
}

// While the option is on, the kernel holds back partly filled segments; switching it off sends
// what is waiting.
void setCork(tcp::socket& socket, bool on) {
    int value = on ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

bool namesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts are needed because std::tolower is undefined for negative values, which a
        // plain char can hold for bytes above 127.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}
}  // namespace

// Returns a copy, so the result outlives the fields. A field that is present but empty gives an
// empty string, an absent one gives nothing.
std::optional<std::string> fieldValue(const Fields& fields, std::string_view name) {
    for (const auto& [fieldName, value] : fields) {
        if (namesEqual(fieldName, name)) return value;
    }
    return std::nullopt;
}

// MARK: certificates

namespace {

void runOpenSSL(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = runProcess("/usr/bin/openssl", arguments, options);
    if (!result.succeeded()) {
        // launchError covers a program that could not be started, standardError one that ran and
        // complained.
        throw std::runtime_error("openssl failed: " + result.launchError + result.standardError);
    }
}

// Creates a key and a signing request, then has the CA sign it. ca.pem and ca.key must already be
// in the directory. The name is only the file stem: "server" yields server.key, server.csr,
// server.ext and server.pem.
void issue(const std::filesystem::path& directory, const std::string& name, const std::string& commonName,
           const std::string& alternativeNames) {
    auto key = directory / (name + ".key");
    auto request = directory / (name + ".csr");
    auto certificate = directory / (name + ".pem");
    auto extensions = directory / (name + ".ext");
    // The extensions go into a file for the signing step, because the request made below does not
    // carry them. Clients check the host against subjectAltName, so the alternative names decide
    // which hosts a certificate fits.
    writeFile(extensions,
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                  alternativeNames + "\n");
    // With -nodes the key is stored unencrypted, so loading it later asks for no passphrase.
    runOpenSSL({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key.string(), "-out", request.string(), "-subj", "/CN=" + commonName});
    runOpenSSL({"x509", "-req", "-in", request.string(), "-CA", (directory / "ca.pem").string(), "-CAkey",
                (directory / "ca.key").string(), "-CAcreateserial", "-out", certificate.string(), "-days",
                "2", "-sha256", "-extfile", extensions.string()});
}

}  // namespace

const TestCertificates& TestCertificates::shared() {
    // Declared before the certificates, so it is destroyed after them and exists for as long as
    // the returned paths can be used.
    static TemporaryDirectory directory;
    // The initialiser of a local static runs once even when several threads arrive together. If an
    // openssl call throws, the static stays uninitialised and the next call tries again.
    static const TestCertificates certificates = [] {
        const auto& d = directory.path();
        runOpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "2",
                    "-subj", "/CN=Orlinth Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"});
        // The CA files must have been written by now, since issue() signs with them.
        issue(d, "server", "localhost", "DNS:localhost,IP:127.0.0.1");
        issue(d, "wrong", "wrong.example", "DNS:wrong.example");
        return TestCertificates{d / "ca.pem", d / "server.pem", d / "server.key", d / "wrong.pem",
                                d / "wrong.key"};
    }();
    return certificates;
}

// MARK: origin server

OriginReply OriginReply::text(std::string body, unsigned status, Fields extraHeaders) {
    // Beast supplies the usual reason phrase for the number, so status 404 starts the reply with
    // "HTTP/1.1 404 Not Found".
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
    head += "Content-Type: text/plain\r\n";
    for (const auto& [name, value] : extraHeaders) head += name + ": " + value + "\r\n";
    // The length counts bytes, not characters: "hello" gives 5, while a two-byte UTF-8 letter
    // counts as 2. Extra headers are added before this line and do not replace it.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // Head and body form a single piece and so a single write. A test that needs them split builds
    // its own pieces.
    return OriginReply{{head + body}, Then::close};
}

// Without a Connection header an HTTP/1.1 connection stays open by default. Content-Length is then
// the client's only way to tell where the body ends, and Then::next keeps the server reading to
// match.
OriginReply OriginReply::keepAlive(std::string body, unsigned status, Fields extraHeaders) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
    head += "Content-Type: text/plain\r\n";
    for (const auto& [name, value] : extraHeaders) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return OriginReply{{head + body}, Then::next};
}

// All connections are coroutines on one io_context that one thread runs, so handler calls never
// overlap, and a handler that blocks stalls every connection. Test threads read the recorded
// requests under the lock and the two counters as atomics.
struct OriginServer::Implementation {
    OriginHandler handler;
    asio::io_context context{1};
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor{context};
    std::thread thread;
    mutable std::mutex lock;
    std::vector<OriginRequest> requests;
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> open{0};

    std::string offeredProtocols;  // of the latest TLS handshake

    // OpenSSL calls this during the handshake with the client's ALPN list, in which a length byte
    // precedes each name. For the bytes 2 "h2" 8 "http/1.1" the loop visits i = 0 and i = 3 and
    // ends at 12; it records "h2,http/1.1" and selects the second name, with out at in + 4 and a
    // length of 8. Only http/1.1 is ever selected, as serveOne parses nothing newer.
    static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                              const unsigned char* in, unsigned int inLength, void* argument) {
        auto* self = static_cast<Implementation*>(argument);
        std::string offered;
        for (unsigned int i = 0; i < inLength;) {
            unsigned length = in[i];
            if (!offered.empty()) offered += ",";
            offered.append(reinterpret_cast<const char*>(in + i + 1), std::min(length, inLength - i - 1));
            if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == "http/1.1") {
                *out = in + i + 1;
                *outLength = static_cast<unsigned char>(length);
            }
            i += 1 + length;
        }
        std::lock_guard guard(self->lock);
        self->offeredProtocols = offered;
        return SSL_TLSEXT_ERR_OK;
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, std::size_t connectionNumber, std::string serverName = {}) {
        // Lives as long as the connection, not the request: a read may take in bytes of the next
        // request, and these must still be there for the next serveOne call.
        boost::beast::flat_buffer buffer;
        for (std::size_t earlier = 0;; ++earlier) {
            if (!co_await serveOne(stream, buffer, serverName, connectionNumber, earlier)) break;
        }
    }

    // Serves one request; true when the connection goes on to the next.
    template <class Stream>
    asio::awaitable<bool> serveOne(Stream& stream, boost::beast::flat_buffer& buffer,
                                   const std::string& serverName, std::size_t connectionNumber,
                                   std::size_t earlier) {
        // A parser handles one message only, so each request gets a new one.
        http::request_parser<http::string_body> parser;
        // Raises the limits to 4 GiB of body and 1 MiB of head, well above Beast's defaults. The
        // 64-bit type matters, since shifting a 32-bit 1 by 32 is undefined.
        parser.body_limit(std::uint64_t{1} << 32);
        parser.header_limit(1 << 20);
        // The head is read on its own so that its fields can be counted before any trailers
        // arrive.
        auto [headError, headBytes] = co_await http::async_read_header(stream, buffer, parser, useTuple);
        // A client that simply closes between two requests also ends up here, so this is the
        // normal end of a kept connection and records nothing.
        if (headError) co_return false;
        OriginRequest request;
        request.method = std::string(parser.get().method_string());
        request.target = std::string(parser.get().target());
        request.version = parser.get().version();
        for (const auto& field : parser.get()) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.chunked = parser.chunked();
        // Trailers are added to the same container as the head's fields, and this count separates
        // them. With three head fields and one trailer of a new name, indexes 0 to 2 are skipped
        // below and index 3 goes into trailers.
        auto headerCount = request.headers.size();
        auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, useTuple);
        // A request whose body breaks off reaches neither the handler nor the record.
        if (bodyError) co_return false;
        request.connection = connectionNumber;
        request.earlierOnConnection = earlier;
        request.body = parser.get().body();
        std::size_t index = 0;
        for (const auto& field : parser.get()) {
            if (index++ >= headerCount) {
                request.trailers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
        }
        request.serverName = serverName;
        if (!serverName.empty() || tls) {
            std::lock_guard guard(lock);
            request.offeredProtocols = offeredProtocols;
        }
        // Called without the lock, so a handler may itself ask the server for requests() without
        // deadlock. The current request is not in that list yet.
        OriginReply reply = handler(request);
        {
            std::lock_guard guard(lock);
            // Recorded before the reply is written, so a client that has seen the answer will find
            // its request in the list. The move must come after the handler, which reads the same
            // object.
            requests.push_back(std::move(request));
        }
        // Corked, the pieces wait in the socket until the last is written.
        if (reply.sentTogether) setCork(rawSocket(stream), true);
        for (const auto& piece : reply.pieces) {
            auto [writeError, n] = co_await asio::async_write(stream, asio::buffer(piece), useTuple);
            if (writeError) co_return false;
        }
        // Uncorked before any waiting below; otherwise the last partial segment would sit in the
        // kernel while the client waits for it.
        if (reply.sentTogether) setCork(rawSocket(stream), false);
        // The one path that leaves the socket open. Every other choice goes on to the close at the
        // end.
        if (reply.then == OriginReply::Then::next) co_return true;
        auto& socket = rawSocket(stream);
        boost::system::error_code ignored;
        switch (reply.then) {
            case OriginReply::Then::close:
                // Sends the end of the stream while still receiving. This acts on the TCP socket,
                // so over TLS the client sees the connection end without a TLS close message.
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                // Let the client read everything before the socket goes.
                {
                    // Closing a socket with unread input makes the kernel send a reset, which can
                    // destroy reply bytes the client has not read yet. Reading until the client
                    // closes or fails avoids that.
                    char scratch[4096];
                    for (;;) {
                        auto [readError, n] =
                            co_await socket.async_read_some(asio::buffer(scratch), useTuple);
                        if (readError) break;
                    }
                }
                break;
            case OriginReply::Then::reset:
                // With a linger time of zero, the close below discards unsent data and sends a
                // reset instead of an orderly end.
                socket.set_option(asio::socket_base::linger(true, 0), ignored);
                break;
            case OriginReply::Then::next:
                break;
            case OriginReply::Then::hold: {
                // Unlike close, nothing tells the client that the reply is over: input is read and
                // dropped until the client goes away.
                char scratch[4096];
                for (;;) {
                    auto [readError, n] = co_await socket.async_read_some(asio::buffer(scratch), useTuple);
                    if (readError) break;
                }
                break;
            }
        }
        socket.close(ignored);
        co_return false;
    }

    // Owns the socket for the life of the connection. The number is taken after the increment, so
    // the first connection is 1. A failed TLS handshake still counts as accepted, but is never
    // served and lowers the open count again.
    asio::awaitable<void> connection(tcp::socket socket) {
        const std::size_t number = ++accepted;
        ++open;
        if (tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, useTuple);
            // Null when the client sent no server name; the request then records an empty one.
            const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            if (!ec) co_await serve(stream, number, name ? name : "");
        } else {
            co_await serve(socket, number);
        }
        --open;
    }

    // Each connection gets its own coroutine, so one that is held open does not keep others from
    // being accepted. The loop ends at the first accept error.
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(useTuple);
            if (ec) co_return;
            asio::co_spawn(context, connection(std::move(socket)), asio::detached);
        }
    }
};

// Everything is set up before the thread starts, so no lock is needed here. The socket already
// listens when the constructor returns, which lets a client connect at once even if the thread has
// not run yet.
OriginServer::OriginServer(OriginHandler handler, std::optional<TLSFiles> tls)
    : implementation_(std::make_unique<Implementation>()) {
    auto& i = *implementation_;
    i.handler = std::move(handler);
    if (tls) {
        i.tls.emplace(asio::ssl::context::tls_server);
        i.tls->use_certificate_chain_file(tls->certificate.string());
        i.tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
        // The callback keeps this plain pointer. It stays valid because the Implementation sits on
        // the heap and does not move.
        SSL_CTX_set_alpn_select_cb(i.tls->native_handle(), &Implementation::selectProtocol, &i);
    }
    // Port 0 lets the system pick a free one; port() asks the socket for the result.
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    i.acceptor.open(endpoint.protocol());
    i.acceptor.set_option(asio::socket_base::reuse_address(true));
    i.acceptor.bind(endpoint);
    i.acceptor.listen();
    // Must come before run(), which returns immediately when the context has no work.
    asio::co_spawn(i.context, i.acceptLoop(), asio::detached);
    i.thread = std::thread([&i] { i.context.run(); });
}

// Stops without waiting for clients: held connections are dropped, though a handler already
// running is finished first. The join must precede the destruction of the Implementation, which
// the thread uses until run() returns.
OriginServer::~OriginServer() {
    auto& i = *implementation_;
    i.context.stop();
    i.thread.join();
}

std::uint16_t OriginServer::port() const {
    return implementation_->acceptor.local_endpoint().port();
}

// Returns a copy taken under the lock, so the caller can go through it while the server keeps
// recording.
std::vector<OriginRequest> OriginServer::requests() const {
    std::lock_guard guard(implementation_->lock);
    return implementation_->requests;
}

std::size_t OriginServer::requestCount() const {
    std::lock_guard guard(implementation_->lock);
    return implementation_->requests.size();
}

std::size_t OriginServer::acceptedConnections() const {
    return implementation_->accepted;
}
// Falls on the server's thread, possibly a moment after the client saw the end, so a test should
// wait for the value with waitUntil.
std::size_t OriginServer::openConnections() const {
    return implementation_->open;
}

// MARK: clients

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero, and it runs on the calling thread.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

RawConnection::RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // Twenty seconds for each blocking call. A silent peer then makes recv fail instead of hanging
    // the test.
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// Repeats after partial writes until all bytes are handed over. Any other error ends it silently,
// as a peer may rightly close early; the test learns of it from what it receives. MSG_NOSIGNAL
// keeps a closed peer from killing the test program with SIGPIPE.
void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Tells the peer that no more input comes, while the answer can still be read.
void RawConnection::shutdownSending() {
    ::shutdown(fd_, SHUT_WR);
}

void RawConnection::abort() {
    // Lingering for zero seconds turns the close into a reset.
    linger resetOnClose{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    ::close(fd_);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // descriptor.
    fd_ = -1;
}

// Bytes past the marker are returned too and not put back, so a later read does not see them
// again. After a close or time-out the result lacks the marker, and the caller has to check for
// it. The search covers the whole text, which finds a marker split between two reads.
std::string RawConnection::receiveUntil(std::string_view marker) {
    std::string out = std::move(pending_);
    pending_.clear();
    char buffer[16384];
    while (out.find(marker) == std::string::npos) {
        auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string RawConnection::receiveExactly(std::size_t count) {
    std::string out = std::move(pending_);
    pending_.clear();
    char buffer[16384];
    while (out.size() < count) {
        // Asks for no more than is missing, so a surplus can only come from pending_. If that
        // holds "abcdef" and count is 4, "abcd" is returned and "ef" stays.
        auto n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    if (out.size() > count) {
        pending_ = out.substr(count);
        out.resize(count);
    }
    return out;
}

// Uses the parser only to find where the response ends and returns the raw bytes up to there. A
// response that only the connection's close would end never completes here; receiveAll suits that.
// When nothing complete arrives, the bytes read so far remain in pending_.
std::string RawConnection::receiveResponse(bool toHead) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // An answer to HEAD may announce a length without sending a body; without this the parser
    // would wait for it.
    parser.skip(toHead);
    std::size_t used = 0;
    char buffer[16384];
    for (;;) {
        // One put may stop before the input is used up, for example after the head, so it is
        // called again with the rest. On need_more the unused bytes stay in pending_ and are
        // offered again together with the next ones.
        while (used < pending_.size() && !parser.is_done()) {
            boost::system::error_code ec;
            auto n = parser.put(asio::buffer(pending_.data() + used, pending_.size() - used), ec);
            used += n;
            if (ec == http::error::need_more) break;
            if (ec) {
                ADD_FAILURE() << "malformed response: " << ec.message() << " in " << pending_;
                return {};
            }
            if (n == 0) break;
        }
        if (parser.is_done()) break;
        auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    // With 150 bytes pending and a response of 100, the first 100 are returned and 50 wait for the
    // next read.
    std::string response = pending_.substr(0, used);
    pending_.erase(0, used);
    return response;
}

std::string RawConnection::receiveAll(bool* closed) {
    std::string out = std::move(pending_);
    pending_.clear();
    char buffer[16384];
    for (;;) {
        auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset counts as closed, like an orderly end. Other errors, the receive time-out among
        // them, report false, and the bytes received so far are returned either way.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            if (closed) *closed = true;
            break;
        }
        if (n < 0) {
            if (closed) *closed = false;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Does not shut down its sending side, so the request must make the peer close, for instance with
// "Connection: close". Otherwise this returns only after the receive time-out.
std::string roundTrip(std::uint16_t port, std::string_view request) {
    RawConnection connection(port);
    connection.send(request);
    return connection.receiveAll();
}

ReceivedResponse parseResponse(const std::string& bytes) {
    ReceivedResponse response;
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no complete response head in: " << bytes;
        return response;
    }
    // The four bytes of the blank line stay in the head; the field loop below relies on them to
    // find its end.
    response.rawHead = bytes.substr(0, end + 4);
    response.rawBody = bytes.substr(end + 4);
    std::string_view head(response.rawHead);
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    response.version = statusLine.starts_with("HTTP/1.0") ? 10 : 11;
    // Fixed positions in the status line: in "HTTP/1.1 200 OK" the code is at 9 to 11 and the
    // reason starts at 13. A line without a reason is at most 13 long and gives an empty one.
    response.status = static_cast<unsigned>(std::stoi(std::string(statusLine.substr(9, 3))));
    response.reason = statusLine.size() > 13 ? std::string(statusLine.substr(13)) : std::string();
    head.remove_prefix(lineEnd + 2);
    while (!head.empty() && !head.starts_with("\r\n")) {
        auto next = head.find("\r\n");
        auto line = head.substr(0, next);
        auto colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        head.remove_prefix(next + 2);
    }
    auto encoding = fieldValue(response.headers, "Transfer-Encoding");
    response.chunked = encoding && namesEqual(*encoding, "chunked");
    if (!response.chunked || response.rawBody.empty()) {  // empty: a HEAD answer
        response.body = response.rawBody;
        return response;
    }
    std::string_view rest(response.rawBody);
    for (;;) {
        auto sizeEnd = rest.find("\r\n");
        if (sizeEnd == std::string_view::npos) {
            ADD_FAILURE() << "truncated chunked body";
            break;
        }
        // Sizes are hexadecimal, so "1a" means 26. The conversion stops at the first other
        // character, which skips a chunk extension after ";".
        auto size = std::stoul(std::string(rest.substr(0, sizeEnd)), nullptr, 16);
        rest.remove_prefix(sizeEnd + 2);
        // The zero chunk ends the body. Trailers after it are not parsed and can be found only in
        // rawBody.
        if (size == 0) break;
        response.body.append(rest.substr(0, size));
        // Drops the data and its line end: for "5\r\nhello\r\n0\r\n\r\n" it removes 7 characters
        // and leaves the zero chunk. The minimum matters for a body cut short, since removing more
        // than is there is undefined; the next round then reports the truncation.
        rest.remove_prefix(std::min(rest.size(), size + 2));
    }
    return response;
}

ProcessResult runCurl(std::uint16_t proxyPort, const std::vector<std::string>& arguments,
                      const std::string& url, const ProcessOptions& options) {
    std::vector<std::string> all{
        "--silent", "--show-error", "--proxy", "http://127.0.0.1:" + std::to_string(proxyPort), "--noproxy",
        "",         "--max-time",   "60"};
    // Placed after the defaults, so a caller can give --max-time again and curl takes the later
    // value.
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back(url);
    ProcessOptions effective = options;
    // These variables could send curl to another proxy or round this one. CURL_HOME goes as well,
    // since curl looks for its configuration file there.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy", "CURL_HOME"}) {
        effective.environmentRemovals.emplace_back(name);
    }
    // Longer than curl's own limit of 60 seconds, so curl normally gives up first and reports why.
    if (!effective.timeout) effective.timeout = std::chrono::seconds(90);
    return runProcess("curl", all, effective);
}

// MARK: events

ProxyEventHandler EventRecorder::handler() {
    // The handler keeps a pointer to the recorder, which must therefore outlive whatever may still
    // send events. Notifying after the lock is released lets a woken waiter take it at once.
    return [this](const ProxyEvent& event) {
        {
            std::lock_guard guard(lock_);
            events_.push_back(event);
        }
        changed_.notify_all();
    };
}

std::vector<ProxyEvent> EventRecorder::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

bool EventRecorder::waitFor(const std::function<bool(const std::vector<ProxyEvent>&)>& predicate,
                            std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    // The predicate runs with the lock held on the live list, so it must not call events() or
    // failures(), which would deadlock. After the limit the result is whatever the predicate says
    // then.
    return changed_.wait_for(guard, limit, [&] { return predicate(events_); });
}

bool EventRecorder::waitForCount(std::size_t count) const {
    return waitFor([count](const std::vector<ProxyEvent>& events) { return events.size() >= count; });
}

std::vector<std::string> EventRecorder::failures() const {
    std::vector<std::string> out;
    for (const auto& event : events()) {
        if (auto failure = event.as<ProxyEvent::Failure>()) out.push_back(failure->message);
    }
    return out;
}

// Starts the program by its path, without a search of PATH, and keeps the reading end of the pipe.
// Both pipe ends close on exec, but the duplicate on standard output does not inherit that flag
// and stays open in the child.
RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& arguments) {
    int pipeDescriptors[2];
    if (::pipe2(pipeDescriptors, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeDescriptors[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of `all`, which must not change until the spawn is
    // done. The null entry marks the end of the list.
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeDescriptors[1]);
    // posix_spawn returns the error number itself and does not rely on errno.
    if (error != 0) {
        ::close(pipeDescriptors[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    }
    pid_ = pid;
    output_ = pipeDescriptors[0];
}

RunningProgram::~RunningProgram() {
    // A stored status means the child has been reaped and its pid may belong to another process,
    // so it must not be signalled. Otherwise the wait after the kill keeps a zombie from
    // remaining.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(20));
    }
    ::close(output_);
}

std::optional<std::string> RunningProgram::readLine(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The buffer comes before the clock and the pipe, because one read can bring several
        // lines. After "ready\nab", "ready" is returned and "ab" waits for its line feed. An
        // unfinished last line is never returned.
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd entry{output_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        char buffer[4096];
        auto n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

void RunningProgram::sendSignal(int signal) {
    if (!status_) ::kill(pid_, signal);
}

// waitpid reports an exit only once, so the status is kept for later calls and for the destructor.
// An exit with code 3 gives 3; death by SIGKILL, signal 9, gives 137.
std::optional<int> RunningProgram::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        auto result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // A negative result means there is no such child to wait for, so polling on would be
        // pointless.
        if (result < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {
std::size_t countEntries(const char* path) {
    std::size_t count = 0;
    if (DIR* directory = ::opendir(path)) {
        while (auto* entry = ::readdir(directory)) {
            // Skips "." and "..", which readdir also lists.
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(directory);
    }
    return count;
}
}  // namespace

std::size_t openDescriptorCount() {
    // The directory stream itself holds one descriptor while counting.
    return countEntries("/proc/self/fd") - 1;
}

std::size_t threadCount() {
    return countEntries("/proc/self/task");
}

// MARK: WebSocket peers

namespace {
// The scripts are run from the source tree, so it must be present when the tests run.
const std::string webSocketPeerScript = std::string(ORLINTH_SOURCE_DIR) + "/tests/support/websocket_peer.py";
// The system's Python, which has the Debian python3-websockets package.
constexpr const char* systemPython = "/usr/bin/python3";

}  // namespace

// The port left at zero makes the system choose one, and getsockname reads it back. Errors are not
// thrown: they show as a descriptor of -1 or a port of 0, which ClosedPort checks. The caller owns
// the descriptor.
std::pair<int, std::uint16_t> boundLoopbackSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return {fd, ntohs(address.sin_port)};
}

std::uint16_t freePort() {
    auto [fd, port] = boundLoopbackSocket();
    ::close(fd);
    // Nothing reserves the port from here on. Where it must stay refused, ClosedPort keeps the
    // socket bound.
    return port;
}

ClosedPort::ClosedPort() {
    std::tie(fd_, port_) = boundLoopbackSocket();
    if (fd_ < 0 || port_ == 0) throw std::runtime_error("no port to hold closed");
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

WebSocketEchoServer::WebSocketEchoServer(std::optional<TLSFiles> tls) : port_(freePort()) {
    std::vector<std::string> arguments{webSocketPeerScript, "serve", std::to_string(port_)};
    if (tls) {
        arguments.insert(arguments.end(), {"--cert", tls->certificate.string(), "--key", tls->key.string()});
    }
    program_ = std::make_unique<RunningProgram>(systemPython, arguments);
    // Waits until the script says it is serving, so that clients can connect as soon as the
    // constructor returns. The end of output or the time-out gives no line and throws too, and
    // program_ then kills the script.
    if (program_->readLine(std::chrono::seconds(60)) != "ready")
        throw std::runtime_error("the WebSocket echo server did not start");
}

nlohmann::json talkWebSocket(std::uint16_t proxyPort, const std::string& url,
                             const std::optional<std::string>& connectTarget,
                             const std::optional<std::filesystem::path>& trusted) {
    std::vector<std::string> arguments{webSocketPeerScript,       "talk",  "--proxy-port",
                                       std::to_string(proxyPort), "--url", url};
    if (connectTarget) arguments.insert(arguments.end(), {"--connect", *connectTarget});
    if (trusted) arguments.insert(arguments.end(), {"--cafile", trusted->string()});
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    auto result = runProcess(systemPython, arguments, options);
    if (!result.succeeded()) {
        ADD_FAILURE() << "WebSocket client failed for " << url << ": " << result.standardError;
        return nullptr;
    }
    // Parsing without exceptions: output that is not JSON gives a discarded value, which is
    // different from the null of a failed client.
    return nlohmann::json::parse(result.standardOutput, nullptr, false);
}

const std::string largeBodyPeerScript = std::string(ORLINTH_SOURCE_DIR) + "/tests/support/large_body_peer.py";

LargeBodyOrigin::LargeBodyOrigin(std::optional<std::uint64_t> refuseOver, std::uint64_t downloadSize) {
    std::vector<std::string> arguments{largeBodyPeerScript, "origin", "--download",
                                       std::to_string(downloadSize)};
    if (refuseOver) arguments.insert(arguments.end(), {"--refuse-over", std::to_string(*refuseOver)});
    program_ = std::make_unique<RunningProgram>(systemPython, arguments);
    // This script chooses its own port and prints it as its first line, unlike the echo server,
    // which is told one. Reading it also shows that the script is up.
    auto line = program_->readLine(std::chrono::seconds(60));
    if (!line || line->empty()) throw std::runtime_error("the large-body origin did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

// Only the size is passed on; the script generates the data in its own process, so even a huge
// body adds nothing to this process's memory, which peakResidentBytes measures.
nlohmann::json sendLargeBody(std::uint16_t proxyPort, const std::string& url, std::uint64_t size,
                             bool chunked, const std::optional<std::string>& connectTarget,
                             const std::optional<std::filesystem::path>& trusted) {
    std::vector<std::string> arguments{
        largeBodyPeerScript, "send", "--proxy-port", std::to_string(proxyPort), "--url", url, "--size",
        std::to_string(size)};
    if (chunked) arguments.push_back("--chunked");
    if (connectTarget) arguments.insert(arguments.end(), {"--connect", *connectTarget});
    if (trusted) arguments.insert(arguments.end(), {"--cafile", trusted->string()});
    ProcessOptions options;
    options.timeout = std::chrono::seconds(600);
    auto result = runProcess(systemPython, arguments, options);
    if (!result.succeeded()) {
        ADD_FAILURE() << "large-body sender failed for " << url << ": " << result.standardError;
        return nullptr;
    }
    return nlohmann::json::parse(result.standardOutput, nullptr, false);
}

std::uint64_t peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel gives the value in kB: for "VmHWM:   5120 kB" the label's six characters are
        // cut, the number parser skips the blanks and stops at the unit, and the result is
        // 5242880. Zero means that no such line was found.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

void resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    // Linux takes the value 5 in this file as the order to reset the peak to the current resident
    // size. The text reaches the kernel when the stream closes on return, and a failure goes
    // unreported.
    clear << "5";
}

}  // namespace orlinth::test

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/ChildProcess.hpp"
#include "services/proxy/ProxyEvent.hpp"
#include "support/TestSupport.hpp"

// Helpers of the proxy engine's tests: real origin servers on loopback (plain
// and TLS), a test certificate authority made with the real openssl, a raw
// socket client, curl, and an event recorder.
namespace orlinth::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The value of the first field of that name (letter case ignored).
std::optional<std::string> fieldValue(const Fields& fields, std::string_view name);

// A certificate authority and a server certificate for "localhost" and
// 127.0.0.1 (plus one for "wrong.example" only), made once per test program
// with /usr/bin/openssl in a temporary folder.
struct TestCertificates {
    std::filesystem::path caCertificate;
    std::filesystem::path serverCertificate;
    std::filesystem::path serverKey;
    std::filesystem::path wrongNameCertificate;
    std::filesystem::path wrongNameKey;

    static const TestCertificates& shared();
};

// One request as an origin server received it.
struct OriginRequest {
    std::string method;
    std::string target;
    unsigned version = 11;
    Fields headers;  // in arrival order, names as written
    bool chunked = false;
    std::string body;  // without chunked framing
    Fields trailers;
    // TLS only: the server name the client sent (SNI) and the application
    // protocols it offered (ALPN), comma-separated.
    std::string serverName;
    std::string offeredProtocols;
    // Which accepted connection carried it (1 for the first), and how many
    // requests that connection carried before it.
    std::size_t connection = 0;
    std::size_t earlierOnConnection = 0;
};

// What an origin server does after reading a request.
struct OriginReply {
    // Written one after the other (each its own write).
    std::vector<std::string> pieces;
    enum class Then {
        close,  // close the connection
        reset,  // reset the connection (RST) right after the pieces
        hold,   // keep the connection open until the client closes it
        next,   // read the next request on the same connection
    };
    Then then = Then::close;
    // The pieces leave in one TCP segment (over TLS still one record each),
    // as a server's answer does that has something more right behind it.
    bool sentTogether = false;

    // A complete response with Content-Length and "Connection: close".
    static OriginReply text(std::string body, unsigned status = 200, Fields extraHeaders = {});
    // A complete response with Content-Length; the connection then serves
    // the next request.
    static OriginReply keepAlive(std::string body, unsigned status = 200, Fields extraHeaders = {});
};

using OriginHandler = std::function<OriginReply(const OriginRequest&)>;

// An HTTP/1 origin server on 127.0.0.1 with its own thread: each request is
// answered by the handler, whose reply says whether the connection then ends
// or carries the next request. With `tls` it speaks TLS with the
// given certificate chain and key.
class OriginServer {
public:
    struct TLSFiles {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };

    explicit OriginServer(OriginHandler handler, std::optional<TLSFiles> tls = std::nullopt);
    ~OriginServer();
    OriginServer(const OriginServer&) = delete;
    OriginServer& operator=(const OriginServer&) = delete;

    std::uint16_t port() const;
    std::vector<OriginRequest> requests() const;
    std::size_t requestCount() const;
    // Connections accepted so far, and those still open.
    std::size_t acceptedConnections() const;
    std::size_t openConnections() const;

    struct Implementation;

private:
    std::unique_ptr<Implementation> implementation_;
};

// A TCP socket bound to a port of 127.0.0.1 the system picked (not
// listening), and that port; the caller closes it.
std::pair<int, std::uint16_t> boundLoopbackSocket();

// A port of 127.0.0.1 on which nothing listens (bound, then released).
std::uint16_t freePort();

// A port of 127.0.0.1 that refuses connections for as long as this lives: it
// stays bound without listening, so no other program (a test running at the
// same time) can start to listen there.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Polls `condition` until it holds or `limit` has passed (a hang guard, not a
// timing assertion).
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// A blocking client socket to 127.0.0.1 with a generous receive time-out.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes);
    void shutdownSending();
    // Resets the connection (RST) and closes the socket.
    void abort();
    // Reads until `marker` has arrived (returns everything read so far, which
    // may go past the marker) or the peer closed.
    std::string receiveUntil(std::string_view marker);
    // Reads exactly `count` bytes (fewer when the peer closed).
    std::string receiveExactly(std::size_t count);
    // Reads exactly one HTTP/1 response (framed by its length or chunked
    // coding; `toHead`: it answers a HEAD request) and returns its bytes;
    // whatever came after it stays for the next read. Empty when the peer
    // closed or went silent before a complete response.
    std::string receiveResponse(bool toHead = false);
    // Reads until the peer closes; true in `closed` when it did (not a
    // time-out).
    std::string receiveAll(bool* closed = nullptr);
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
    std::string pending_;
};

// Sends `request` on a fresh connection and returns everything received until
// the proxy closed the connection.
std::string roundTrip(std::uint16_t port, std::string_view request);

// A parsed HTTP/1 response as received (head fields in order, body decoded
// from chunked framing when the response was chunked).
struct ReceivedResponse {
    unsigned version = 11;
    unsigned status = 0;
    std::string reason;
    Fields headers;
    std::string rawHead;
    std::string rawBody;  // exactly as received after the head
    std::string body;     // decoded
    bool chunked = false;
};
// Parses a complete response; a malformed one fails the calling test.
ReceivedResponse parseResponse(const std::string& bytes);

// curl with the proxy, the given extra arguments and the URL; no proxy
// settings of the environment apply.
ProcessResult runCurl(std::uint16_t proxyPort, const std::vector<std::string>& arguments,
                      const std::string& url, const ProcessOptions& options = {});

// Records every event of a server (thread-safe).
class EventRecorder {
public:
    ProxyEventHandler handler();
    std::vector<ProxyEvent> events() const;
    // Waits until `predicate` holds for the recorded events.
    bool waitFor(const std::function<bool(const std::vector<ProxyEvent>&)>& predicate,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitForCount(std::size_t count) const;
    std::vector<std::string> failures() const;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<ProxyEvent> events_;
};

// A program started with its standard output on a pipe that the test reads
// line by line while it runs (standard error goes to the test's). Killed and
// reaped at the end if still running.
class RunningProgram {
public:
    RunningProgram(const std::string& program, const std::vector<std::string>& arguments);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The next line without its line feed; nothing on end of output or
    // after `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void sendSignal(int signal);
    // The exit status (128 + signal when a signal ended it); nothing after
    // `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    int pid_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// The WebSocket echo server of tests/support/websocket_peer.py
// (python3-websockets) on a free port of 127.0.0.1, plain or TLS. It greets
// each connection with "welcome <path>", echoes every message, and closes with
// code 4000 when asked by the message "close-me".
class WebSocketEchoServer {
public:
    struct TLSFiles {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };
    explicit WebSocketEchoServer(std::optional<TLSFiles> tls = std::nullopt);
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    std::unique_ptr<RunningProgram> program_;
};

// The script's client through the proxy at `proxyPort` (after a CONNECT to
// `connectTarget` when given; TLS trusting `trusted` for wss:// URLs): the
// JSON object it prints (greeting, text and binary echoes, the close codes of
// a client-side and a server-side close), or null when it failed.
nlohmann::json talkWebSocket(std::uint16_t proxyPort, const std::string& url,
                             const std::optional<std::string>& connectTarget = std::nullopt,
                             const std::optional<std::filesystem::path>& trusted = std::nullopt);

// The origin of tests/support/large_body_peer.py on a free port of
// 127.0.0.1: it reads each request body as it comes and answers
// "<size> <sha256>" (and the request's X-Rule field as X-Seen-Rule); with
// `refuseOver`, a body announced longer (or chunked) is answered 413 at once,
// none of it read.
class LargeBodyOrigin {
public:
    explicit LargeBodyOrigin(std::optional<std::uint64_t> refuseOver = std::nullopt,
                             std::uint64_t downloadSize = 0);
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<RunningProgram> program_;
};

// The script's sender: `size` bytes of generated data POSTed to `url`
// through the proxy at `proxyPort` (with a length, or chunked; after a
// CONNECT to `connectTarget` and TLS trusting `trusted` when given), the
// answer read while it sends. The JSON object it prints (sent, sha256,
// answeredEarly, status, headers, body, seconds), or null when it failed.
nlohmann::json sendLargeBody(std::uint16_t proxyPort, const std::string& url, std::uint64_t size,
                             bool chunked, const std::optional<std::string>& connectTarget = std::nullopt,
                             const std::optional<std::filesystem::path>& trusted = std::nullopt);

// The peak resident memory of this process (VmHWM), in bytes, and the reset
// of that peak to the current use.
std::uint64_t peakResidentBytes();
void resetPeakResident();

// Entries of /proc/self/fd and /proc/self/task.
std::size_t openDescriptorCount();
std::size_t threadCount();

}  // namespace orlinth::test

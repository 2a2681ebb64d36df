#pragma once

#include <chrono>

namespace orlinth {

// Every time limit of the engine, in one place. A server runs with these
// defaults; tests may shorten them (`ProxyServer::setTimeLimits`).
struct TimeLimits {
    // A request head must have arrived completely this long after the
    // connection was accepted (the engine answers 408 when part of it came).
    std::chrono::milliseconds requestHead{std::chrono::seconds(30)};
    // A kept-alive connection waits this long for its next request head.
    std::chrono::milliseconds keepAliveIdle{std::chrono::seconds(60)};
    // The TLS handshake of an intercepted connection.
    std::chrono::milliseconds tlsHandshake{std::chrono::seconds(15)};
    // An upstream that sends nothing for this long is given up (502 before
    // its answer's head, a truncated answer after it).
    std::chrono::milliseconds upstreamSilence{std::chrono::seconds(120)};
    // A body that makes no progress for this long: a request body the client
    // stops sending (408), a request body the upstream stops taking (502),
    // a response body the client stops reading (the connection is closed).
    std::chrono::milliseconds bodyStall{std::chrono::seconds(60)};
    // One attempt to open an upstream TCP connection (name resolution
    // included), and the pause between attempts at a local upstream.
    std::chrono::milliseconds upstreamConnect{std::chrono::seconds(10)};
    std::chrono::milliseconds upstreamConnectRetryDelay{80};
    // An idle upstream connection kept in the pool for reuse. Shorter than
    // the keep-alive time-out of common servers, so the proxy lets go first.
    std::chrono::milliseconds pooledConnectionIdle{std::chrono::seconds(30)};
};

}  // namespace orlinth

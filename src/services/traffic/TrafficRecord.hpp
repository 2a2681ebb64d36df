#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/HTTPHeader.hpp"
#include "core/model/JSON.hpp"
#include "core/model/Result.hpp"

namespace orlinth {

// A captured message body: UTF-8 text, or base64 for bytes that are not
// UTF-8, cut at the capture bound.
struct TrafficBody {
    std::string text;
    bool base64 = false;
    bool truncated = false;

    // The first `limit` bytes of `bytes`.
    static TrafficBody capture(std::string_view bytes, std::size_t limit);

    friend bool operator==(const TrafficBody&, const TrafficBody&) = default;
};

// One exchange as the engine saw it: a request answered by the upstream, a
// mock rule, a CORS preflight or the engine's own error, or a CONNECT tunnel.
// Written as one JSON line of the traffic log.
struct TrafficRecord {
    // What answered the request.
    inline static constexpr std::string_view upstream = "upstream";
    inline static constexpr std::string_view mock = "mock";
    inline static constexpr std::string_view mapLocal = "mapLocal";
    inline static constexpr std::string_view corsPreflight = "corsPreflight";
    inline static constexpr std::string_view engineError = "error";
    inline static constexpr std::string_view tunnel = "tunnel";
    // A request addressed to the proxy itself, answered with its own page.
    inline static constexpr std::string_view proxyPage = "proxyPage";

    std::uint64_t seq = 0;
    // Milliseconds since the Unix epoch (written as UTC text).
    std::int64_t startedAt = 0;
    // Milliseconds from the start: upstream connected, first response byte
    // (upstream answers only), and done.
    std::optional<double> connectMs;
    std::optional<double> firstByteMs;
    double totalMs = 0;

    std::optional<std::string> app;
    std::optional<std::string> appDiagnostics;
    // The executable the client connection belongs to (what an app
    // selection lists), when it was found.
    std::optional<std::string> appExecutable;
    std::string method;
    // The request URL the rules matched (a tunnel: host:port).
    std::string url;
    // Where a forward rule sent the request.
    std::optional<std::string> forwardedURL;
    std::string answer;
    bool intercepted = false;
    // The engine's error text (error answers, failed exchanges).
    std::optional<std::string> error;
    std::optional<int> status;

    // As the client sent them, as sent upstream, as the upstream answered,
    // and as the client received them.
    std::vector<HTTPHeaderField> requestHeaders;
    std::vector<HTTPHeaderField> upstreamRequestHeaders;
    std::vector<HTTPHeaderField> upstreamResponseHeaders;
    std::vector<HTTPHeaderField> responseHeaders;
    std::uint64_t requestBodySize = 0;
    std::uint64_t responseBodySize = 0;
    std::optional<TrafficBody> requestBody;
    std::optional<TrafficBody> responseBody;

    // The diagnostic headers' values, when the answer carried them.
    std::optional<std::string> diagnostic;
    std::optional<std::string> forwarding;
    // Where the request went next after the rules, and why: "DIRECT (none)",
    // "PROXY 10.0.0.1:3128; DIRECT (pac, GNOME)" (never credentials).
    std::optional<std::string> upstreamRoute;
    // The protocols of the exchange on each side: "HTTP/1.1", "HTTP/1.0",
    // "HTTP/2" (the upstream's only when a response came).
    std::optional<std::string> clientProtocol;
    std::optional<std::string> upstreamProtocol;
    // A forward rule sent the request to a TLS target whose certificate was
    // not verified. Written only when set.
    bool insecureUpstream = false;

    // Tunnels: bytes relayed from the client and to it.
    std::optional<std::uint64_t> bytesUp;
    std::optional<std::uint64_t> bytesDown;

    // Records dropped (queue full) just before this one was written.
    std::uint64_t droppedBefore = 0;

    // The traffic log's line: the record as compact JSON (UTF-8 kept,
    // invalid bytes replaced), written without building a JSON value; and
    // that line as a value.
    std::string toJSONLine() const;
    JSON toJSON() const;
    // Fails on a value that is not a record (missing or mistyped members).
    static Result<TrafficRecord, std::string> fromJSON(const JSON& json);

    friend bool operator==(const TrafficRecord&, const TrafficRecord&) = default;
};

// "2026-12-15T07:01:02.345Z" for milliseconds since the epoch, and back.
std::string utcTimestamp(std::int64_t millisecondsSinceEpoch);
std::optional<std::int64_t> parseUTCTimestamp(std::string_view text);
// Milliseconds since the epoch, now.
std::int64_t currentTimeMilliseconds();

std::string base64Encoded(std::string_view bytes);
std::optional<std::string> base64Decoded(std::string_view text);

}  // namespace orlinth

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/model/Result.hpp"
#include "services/traffic/TrafficRecord.hpp"

namespace orlinth {

// Why a recorded request cannot be run again (a user-facing text).
struct ExchangeRequestError {
    std::string description;
};

// A recorded request made runnable again: as a command line for curl, and as
// the bytes to send to the proxy to replay it.

// The request of `record` as one bash command line: the method, the URL, the
// headers as the client sent them (framing and hop-by-hop fields left to
// curl) and the body. With `proxyURL`, a `--proxy` line sends it through that
// proxy. Fails for a record without a replayable request: a tunnel, or a body
// that was not captured whole.
Result<std::string, ExchangeRequestError> curlCommandLine(
    const TrafficRecord& record, const std::optional<std::string>& proxyURL = std::nullopt);

// The fields that mark a replay to the proxy that recorded it: its replay
// token, and the recorded application's name and executable name
// (percent-encoded). The proxy removes them; nothing else sees them.
inline constexpr std::string_view replayTokenField = "X-Orlinth-Replay";
inline constexpr std::string_view replayAppField = "X-Orlinth-Replay-App";
inline constexpr std::string_view replayExecutableField = "X-Orlinth-Replay-Executable";

// The request of `record` as an HTTP/1.1 request to a proxy (absolute form,
// the body with its length, `Connection: close`), so the proxy applies its
// rules to it again. With the running proxy's `replayToken`, the request
// carries the replay fields, so that the proxy attributes it to the recorded
// application (the rules limited to selected applications apply as they did),
// whoever sends it. Fails like `curlCommandLine`.
Result<std::string, ExchangeRequestError> proxyRequestBytes(
    const TrafficRecord& record, const std::optional<std::string>& replayToken = std::nullopt);

// Sends `request` to the proxy listening on 127.0.0.1:`port` and reads its
// answer to the end (the request asks for the connection to close), giving up
// when nothing moves for `limit`. The answer's status code, or why there is none.
Result<int, ExchangeRequestError> sendToLocalProxy(std::uint16_t port, const std::string& request,
                                                   std::chrono::seconds limit);

// The text between single quotes that bash reads back as `text` exactly.
std::string bashQuoted(std::string_view text);

}  // namespace orlinth

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Reading the field output of `lsof -Fpcn`, the resolver's second stage.
namespace orlinth::LsofOutput {

// One process record of the output.
struct ConnectionOwner {
    std::int32_t pid = 0;
    std::string command;

    friend bool operator==(const ConnectionOwner&, const ConnectionOwner&) = default;
};

using Record = std::pair<ConnectionOwner, std::string>;  // owner, connection name

// The six arguments for the established TCP connections at `clientPort`:
// numeric addresses and ports, full command names, fields p, c and n.
std::vector<std::string> arguments(std::uint16_t clientPort);

// One record per "n" line that follows a valid "p" line, with the command of
// the latest "c" line of that process. "n" lines before any valid "p" line,
// and after a malformed one, are ignored.
std::vector<Record> connectionOwners(std::string_view output);

// The trimmed text ends with ":" or "." followed by the port.
bool endpoint(std::string_view text, std::uint16_t port);

// The owner of the connection: first the record whose local end is the
// client port (and whose remote end is the proxy port, when known); failing
// that, the first record of a process other than the proxy whose name
// mentions the client port (and the proxy port, when known).
std::optional<ConnectionOwner> matchingOwner(const std::vector<Record>& records, std::uint16_t clientPort,
                                             std::optional<std::uint16_t> proxyPort);

// The same for several client ports at once ("-iTCP:" and the ports joined
// with ","); for one port exactly `arguments(port)`.
std::vector<std::string> arguments(const std::vector<std::uint16_t>& clientPorts);

// `lsof` found on PATH, else its Debian place /usr/bin/lsof.
std::filesystem::path defaultProgram();

// One run for the connection: the owner found in its output, or none with
// the diagnostics "lsof=runFailed" (could not start), "lsof=exit<status>"
// (a non-zero exit status; 137 when killed after `timeout`) or
// "lsof=miss,records=<count>".
struct Finding {
    std::optional<ConnectionOwner> owner;
    std::string diagnostics;
};
Finding run(const std::filesystem::path& program, std::chrono::milliseconds timeout, std::uint16_t clientPort,
            std::optional<std::uint16_t> proxyPort);

// One run that answers several connections, one finding each, in order. A
// single connection is answered exactly as `run` answers it. With more, each
// is matched against the records that have an end at its client port (what
// a run for that port alone would list); a connection without any has
// "lsof=exit<status>" when the run failed, else "lsof=miss,records=0".
struct Connection {
    std::uint16_t clientPort = 0;
    std::optional<std::uint16_t> proxyPort;
};
std::vector<Finding> run(const std::filesystem::path& program, std::chrono::milliseconds timeout,
                         const std::vector<Connection>& connections);

}  // namespace orlinth::LsofOutput

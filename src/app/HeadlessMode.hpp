#pragma once

#include <cstdint>
#include <optional>

namespace orlinth {

struct HeadlessOptions {
    // Overrides the stored listening port (0: any free port).
    std::optional<std::uint16_t> port;
};

// Runs the proxy without a display until SIGTERM, SIGINT or SIGHUP: starts at
// once with the stored configuration, prints one compact JSON line per proxy
// event on stdout, and applies saved configuration changes to the running
// server. Returns the process exit status.
int runHeadless(const HeadlessOptions& options);

}  // namespace orlinth

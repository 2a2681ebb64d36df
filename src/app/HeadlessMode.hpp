#pragma once

#include <cstdint>
#include <optional>

namespace orlinth {

struct HeadlessOptions {
    // Overrides the stored listening port (0: any free port).
    std::optional<std::uint16_t> port;
    // Points the desktop's proxy settings at the proxy while it runs (after a
    // clean-up of settings an earlier run left behind) and puts them back on
    // the termination signal.
    bool systemProxy = false;
};

// Runs the proxy without a display until SIGTERM, SIGINT or SIGHUP: starts at
// once with the stored configuration, prints one compact JSON line per proxy
// event on stdout, and applies saved configuration changes to the running
// server. With `systemProxy` it also reports
// {"event":"systemProxy","state":"staleRestored"|"applied"|"restored"} lines;
// a restore that fails keeps the proxy running until the next signal.
// Returns the process exit status.
int runHeadless(const HeadlessOptions& options);

}  // namespace orlinth

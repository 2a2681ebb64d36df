#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orlinth {

// What the running proxy leaves for other programs of the user, outside the
// rule configuration: the port the user fixed in the panel, the port it
// listened on last (the next start asks for it again) and, while it runs, its
// process and port (so `orlinthctl` finds it). One small JSON file,
// `$XDG_STATE_HOME/orlinth/proxy-state.json`, replaced atomically.
struct ProxyRuntimeState {
    std::optional<std::uint16_t> fixedPort;
    std::optional<std::uint16_t> lastPort;
    std::optional<std::uint16_t> runningPort;
    std::optional<long> runningProcess;
    // The running proxy's secret that marks replays of its recorded
    // exchanges (the file is in a user-only folder).
    std::optional<std::string> replayToken;

    // Empty when there is no absolute home.
    static std::filesystem::path defaultPath();
    // A missing or unreadable file is an empty state.
    static ProxyRuntimeState load(const std::filesystem::path& path = defaultPath());
    // Writes the state; false with `error` set on failure.
    bool save(std::string& error, const std::filesystem::path& path = defaultPath()) const;

    // This process listens on `port`: remembered as the last port and as the
    // running one.
    static bool recordListening(std::uint16_t port, std::string& error,
                                const std::filesystem::path& path = defaultPath(),
                                const std::string& replayToken = {});
    // This process stopped listening; the last port stays.
    static bool recordStopped(std::string& error, const std::filesystem::path& path = defaultPath());

    // The port of a proxy that is running now (its process is alive), if any.
    std::optional<std::uint16_t> livePort() const;

    // The port a start asks for: the fixed port (taken or not: the start then
    // fails with the reason), else the last port when it is free, else 0 (the
    // system assigns one).
    std::uint16_t portToListenOn() const;
};

// Whether a listening socket could bind 127.0.0.1:`port` now (as the proxy
// binds it, with address reuse).
bool isLoopbackPortFree(std::uint16_t port);

}  // namespace orlinth

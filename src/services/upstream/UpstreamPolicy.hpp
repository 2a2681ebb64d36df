#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/upstream/BypassList.hpp"
#include "services/upstream/UpstreamRoute.hpp"
#include "services/upstream/UpstreamSettings.hpp"

namespace orlinth {

// One desktop's proxy settings as they apply to Orlinth: the values Orlinth
// recorded before pointing the desktop at itself, or the current ones when it
// did not.
struct DesktopProxyReading {
    enum class Mode { none, manual, automatic };

    std::string service;  // "GNOME" or "KDE"
    Mode mode = Mode::none;
    std::optional<UpstreamProxy> httpProxy;
    std::optional<UpstreamProxy> httpsProxy;
    // GNOME's "ignore-hosts", KDE's "NoProxyFor".
    BypassList bypass;
    // The automatic configuration script's address (automatic mode).
    std::string pacURL;
    // Whether mode and proxies come from Orlinth's record of the settings it
    // replaced.
    bool recorded = false;
    // Settings found but not supported (WPAD discovery, a SOCKS-only setup).
    std::vector<std::string> notes;
};

// http_proxy / https_proxy / no_proxy (lower case first, then upper case).
struct EnvironmentProxyReading {
    std::optional<UpstreamProxy> httpProxy;
    std::optional<UpstreamProxy> httpsProxy;
    BypassList bypass;
};

// The setting that decides where requests go, chosen from everything read.
struct UpstreamPolicy {
    enum class Kind { none, explicitSetting, desktopManual, desktopAutomatic, environment };

    Kind kind = Kind::none;
    // "explicit", "GNOME", "KDE", "environment"; empty for none.
    std::string source;
    // For http:// targets, and for https:// targets and tunnels.
    std::optional<UpstreamProxy> httpProxy;
    std::optional<UpstreamProxy> httpsProxy;
    BypassList bypass;
    std::string pacURL;
    // Settings that were passed over (one pointing at Orlinth itself, ...).
    std::vector<std::string> notes;

    // "none", "explicit", "desktop", "pac", "environment".
    std::string_view kindName() const;
    // The proxy or script host as "host:port" for reports (never
    // credentials); empty for none.
    std::string summary() const;

    friend bool operator==(const UpstreamPolicy&, const UpstreamPolicy&) = default;
};

// Everything the choice is made from.
struct UpstreamInputs {
    std::optional<UpstreamSettings> explicitSetting;
    // In the order the desktops are consulted; the first one with a proxy
    // or a script counts.
    std::vector<DesktopProxyReading> desktops;
    // Only for a headless run that leaves the desktop alone (it is then
    // consulted before the desktops).
    std::optional<EnvironmentProxyReading> environment;
    // Orlinth's own listening port: a proxy on the loopback address (any
    // spelling) or "localhost" at this port is Orlinth itself and is ignored.
    std::uint16_t listenPort = 0;
};

// Explicit setting, else environment (when given), else the first desktop
// with a proxy or a script; proxies that are Orlinth itself are left out, and
// a source left with nothing gives way to the next one.
UpstreamPolicy choosePolicy(const UpstreamInputs& inputs);

// What an automatic configuration script answered for one target.
struct PacAnswer {
    // The steps in the order given; an answer with no usable entry is DIRECT.
    std::vector<RouteStep> steps;
    std::vector<std::string> notes;
    // The script could not be loaded or run (the steps are then DIRECT).
    bool failed = false;

    // "PROXY a:1; PROXY b:2; DIRECT" (also "HTTP a:1"; SOCKS, SOCKS4, SOCKS5
    // and HTTPS entries are skipped with a note; a malformed entry too).
    static PacAnswer parse(std::string_view text);
};

// Evaluates the policy's script for a target.
using PacLookup = std::function<PacAnswer(const RouteTarget&)>;

// Where one request goes next: bypass list, then the policy's proxy for the
// target's scheme (or the script's answer), each proxy that is Orlinth itself
// left out. Pure apart from `pac`.
UpstreamRoute decideRoute(const RouteTarget& target, const UpstreamPolicy& policy, std::uint16_t listenPort,
                          const PacLookup& pac = {});

// Whether `proxy` is Orlinth's own listener.
bool isOwnProxy(const UpstreamProxy& proxy, std::uint16_t listenPort);

}  // namespace orlinth

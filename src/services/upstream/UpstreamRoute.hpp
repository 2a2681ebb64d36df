#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlinth {

// One proxy that requests may be sent through: plain HTTP to host:port, with
// "Proxy-Authorization: Basic" when credentials are given. The credentials
// never appear in any text meant for people or logs (`authority`,
// `UpstreamRoute::describe`).
struct UpstreamProxy {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;

    // host ":" port, an IPv6 literal in brackets.
    std::string authority() const;
    // "Basic …" of the credentials; nothing without a user name.
    std::optional<std::string> proxyAuthorization() const;

    friend bool operator==(const UpstreamProxy&, const UpstreamProxy&) = default;
};

// What a route was decided from, for the traffic record and `explain`.
enum class RouteReason {
    // No upstream is configured anywhere: straight to the origin.
    none,
    // The target is on the bypass list of the setting that applies.
    bypass,
    // The upstream the user set with `orlinthctl upstream set`.
    explicitSetting,
    // The desktop's manual proxy (as it was before Orlinth pointed the
    // desktop at itself, or as it is).
    desktop,
    // The result of the desktop's automatic configuration script.
    pac,
    // http_proxy / https_proxy of the environment (headless mode).
    environment,
};

// "none", "bypass", "explicit", "desktop", "pac", "environment".
std::string_view routeReasonName(RouteReason reason);

// One step of a route: a proxy, or (nothing) straight to the origin.
struct RouteStep {
    std::optional<UpstreamProxy> proxy;

    bool isDirect() const { return !proxy; }
    friend bool operator==(const RouteStep&, const RouteStep&) = default;
};

// Where a request goes next after the rules: the steps to try in order (a
// step that cannot be connected to gives way to the next one). Always at
// least one step.
struct UpstreamRoute {
    std::vector<RouteStep> steps{RouteStep{}};
    RouteReason reason = RouteReason::none;
    // Where the setting came from: "GNOME", "KDE", "environment", the
    // script's address (without credentials), or empty.
    std::string source;
    // Anything worth telling about the decision: entries skipped (a SOCKS
    // entry, a proxy pointing at Orlinth itself), a script that failed.
    std::vector<std::string> notes;

    bool isDirect() const { return steps.size() == 1 && steps.front().isDirect(); }
    // The first proxy to try, if any.
    const UpstreamProxy* firstProxy() const;
    // "DIRECT" or "PROXY host:port; PROXY host:port; DIRECT", then the
    // reason and the source: "PROXY 10.0.0.1:3128 (desktop, GNOME)".
    // Never the credentials.
    std::string describe() const;

    friend bool operator==(const UpstreamRoute&, const UpstreamRoute&) = default;
};

// The request's target after the rules.
struct RouteTarget {
    std::string scheme;  // "http" or "https" (a tunnel counts as "https")
    std::string host;    // as in the URL, an IPv6 literal without brackets
    std::uint16_t port = 0;
    std::string url;  // the whole URL; for a tunnel "https://host:port/"
};

}  // namespace orlinth

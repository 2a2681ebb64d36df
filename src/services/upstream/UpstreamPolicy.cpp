/*
 * Decides where requests leave for, in two stages that touch no shared state of their own.
 * choosePolicy reduces the settings read from different sources to one policy, and decideRoute
 * later applies that policy to a single target. Both drop a proxy that is Orlinth's own listener,
 * since forwarding to it would send the request round in a loop, and leave a note in its place.
 * For automatic configuration the policy holds just the script's address; the answer comes through
 * the `pac` callback and is turned into steps by PacAnswer::parse.
 */
#include "services/upstream/UpstreamPolicy.hpp"

#include <charconv>

#include "services/proxy/ProxyOwnPages.hpp"

namespace orlinth {
namespace {

std::string ownProxyNote(std::string_view source, const UpstreamProxy& proxy) {
    // authority() leaves out the credentials, so the note can be shown or logged.
    return std::string(source) + " 的代理 " + proxy.authority() + " 指向 Orlinth 自身，已忽略";
}

// The proxy unless it is Orlinth itself (then a note).
std::optional<UpstreamProxy> unlessOwn(const std::optional<UpstreamProxy>& proxy, std::uint16_t listenPort,
                                       std::string_view source, std::vector<std::string>& notes) {
    if (!proxy) return std::nullopt;
    if (isOwnProxy(*proxy, listenPort)) {
        notes.push_back(ownProxyNote(source, *proxy));
        return std::nullopt;
    }
    return proxy;
}

std::string trimmed(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    // Blank text has to return here: with `start` at npos the substr below would throw.
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(start, end - start + 1));
}

std::string uppercased(std::string text) {
    // Plain ASCII arithmetic instead of toupper, so keywords compare the same under any locale.
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// "host:port" (an IPv6 literal in brackets) as a proxy.
std::optional<UpstreamProxy> proxyAt(std::string_view text) {
    UpstreamProxy proxy;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // For "[::1]:3128" the bracket closes at 4, the colon is at 5 and the port starts at 6.
        // "[::1]" alone has no character at 5 and is refused before it is read.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        proxy.host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        // The first and last colon must be the same one. A bare "::1:3128" is refused, as nothing
        // tells where the address ends and the port begins.
        if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
        proxy.host = std::string(text.substr(0, colon));
        portText = text.substr(colon + 1);
    }
    unsigned port = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The port is read into an unsigned so that 70000 is still seen as too large; narrowed first,
    // it would pass as 4464. The `end` check refuses trailing text such as "80x", and an empty
    // port is an error of from_chars itself.
    if (proxy.host.empty() || error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535)
        return std::nullopt;
    proxy.port = static_cast<std::uint16_t>(port);
    return proxy;
}

}  // namespace

bool isOwnProxy(const UpstreamProxy& proxy, std::uint16_t listenPort) {
    // Port 0 means no listener to compare with, so no proxy counts as Orlinth's own.
    return listenPort != 0 && ProxyOwnPages::isOwnAddress(Destination{proxy.host, proxy.port}, listenPort);
}

std::string_view UpstreamPolicy::kindName() const {
    switch (kind) {
        case Kind::none:
            return "none";
        case Kind::explicitSetting:
            return "explicit";
        case Kind::desktopManual:
            return "desktop";
        case Kind::desktopAutomatic:
            return "pac";
        case Kind::environment:
            return "environment";
    }
    // Reached just for a value outside the enumeration; without a default case the compiler can
    // warn when a new kind is not handled above.
    return "none";
}

std::string UpstreamPolicy::summary() const {
    if (kind == Kind::none) return {};
    if (kind == Kind::desktopAutomatic) {
        // The script's host and port only: the address may carry a token.
        std::string_view url(pacURL);
        auto scheme = url.find("://");
        if (scheme == std::string_view::npos) return {};
        std::string_view schemeName = url.substr(0, scheme);
        url.remove_prefix(scheme + 3);
        auto authority = url.substr(0, url.find_first_of("/?#"));
        // The last '@' ends the user information, so a password with a raw '@' in it is removed
        // whole.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (schemeName == "file") return "file";
        // The colons inside an IPv6 literal are not a port separator: "[::1]" has no port,
        // "[::1]:8080" has one.
        bool hasPort = authority.starts_with('[') ? authority.find("]:") != std::string_view::npos
                                                  : authority.find(':') != std::string_view::npos;
        if (hasPort) return std::string(authority);
        return std::string(authority) + (schemeName == "https" ? ":443" : ":80");
    }
    std::string text;
    if (httpProxy) text = httpProxy->authority();
    // One proxy used for both schemes is named once; two different ones are joined as "a:1, b:2".
    if (httpsProxy && !(httpProxy && httpsProxy->authority() == httpProxy->authority())) {
        if (!text.empty()) text += ", ";
        text += httpsProxy->authority();
    }
    return text;
}

UpstreamPolicy choosePolicy(const UpstreamInputs& inputs) {
    UpstreamPolicy policy;
    // Shared by all the sources tried below, so the policy finally chosen also tells why earlier
    // ones were passed over.
    std::vector<std::string> notes;
    if (inputs.explicitSetting) {
        auto proxy = unlessOwn(inputs.explicitSetting->proxy, inputs.listenPort, "upstream set", notes);
        if (proxy) {
            policy.kind = UpstreamPolicy::Kind::explicitSetting;
            policy.source = "explicit";
            // The explicit setting has a single proxy, which serves both schemes.
            policy.httpProxy = policy.httpsProxy = proxy;
            policy.bypass = inputs.explicitSetting->effectiveBypass();
            policy.notes = std::move(notes);
            return policy;
        }
    }
    if (inputs.environment) {
        auto http = unlessOwn(inputs.environment->httpProxy, inputs.listenPort, "http_proxy", notes);
        auto https = unlessOwn(inputs.environment->httpsProxy, inputs.listenPort, "https_proxy", notes);
        // One usable proxy is enough for the source to win. The other scheme then stays without a
        // proxy and goes direct in decideRoute; it is not filled in from a later source.
        if (http || https) {
            policy.kind = UpstreamPolicy::Kind::environment;
            policy.source = "environment";
            policy.httpProxy = http;
            policy.httpsProxy = https;
            policy.bypass = inputs.environment->bypass;
            policy.notes = std::move(notes);
            return policy;
        }
    }
    for (const auto& desktop : inputs.desktops) {
        for (const auto& note : desktop.notes) notes.push_back(desktop.service + "：" + note);
        // Automatic mode without an address is no match here, and the mode check below then moves
        // on to the next desktop.
        if (desktop.mode == DesktopProxyReading::Mode::automatic && !desktop.pacURL.empty()) {
            policy.kind = UpstreamPolicy::Kind::desktopAutomatic;
            policy.source = desktop.service;
            policy.pacURL = desktop.pacURL;
            policy.bypass = desktop.bypass;
            policy.notes = std::move(notes);
            return policy;
        }
        if (desktop.mode != DesktopProxyReading::Mode::manual) continue;
        auto http = unlessOwn(desktop.httpProxy, inputs.listenPort, desktop.service, notes);
        auto https = unlessOwn(desktop.httpsProxy, inputs.listenPort, desktop.service, notes);
        if (http || https) {
            policy.kind = UpstreamPolicy::Kind::desktopManual;
            policy.source = desktop.service;
            policy.httpProxy = http;
            policy.httpsProxy = https;
            policy.bypass = desktop.bypass;
            policy.notes = std::move(notes);
            return policy;
        }
    }
    // No source was usable: the kind stays none, but the notes are still handed over.
    policy.notes = std::move(notes);
    return policy;
}

// Reads the entries from left to right, consuming `text` up to each semicolon. "PROXY a:1; SOCKS
// b:2; DIRECT" gives the steps a:1 and direct, with a note for the SOCKS entry.
PacAnswer PacAnswer::parse(std::string_view text) {
    PacAnswer answer;
    while (!text.empty()) {
        auto end = text.find(';');
        std::string entry = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Empty entries, as after a trailing semicolon, are skipped without a note.
        if (entry.empty()) continue;
        auto space = entry.find_first_of(" \t");
        std::string keyword = uppercased(entry.substr(0, space));
        std::string argument = space == std::string::npos ? std::string() : trimmed(entry.substr(space));
        if (keyword == "DIRECT" && argument.empty()) {
            answer.steps.push_back(RouteStep{});
        } else if (keyword == "PROXY" || keyword == "HTTP") {
            if (auto proxy = proxyAt(argument)) {
                answer.steps.push_back(RouteStep{std::move(proxy)});
            } else {
                answer.notes.push_back("自动配置脚本的条目无效，已跳过：" + entry);
            }
        } else {
            answer.notes.push_back("自动配置脚本的条目不受支持，已跳过：" + entry);
        }
    }
    // Keeps `steps` from being empty, also for an empty answer or one where no entry was usable.
    if (answer.steps.empty()) answer.steps.push_back(RouteStep{});
    return answer;
}

UpstreamRoute decideRoute(const RouteTarget& target, const UpstreamPolicy& policy, std::uint16_t listenPort,
                          const PacLookup& pac) {
    UpstreamRoute route;
    route.notes = policy.notes;
    // A fresh route already holds one direct step with the reason none, so nothing more needs
    // setting.
    if (policy.kind == UpstreamPolicy::Kind::none) return route;
    route.source = policy.source;
    // Checked ahead of the script, so a bypassed target never causes the script to run.
    if (policy.bypass.matches(target.host, target.port)) {
        route.reason = RouteReason::bypass;
        return route;
    }
    if (policy.kind == UpstreamPolicy::Kind::desktopAutomatic) {
        route.reason = RouteReason::pac;
        // An empty callback is treated like a failed script: one direct step and a note.
        PacAnswer answer = pac ? pac(target) : PacAnswer{{RouteStep{}}, {"自动配置脚本不可用"}, true};
        route.notes.insert(route.notes.end(), answer.notes.begin(), answer.notes.end());
        // Removes the default direct step, which would otherwise be tried before the script's
        // proxies.
        route.steps.clear();
        for (auto& step : answer.steps) {
            if (step.proxy && isOwnProxy(*step.proxy, listenPort)) {
                route.notes.push_back(ownProxyNote("自动配置脚本", *step.proxy));
                continue;
            }
            // A direct step right after another adds nothing and would make the route's
            // isDirect(), which wants exactly one step, return false. With Orlinth's own proxy
            // first, "PROXY own; DIRECT; DIRECT" ends as a single direct step.
            if (!step.proxy && !route.steps.empty() && route.steps.back().isDirect()) continue;
            route.steps.push_back(std::move(step));
        }
        // Needed when the script named nothing but Orlinth itself, because a route must have at
        // least one step.
        if (route.steps.empty()) route.steps.push_back(RouteStep{});
        return route;
    }
    // Anything other than "http" takes the https proxy, which covers tunnels.
    const auto& proxy = target.scheme == "http" ? policy.httpProxy : policy.httpsProxy;
    if (!proxy) {
        // The setting has a proxy for the other scheme only.
        route.reason = RouteReason::none;
        return route;
    }
    route.steps = {RouteStep{proxy}};
    route.reason = policy.kind == UpstreamPolicy::Kind::explicitSetting ? RouteReason::explicitSetting
                   : policy.kind == UpstreamPolicy::Kind::environment   ? RouteReason::environment
                                                                        : RouteReason::desktop;
    return route;
}

}  // namespace orlinth

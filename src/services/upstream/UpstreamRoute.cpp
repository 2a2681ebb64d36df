/*
 * Turns proxies and routes into text: the authority of a proxy, its Basic credentials for the
 * request header, and a one-line description of a route. Only proxyAuthorization includes the user
 * name and password; describe builds on authority, which leaves them out.
 */
#include "services/upstream/UpstreamRoute.hpp"

namespace orlinth {
namespace {

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string result;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char matter: a byte above 127 in a signed char would be
        // sign-extended and spoil the other bits of `value`.
        unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                         static_cast<unsigned char>(bytes[i + 2]);
        result += alphabet[(value >> 18) & 63];
        result += alphabet[(value >> 12) & 63];
        result += alphabet[(value >> 6) & 63];
        result += alphabet[value & 63];
    }
    // One or two bytes are left over. "a" is 0x61, so `value` is 0x610000, the indexes are 24 and
    // 16, and the result is "YQ=="; two bytes give three letters and one '='.
    if (i < bytes.size()) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        result += alphabet[(value >> 18) & 63];
        result += alphabet[(value >> 12) & 63];
        result += i + 1 < bytes.size() ? alphabet[(value >> 6) & 63] : '=';
        result += '=';
    }
    return result;
}

}  // namespace

std::string UpstreamProxy::authority() const {
    bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<std::string> UpstreamProxy::proxyAuthorization() const {
    if (!username) return std::nullopt;
    // A missing password is encoded as an empty one; the colon stays.
    return "Basic " + base64(*username + ":" + password.value_or(""));
}

std::string_view routeReasonName(RouteReason reason) {
    switch (reason) {
        case RouteReason::none:
            return "none";
        case RouteReason::bypass:
            return "bypass";
        case RouteReason::explicitSetting:
            return "explicit";
        case RouteReason::desktop:
            return "desktop";
        case RouteReason::pac:
            return "pac";
        case RouteReason::environment:
            return "environment";
    }
    return "none";
}

const UpstreamProxy* UpstreamRoute::firstProxy() const {
    // The pointer refers into `steps`, so it is valid only while this route lives and its steps
    // are unchanged.
    for (const auto& step : steps)
        if (step.proxy) return &*step.proxy;
    return nullptr;
}

std::string UpstreamRoute::describe() const {
    std::string text;
    for (const auto& step : steps) {
        if (!text.empty()) text += "; ";
        text += step.proxy ? "PROXY " + step.proxy->authority() : std::string("DIRECT");
    }
    text += " (";
    text += routeReasonName(reason);
    // A source equal to the reason is not repeated: "(environment)", but "(desktop, GNOME)".
    if (!source.empty() && source != routeReasonName(reason)) text += ", " + source;
    text += ")";
    return text;
}

}  // namespace orlinth

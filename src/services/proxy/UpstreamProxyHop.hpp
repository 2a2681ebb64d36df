#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "services/proxy/Coroutines.hpp"
#include "services/proxy/TimeLimits.hpp"
#include "services/upstream/UpstreamRoute.hpp"

namespace orlinth::UpstreamProxyHop {

// What a proxy answered to "CONNECT host:port": nothing (the tunnel is open)
// or the text that explains the failure, naming the proxy.
struct TunnelOutcome {
    std::optional<std::string> failure;
    bool ok() const { return !failure; }
};

// Asks `proxy` over the connected `socket` for a tunnel to host:port (with
// its credentials when it has them) and reads its answer head; whatever the
// proxy sends after a 200 head stays unread. The answer must come within
// `limits.upstreamSilence`.
Awaitable<TunnelOutcome> openTunnel(boost::asio::ip::tcp::socket& socket, const UpstreamProxy& proxy,
                                    const std::string& host, std::uint16_t port, const TimeLimits& limits);

// The CONNECT request sent to the proxy.
std::string connectRequest(const UpstreamProxy& proxy, const std::string& host, std::uint16_t port);

// "无法连接上游代理 a:3128：" + the error's text.
std::string unreachableMessage(const UpstreamProxy& proxy, std::string_view errorText);
// The text for a proxy's answer other than 2xx to CONNECT, or to a request
// sent through it: 407 (401 to CONNECT) says that the proxy asks for
// (other) credentials.
std::string refusedMessage(const UpstreamProxy& proxy, unsigned status, std::string_view reason,
                           bool sentCredentials);

// "host:port" of a CONNECT target, an IPv6 literal in brackets.
std::string authority(const std::string& host, std::uint16_t port);

}  // namespace orlinth::UpstreamProxyHop

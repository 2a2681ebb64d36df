#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/proxy/Destination.hpp"
#include "services/proxy/HTTPMessage.hpp"

// Requests addressed to the proxy itself (a user who opens the proxy's
// address in a browser, or a rule that points at it) are answered here and
// never forwarded: forwarding them would connect to the proxy again, without
// end.
namespace orlinth::ProxyOwnPages {

// Where the root certificate is served.
inline constexpr std::string_view rootCertificatePath = "/orlinthRootCA.pem";

// Whether `destination` is the proxy's own listener: "localhost", the
// loopback or unspecified address in any spelling the resolver accepts
// ("127.0.0.1", "127.1", "0x7f000001", "::1", "::ffff:127.0.0.1", ...), or
// `listenAddress` (the address the connection came in on), at `listenPort`.
bool isOwnAddress(const Destination& destination, std::uint16_t listenPort,
                  const std::optional<std::string>& listenAddress = std::nullopt);

// The answer to a request for `target` (path and query) on the proxy
// itself: a status page at "/", the root certificate (`rootCertificatePEM`,
// when there is one) at `rootCertificatePath`, 404 elsewhere, 405 for
// methods other than GET and HEAD. Every answer closes the connection.
std::string answer(const RequestHead& head, std::string_view target, std::uint16_t listenPort,
                   bool interceptHTTPS, const std::optional<std::string>& rootCertificatePEM);

}  // namespace orlinth::ProxyOwnPages

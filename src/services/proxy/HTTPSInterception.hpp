#pragma once

#include <optional>
#include <string>
#include <vector>

#include "services/proxy/ConnectSwitch.hpp"
#include "services/proxy/Coroutines.hpp"

// The engine's seam to HTTPS interception (src/services/tls): the rest of the
// engine calls nothing else of it. Both use the process-wide certificate
// authority.
namespace orlinth::HTTPSInterception {

// Makes sure the local root certificate authority exists and starts making
// leaf keys ahead. Called by `start` when interception is on; the error's
// description when it fails.
std::optional<std::string> ensureRootCA();

// What the certificate authority did on its own since last asked (a root
// replaced), for the engine to report as `failure` events.
std::vector<std::string> takeCertificateNotices();

// The root certificate (PEM) as it stands on disk; nothing when there is
// none yet (it is not made here).
std::optional<std::string> rootCertificatePEM();

// Turns an accepted CONNECT to port 443 into a decrypted HTTPS connection
// whose requests take the shared request path
// (`ExchangePipeline::serveHTTP1` over a TLS stream on
// `connectSwitch.channel->socket()`).
Awaitable<void> upgradeToMITM(ConnectSwitch& connectSwitch);

}  // namespace orlinth::HTTPSInterception

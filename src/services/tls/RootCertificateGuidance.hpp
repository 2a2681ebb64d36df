#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orlinth {

// What a user reads after installing the local root: how tools that read no
// NSS database (curl, Node.js, Python, OpenSSL programs) trust it, one shell
// line each, and, while the proxy runs, the proxy's own page that serves the
// root for other devices and programs. The same lines as
// `orlinthctl cert path --human`.
std::string rootCertificateToolLines(const std::filesystem::path& rootCertificatePEM);
std::string rootCertificateGuidance(const std::filesystem::path& rootCertificatePEM,
                                    std::optional<std::uint16_t> runningPort);

}  // namespace orlinth

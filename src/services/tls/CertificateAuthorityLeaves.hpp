#pragma once

// Leaves as the issuance and the leaf store share them. Internal to
// src/services/tls.

#include <chrono>
#include <optional>
#include <string>

#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/CertificateAuthoritySupport.hpp"

namespace orlinth {

// A leaf is reused (from its files or from memory) only while it stays valid
// at least this long.
inline constexpr auto kLeafMinimumValidity = std::chrono::hours(24 * 7);

// One leaf in hand: its certificate, its key and when it ends.
struct CertificateAuthority::Leaf {
    certificate_support::X509Pointer certificate;
    certificate_support::PKeyPointer key;
    std::chrono::system_clock::time_point notAfter;
};

}  // namespace orlinth

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/model/JSON.hpp"
#include "services/tls/CertificateAuthority.hpp"

namespace orlinth {

// The root certificate as it is on disk.
struct RootCertificateDetails {
    std::filesystem::path path;     // the PEM file, whether it exists or not
    bool exists = false;            // the file holds a readable certificate
    std::string subject;            // RFC 2253, most significant part last
    std::string sha256Fingerprint;  // "AB:01:…", of the DER encoding
    std::string notBefore;          // "2026-12-15T06:55:52Z"
    std::string notAfter;
    std::string der;  // the DER encoding, for comparisons

    // The certificate of a PEM file; nothing when the file is missing or
    // holds no readable certificate.
    static std::optional<RootCertificateDetails> read(const std::filesystem::path& path);
};

// Whether one trust store trusts the current root.
struct TrustStoreStatus {
    enum class Kind { chromium, firefox, system };
    Kind kind;
    // Chromium and Firefox: the NSS database folder; system: the anchor file.
    std::filesystem::path location;
    bool present = false;  // the database or anchor file exists
    bool trusted = false;  // it trusts this root (not an earlier one of the same name)

    static const char* kindName(Kind kind);  // "chromium", "firefox", "system"
};

// The root and every trust store's view of it: the answer of
// `orlinthctl cert status`. Asking changes nothing: no root, database or
// folder is created.
struct RootCertificateStatus {
    RootCertificateDetails root;
    // Whether the root's two files are a usable pair (the certificate alone
    // says nothing about a missing or foreign key).
    CertificateAuthority::RootCondition condition = CertificateAuthority::RootCondition::missing;
    // Chromium's database first, then each Firefox profile, then the system.
    std::vector<TrustStoreStatus> trustStores;

    // Chromium's database trusts the current root and the root can sign
    // (the authority's own `isRootCATrustedForSSL`).
    bool trustedByChromium() const;
    // The root has to be installed (again) before interception works: it is
    // missing, damaged, expired or expiring, or Chromium does not trust it.
    bool needsInstall() const;

    // The system bundle that update-ca-certificates builds.
    static constexpr const char* defaultSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

    // The NSS databases are asked with certutil (-L for the certificate of
    // the root's nickname, -V -u L for its validity as a CA for TLS servers);
    // the system store trusts the root when the anchor file holds it and the
    // system bundle (when there is one) contains it.
    static RootCertificateStatus query(const CertificateAuthority& authority,
                                       const std::filesystem::path& systemBundle = defaultSystemBundle);

    // {"root": {...}, "trusted": bool, "needsInstall": bool, "trustStores":
    // [{"store", "path", "present", "trusted"}, ...]}; root members "exists",
    // "path", "state" (ok|expiring|missing|damaged|expired), "problem" (what
    // is wrong and what to do, unless "ok"), and for an existing root
    // "subject", "sha256", "notBefore", "notAfter".
    JSON toJSON() const;
};

}  // namespace orlinth

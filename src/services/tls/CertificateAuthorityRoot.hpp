#pragma once

// The root as the parts of the certificate authority share it. Internal to
// src/services/tls.

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "services/tls/CertificateAuthority.hpp"

namespace orlinth {

// The root as last found sound: which files it was read from, when it ends,
// its certificate (to check leaves against) and its key (to sign them).
struct CertificateAuthority::RootState {
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };
    FileIdentity certificateFile;
    FileIdentity keyFile;
    std::chrono::system_clock::time_point notAfter;
    std::shared_ptr<X509> certificate;
    // The root's private key, read once for each root and held for signing.
    std::shared_ptr<EVP_PKEY> key;
    // SHA-256 of the certificate's DER encoding: TLS sessions of a leaf
    // are bound to it, so that none outlives a change of root.
    std::string fingerprint;

    static std::optional<FileIdentity> identify(const std::filesystem::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return FileIdentity{
            info.st_dev, info.st_ino, info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
};

}  // namespace orlinth

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/CertificateAuthorityLeaves.hpp"
#include "services/tls/CertificateAuthoritySupport.hpp"

// The leaf store: the leaf files of each certificate host in the "Generated"
// folder (loaded when they may still serve, pruned to the most recently used
// hosts), and the cache of ready TLS contexts in memory.

namespace orlinth {
namespace fs = std::filesystem;
using namespace certificate_support;

namespace {

struct LeafSuffixes {
    const char* key;
    const char* request;
    const char* certificate;
    const char* extension;
};
// The RSA leaf's names end in "-key.pem", "-csr.pem", "-cert.pem" and "-ext"
// where the ECDSA leaf's have a dot, so no host's ECDSA file can be named
// like another host's RSA file.
constexpr LeafSuffixes kECDSASuffixes{".key.pem", ".csr.pem", ".cert.pem", ".ext"};
constexpr LeafSuffixes kRSASuffixes{".rsa-key.pem", ".rsa-csr.pem", ".rsa-cert.pem", ".rsa-ext"};

}  // namespace

CertificateAuthority::LeafFiles CertificateAuthority::leafFiles(const fs::path& directory,
                                                                const std::string& safeFileName,
                                                                LeafKeyType type) {
    const auto& suffixes = type == LeafKeyType::ecdsa ? kECDSASuffixes : kRSASuffixes;
    auto base = (directory / safeFileName).string();
    return LeafFiles{base + suffixes.key, base + suffixes.request, base + suffixes.certificate,
                     base + suffixes.extension};
}

bool CertificateAuthority::leafStillServes(X509* leaf, X509* root, LeafKeyType type,
                                           std::chrono::system_clock::time_point& notAfter) {
    EVP_PKEY* rootKey = X509_get0_pubkey(root);
    EVP_PKEY* leafKey = X509_get0_pubkey(leaf);
    auto now = std::chrono::system_clock::now();
    bool serves =
        rootKey && leafKey &&
        EVP_PKEY_get_base_id(leafKey) == (type == LeafKeyType::ecdsa ? EVP_PKEY_EC : EVP_PKEY_RSA) &&
        X509_check_issued(root, leaf) == X509_V_OK && X509_verify(leaf, rootKey) == 1 &&
        !isAfter(X509_get0_notBefore(leaf), now) &&
        isAfter(X509_get0_notAfter(leaf), now + kLeafMinimumValidity);
    ERR_clear_error();
    if (serves) notAfter = timePoint(X509_get0_notAfter(leaf));
    return serves;
}

std::optional<CertificateAuthority::Leaf> CertificateAuthority::loadStoredLeaf(
    const LeafFiles& files, const std::string& extensionText, LeafKeyType type, X509* root) {
    if (!fileExists(files.key) || readWholeFile(files.extension) != extensionText) return std::nullopt;
    auto certificateText = readWholeFile(files.certificate);
    if (!certificateText) return std::nullopt;
    Leaf leaf;
    leaf.certificate = readCertificate(*certificateText);
    if (!leaf.certificate || !leafStillServes(leaf.certificate.get(), root, type, leaf.notAfter))
        return std::nullopt;
    auto keyText = readFileNoFollow(files.key);
    leaf.key = keyText ? readPrivateKey(*keyText) : nullptr;
    bool matches = leaf.key && X509_check_private_key(leaf.certificate.get(), leaf.key.get()) == 1;
    ERR_clear_error();
    if (!matches) return std::nullopt;
    touch(files.certificate);
    return leaf;
}

// Keeps the files of at most `maxGeneratedCertificateHosts` hosts: those held
// in memory, being issued, or used most recently (a leaf's certificate file
// is touched whenever it is loaded).
void CertificateAuthority::pruneGeneratedFolder(const std::string& keep) {
    struct Host {
        fs::file_time_type used = fs::file_time_type::min();
        std::vector<fs::path> files;
    };
    std::map<std::string, Host> hosts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(certificatesDirectory(), error)) {
        auto fileName = entry.path().filename().string();
        for (const auto* suffixes : {&kECDSASuffixes, &kRSASuffixes}) {
            for (const char* suffix :
                 {suffixes->key, suffixes->request, suffixes->certificate, suffixes->extension}) {
                if (!fileName.ends_with(suffix)) continue;
                auto& host = hosts[fileName.substr(0, fileName.size() - std::strlen(suffix))];
                host.files.push_back(entry.path());
                std::error_code timeError;
                auto modified = entry.last_write_time(timeError);
                // Used when either leaf was last loaded or issued.
                if (!timeError && suffix == suffixes->certificate) host.used = std::max(host.used, modified);
            }
        }
    }
    if (hosts.size() <= settings_.maxGeneratedCertificateHosts) return;

    // Oldest use first; hosts held in memory count as used now. The host just
    // issued and hosts being issued are never removed.
    std::set<std::string> inMemory;
    std::set<std::string> inFlight{keep};
    {
        std::lock_guard guard(lock_);
        for (const auto& [name, entry] : contextCache_) inMemory.insert(safeFileName(name));
        for (const auto& [name, issuance] : issuing_) inFlight.insert(safeFileName(name));
    }
    std::vector<std::tuple<bool, fs::file_time_type, std::string>> candidates;
    for (const auto& [name, host] : hosts)
        if (!inFlight.count(name)) candidates.emplace_back(inMemory.count(name) > 0, host.used, name);
    std::sort(candidates.begin(), candidates.end());
    auto excess = hosts.size() - settings_.maxGeneratedCertificateHosts;
    for (std::size_t i = 0; i < candidates.size() && i < excess; ++i) {
        for (const auto& file : hosts[std::get<2>(candidates[i])].files) {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    }
}

void CertificateAuthority::markContextCacheUsed(const std::string& name) {
    contextCacheOrder_.erase(std::remove(contextCacheOrder_.begin(), contextCacheOrder_.end(), name),
                             contextCacheOrder_.end());
    contextCacheOrder_.push_back(name);
}

void CertificateAuthority::pruneContextCacheIfNeeded() {
    while (contextCache_.size() > maxContextCacheEntries && !contextCacheOrder_.empty()) {
        auto oldest = contextCacheOrder_.front();
        contextCacheOrder_.erase(contextCacheOrder_.begin());
        contextCache_.erase(oldest);
    }
}

void CertificateAuthority::clearCache() {
    std::map<std::string, CacheEntry> released;
    {
        std::lock_guard guard(lock_);
        released.swap(contextCache_);
        contextCacheOrder_.clear();
        failures_.clear();
        ++generation_;
    }
    // The contexts are freed here, outside the lock.
}

std::vector<std::string> CertificateAuthority::cachedCertificateHosts() const {
    std::lock_guard guard(lock_);
    return contextCacheOrder_;
}

Status CertificateAuthority::removeGeneratedFiles() {
    clearCache();
    std::error_code error;
    if (fileExists(certificatesDirectory())) {
        fs::remove_all(certificatesDirectory(), error);
        if (error) return systemError(error, certificatesDirectory());
    }
    return createPrivateDirectories(certificatesDirectory());
}

Status CertificateAuthority::clearGeneratedCertificates() {
    if (auto status = requireLocations(); !status) return status;
    return removeGeneratedFiles();
}

void CertificateAuthority::forgetLoadedCertificates() {
    // Leaves issued meanwhile are handed to their callers but not kept.
    clearCache();
}

}  // namespace orlinth

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/CertificateAuthorityLeaves.hpp"
#include "services/tls/CertificateAuthorityRoot.hpp"
#include "services/tls/CertificateAuthoritySupport.hpp"
#include "services/tls/LeafServerContext.hpp"

// Leaf issuance: keys (RSA ones made ahead in the background), certificate
// requests and signing with the root's key, all in process; the issuance
// table that lets concurrent requests for one host share one issuance, and
// the failures remembered for a while.

namespace orlinth {
namespace fs = std::filesystem;
using namespace certificate_support;

namespace {

struct RequestDeleter {
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
using RequestPointer = std::unique_ptr<X509_REQ, RequestDeleter>;

// A certificate request for `commonName`, signed with `key` (SHA-256).
RequestPointer certificateRequest(EVP_PKEY* key, const std::string& commonName) {
    RequestPointer request(X509_REQ_new());
    if (!request || X509_REQ_set_version(request.get(), 0) != 1) return nullptr;
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                   0) != 1 ||
        X509_REQ_set_pubkey(request.get(), key) != 1 ||
        X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    return request;
}

std::string requestPEM(X509_REQ* request) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return {};
    std::string text;
    if (PEM_write_bio_X509_REQ(bio, request) == 1) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        if (length > 0) text.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(bio);
    return text;
}

// Adds one extension line ("name=value", as in an extension file) to `certificate`.
bool addExtension(X509* certificate, X509V3_CTX* context, const std::string& line) {
    auto equals = line.find('=');
    if (equals == std::string::npos) return false;
    auto name = line.substr(0, equals), value = line.substr(equals + 1);
    X509_EXTENSION* extension = X509V3_EXT_nconf(nullptr, context, name.c_str(), value.c_str());
    if (!extension) return false;
    bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Signs the leaf of `request` with the root, as `openssl x509 -req -sha256
// -days 398 -CA <root> -CAkey <key> -extfile <extension file>` does: version
// 3, a random 159-bit serial number (what openssl draws for a root without a
// serial file), issuer = the root's subject, subject and public key of the
// request, valid from now for 398 days, the lines of `extensionText` in their
// order, then the subject key identifier (hash) and the authority key
// identifier (keyid, issuer) that openssl adds by default, signed with
// SHA-256. Yields the certificate, or null and OpenSSL's error text in `error`.
X509Pointer signLeaf(X509_REQ* request, X509* root, EVP_PKEY* rootKey, const std::string& extensionText,
                     std::string& error) {
    X509Pointer leaf(X509_new());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    EVP_PKEY* publicKey = X509_REQ_get0_pubkey(request);
    bool ok = leaf && serial && publicKey && X509_set_version(leaf.get(), X509_VERSION_3) == 1 &&
              BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(leaf.get())) != nullptr &&
              X509_set_issuer_name(leaf.get(), X509_get_subject_name(root)) == 1 &&
              X509_set_subject_name(leaf.get(), X509_REQ_get_subject_name(request)) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(leaf.get()), 0) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(leaf.get()), 398, 0, nullptr) != nullptr &&
              X509_set_pubkey(leaf.get(), publicKey) == 1;
    if (ok) {
        X509V3_CTX context;
        X509V3_set_ctx(&context, root, leaf.get(), nullptr, nullptr, X509V3_CTX_REPLACE);
        std::size_t start = 0;
        while (ok && start < extensionText.size()) {
            auto end = extensionText.find('\n', start);
            if (end == std::string::npos) end = extensionText.size();
            if (end > start)
                ok = addExtension(leaf.get(), &context, extensionText.substr(start, end - start));
            start = end + 1;
        }
        for (auto [nid, line] :
             {std::pair{NID_subject_key_identifier, "subjectKeyIdentifier=hash"},
              std::pair{NID_authority_key_identifier, "authorityKeyIdentifier=keyid, issuer"}})
            if (ok && X509_get_ext_by_NID(leaf.get(), nid, -1) < 0)
                ok = addExtension(leaf.get(), &context, line);
    }
    ok = ok && X509_sign(leaf.get(), rootKey, EVP_sha256()) > 0;
    error = ok ? std::string() : openSSLErrors();
    ERR_clear_error();
    if (!ok) leaf.reset();
    return leaf;
}

EVP_PKEY* generateLeafKey(CertificateAuthority::LeafKeyType type) {
    EVP_PKEY* key =
        type == CertificateAuthority::LeafKeyType::ecdsa ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    ERR_clear_error();
    return key;
}

// What a leaf context's TLS sessions are bound to: the root and the host.
std::string sessionContext(const std::string& rootFingerprint, const std::string& certificateHost) {
    std::string input = rootFingerprint + '\0' + certificateHost;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return certificateHost.substr(0, SSL_MAX_SID_CTX_LENGTH);
    }
    return std::string(reinterpret_cast<const char*>(digest),
                       std::min<unsigned>(length, SSL_MAX_SID_CTX_LENGTH));
}

}  // namespace

void CertificateAuthority::KeyDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

// ----- leaf keys ------------------------------------------------------------

void CertificateAuthority::primeLeafKeys() {
    std::lock_guard guard(lock_);
    if (stopping_ || refilling_ || leafKeys_.size() >= settings_.leafKeysAhead) return;
    refilling_ = true;
    boost::asio::post(workers_, [this] { refillLeafKeys(); });
}

void CertificateAuthority::refillLeafKeys() {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (stopping_ || leafKeys_.size() >= settings_.leafKeysAhead) {
                refilling_ = false;
                return;
            }
        }
        LeafKey key(generateLeafKey(LeafKeyType::rsa));
        std::lock_guard guard(lock_);
        if (!key) {
            refilling_ = false;
            return;
        }
        leafKeys_.push_back(std::move(key));
    }
}

// An ECDSA key made now (it takes a fraction of a millisecond); an RSA key
// made ahead when one is ready (the pool is refilled in the background), else
// one made now. Each key serves one leaf only.
CertificateAuthority::LeafKey CertificateAuthority::takeLeafKey(LeafKeyType type) {
    if (type == LeafKeyType::ecdsa) return LeafKey(generateLeafKey(type));
    LeafKey key;
    {
        std::lock_guard guard(lock_);
        if (!leafKeys_.empty()) {
            key = std::move(leafKeys_.back());
            leafKeys_.pop_back();
        }
    }
    if (settings_.leafKeysAhead > 0) primeLeafKeys();
    if (!key) key.reset(generateLeafKey(type));
    return key;
}

// ----- issuance -------------------------------------------------------------

std::optional<CertificateAuthority::CertificateResult> CertificateAuthority::lookUpLocked(
    const std::string& name) {
    if (auto cached = contextCache_.find(name); cached != contextCache_.end()) {
        // A leaf held in memory for long may come close to its end.
        if (cached->second.notAfter > std::chrono::system_clock::now() + kLeafMinimumValidity) {
            markContextCacheUsed(name);
            return CertificateResult(cached->second.certificate);
        }
        contextCache_.erase(cached);
        contextCacheOrder_.erase(std::remove(contextCacheOrder_.begin(), contextCacheOrder_.end(), name),
                                 contextCacheOrder_.end());
    }
    if (auto failed = failures_.find(name); failed != failures_.end()) {
        if (failed->second.until > std::chrono::steady_clock::now())
            return CertificateResult(failed->second.error);
        failures_.erase(failed);
    }
    return std::nullopt;
}

CertificateAuthority::CertificateResult CertificateAuthority::signedCertificate(const std::string& host) {
    auto normalized = normalize(host);
    if (normalized.empty()) return CertificateAuthorityError::invalidHostname();
    auto name = certificateHost(normalized);

    std::unique_lock guard(lock_);
    if (auto known = lookUpLocked(name)) return std::move(*known);
    if (auto running = issuing_.find(name); running != issuing_.end()) {
        auto issuance = running->second;
        issued_.wait(guard, [&] { return issuance->result.has_value(); });
        return *issuance->result;
    }
    auto issuance = std::make_shared<Issuance>();
    issuing_.emplace(name, issuance);
    auto generation = generation_;
    guard.unlock();
    return runIssuance(name, issuance, generation);
}

void CertificateAuthority::startSignedCertificate(const std::string& host,
                                                  std::function<void(CertificateResult)> completion) {
    auto normalized = normalize(host);
    if (normalized.empty()) {
        completion(CertificateAuthorityError::invalidHostname());
        return;
    }
    auto name = certificateHost(normalized);

    std::unique_lock guard(lock_);
    if (auto known = lookUpLocked(name)) {
        guard.unlock();
        completion(std::move(*known));
        return;
    }
    if (stopping_) {
        // The process is exiting: nothing would run the issuance.
        guard.unlock();
        completion(CertificateAuthorityError::issuanceBusy(name));
        return;
    }
    if (auto running = issuing_.find(name); running != issuing_.end()) {
        running->second->waiters.push_back(std::move(completion));
        return;
    }
    if (issuing_.size() >= settings_.maxPendingIssuances) {
        // Enough work queued: this host is not intercepted this time.
        guard.unlock();
        completion(CertificateAuthorityError::issuanceBusy(name));
        return;
    }
    auto issuance = std::make_shared<Issuance>();
    issuance->waiters.push_back(std::move(completion));
    issuing_.emplace(name, issuance);
    auto generation = generation_;
    guard.unlock();
    boost::asio::post(workers_,
                      [this, name, issuance, generation] { runIssuance(name, issuance, generation); });
}

CertificateAuthority::CertificateResult CertificateAuthority::runIssuance(
    const std::string& name, const std::shared_ptr<Issuance>& issuance, std::uint64_t generation) {
    std::chrono::system_clock::time_point notAfter;
    bool issuedAnew = false;
    auto result = issue(name, notAfter, generation, issuedAnew);
    std::vector<std::function<void(CertificateResult)>> waiters;
    {
        std::lock_guard guard(lock_);
        // Leaves cleared meanwhile (new root, cleared folder): hand the result
        // to the callers that asked, but do not keep it.
        if (generation == generation_) {
            if (result.ok()) {
                contextCache_.insert_or_assign(name, CacheEntry{result.value(), notAfter});
                markContextCacheUsed(name);
                pruneContextCacheIfNeeded();
            } else if (settings_.failureMemory.count() > 0) {
                // Asking again at once would fail the same way: remember it.
                auto now = std::chrono::steady_clock::now();
                if (failures_.size() >= 4096)
                    std::erase_if(failures_, [&](const auto& entry) { return entry.second.until <= now; });
                if (failures_.size() < 4096)
                    failures_.insert_or_assign(
                        name, RememberedFailure{now + settings_.failureMemory, result.error()});
            }
        }
        issuance->result = result;
        waiters = std::move(issuance->waiters);
        if (auto running = issuing_.find(name); running != issuing_.end() && running->second == issuance)
            issuing_.erase(running);
    }
    issued_.notify_all();
    for (auto& waiter : waiters) waiter(result);
    // New files: the folder is trimmed once the callers have their leaf.
    if (issuedAnew) pruneGeneratedFolder(safeFileName(name));
    return result;
}

CertificateAuthority::CertificateResult CertificateAuthority::issue(
    const std::string& name, std::chrono::system_clock::time_point& notAfter, std::uint64_t& generation,
    bool& issuedAnew) {
    auto root = currentRoot(RootUse::asItIs);
    {
        // A root made or replaced just now cleared the leaves before this one:
        // this leaf belongs to the leaves from here on.
        std::lock_guard guard(lock_);
        generation = generation_;
    }
    if (!root) return root.error();
    const RootState& rootState = *root.value();

    const auto directory = certificatesDirectory();
    const auto base = safeFileName(name);
    SignedCertificate result;
    result.certificateHost = name;
    Leaf leaves[2];
    std::vector<LeafIdentity> identities;
    for (auto type : {LeafKeyType::ecdsa, LeafKeyType::rsa}) {
        auto& leaf = leaves[identities.size()];
        auto files = leafFiles(directory, base, type);
        if (auto stored =
                loadStoredLeaf(files, extensionText(name, type), type, rootState.certificate.get())) {
            leaf = std::move(*stored);
        } else {
            // Missing, stale, of another root or key type, or cut short by a
            // crash: issued anew.
            issuedAnew = true;
            if (auto failure = issueLeaf(name, type, files, rootState, leaf)) return *failure;
        }
        notAfter = identities.empty() ? leaf.notAfter : std::min(notAfter, leaf.notAfter);
        const bool ecdsa = type == LeafKeyType::ecdsa;
        (ecdsa ? result.certificatePath : result.rsaCertificatePath) = files.certificate.string();
        (ecdsa ? result.privateKeyPath : result.rsaPrivateKeyPath) = files.key.string();
        identities.push_back(
            LeafIdentity{leaf.certificate.get(), leaf.key.get(), files.certificate.string()});
    }
    // Built from the leaves in hand (no second parse of the files).
    auto context =
        makeLeafServerContext(identities, sessionContext(rootState.fingerprint, name), ticketKeys_);
    if (!context) return context.error();
    result.sslContext = std::move(context.value());
    return result;
}

std::optional<CertificateAuthorityError> CertificateAuthority::issueLeaf(const std::string& name,
                                                                         LeafKeyType type,
                                                                         const LeafFiles& files,
                                                                         const RootState& root, Leaf& leaf) {
    // The key is made in process (an RSA one usually ahead of time); the
    // request names the host (or, when it is too long for that, a short name).
    auto key = takeLeafKey(type);
    auto keyText = key ? privateKeyPEM(key.get()) : std::string();
    if (keyText.empty()) return CertificateAuthorityError::systemError("无法生成站点证书私钥：" + name);
    auto request = certificateRequest(key.get(), leafCommonName(name));
    auto requestText = request ? requestPEM(request.get()) : std::string();
    if (requestText.empty()) return CertificateAuthorityError::systemError("无法生成证书请求：" + name);
    auto extension = extensionText(name, type);
    if (auto status = writeSecretFile(files.key, keyText); !status) return status.error();
    if (auto status = writeFileAtomically(files.request, requestText); !status) return status.error();
    if (auto status = writeFileAtomically(files.extension, extension); !status) return status.error();
    if (settings_.beforeSigning) settings_.beforeSigning(name);
    // Signed in process with the root's key held in memory. Serial numbers
    // are random, so signings need no order among themselves.
    std::string signingError;
    auto certificate =
        signLeaf(request.get(), root.certificate.get(), root.key.get(), extension, signingError);
    auto certificateText = certificate ? certificatePEM(certificate.get()) : std::string();
    if (certificateText.empty())
        return CertificateAuthorityError::systemError("无法签发站点证书：" + name +
                                                      (signingError.empty() ? "" : "\n" + signingError));
    // Replaced in one step: an issuance cut short leaves no partial certificate.
    if (auto status = writeFileAtomically(files.certificate, certificateText); !status) return status.error();
    if (!fileExists(files.certificate))
        return CertificateAuthorityError::missingCertificate(files.certificate.string());
    if (!leafStillServes(certificate.get(), root.certificate.get(), type, leaf.notAfter))
        return CertificateAuthorityError::systemError("新签发的站点证书无法通过根证书验证：" +
                                                      files.certificate.string());
    leaf.certificate = std::move(certificate);
    leaf.key.reset(key.release());
    return std::nullopt;
}

}  // namespace orlinth

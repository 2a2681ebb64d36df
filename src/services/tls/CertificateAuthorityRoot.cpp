#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "core/platform/Paths.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/CertificateAuthorityRoot.hpp"
#include "services/tls/CertificateAuthoritySupport.hpp"

// The root's lifecycle: reading and judging its two files, making it with
// openssl, replacing one that cannot serve (and giving the stores that
// trusted the old one the new one), and the notices that tell the user.

namespace orlinth {
namespace fs = std::filesystem;
using namespace certificate_support;

namespace {

constexpr const char* kNickname = CertificateAuthority::rootCommonName;
// A root is replaced this long before it ends.
constexpr auto kRootRenewal = std::chrono::hours(24 * 30);

}  // namespace

// ----- root -----------------------------------------------------------------

namespace {

// The root's files as read at one moment: their condition and, for a usable
// root, the certificate and key.
struct RootReading {
    CertificateAuthority::RootCondition condition = CertificateAuthority::RootCondition::missing;
    X509Pointer certificate;
    PKeyPointer key;
};

RootReading readRoot(const fs::path& certificatePath, const fs::path& keyPath, bool certificateThere,
                     bool keyThere) {
    using Condition = CertificateAuthority::RootCondition;
    RootReading reading;
    if (!certificateThere && !keyThere) return reading;
    auto certificateText = readWholeFile(certificatePath);
    auto keyText = readFileNoFollow(keyPath);
    reading.certificate = certificateText ? readCertificate(*certificateText) : nullptr;
    reading.key = keyText ? readPrivateKey(*keyText) : nullptr;
    if (!certificateThere || !keyThere || !reading.certificate || !reading.key ||
        X509_check_private_key(reading.certificate.get(), reading.key.get()) != 1 ||
        (X509_get_extension_flags(reading.certificate.get()) & EXFLAG_CA) == 0) {
        ERR_clear_error();
        reading.condition = Condition::damaged;
    } else if (!isAfter(X509_get0_notAfter(reading.certificate.get()), std::chrono::system_clock::now())) {
        reading.condition = Condition::expired;
    } else if (!isAfter(X509_get0_notAfter(reading.certificate.get()),
                        std::chrono::system_clock::now() + kRootRenewal)) {
        reading.condition = Condition::expiring;
    } else {
        reading.condition = Condition::sound;
    }
    return reading;
}

}  // namespace

CertificateAuthority::RootCondition CertificateAuthority::rootCondition() const {
    if (!requireLocations()) return RootCondition::missing;
    return readRoot(caCertificatePath(), caKeyPath(), fileExists(caCertificatePath()),
                    fileExists(caKeyPath()))
        .condition;
}

bool CertificateAuthority::isUsable(RootCondition condition) {
    return condition == RootCondition::sound || condition == RootCondition::expiring;
}

std::string CertificateAuthority::rootProblem(RootCondition condition) {
    switch (condition) {
        case RootCondition::sound:
            return {};
        case RootCondition::expiring:
            return "本地根证书将在 30 天内到期";
        case RootCondition::missing:
            return "本地根证书不存在";
        case RootCondition::damaged:
            return "本地根证书文件不完整或证书与私钥不匹配";
        case RootCondition::expired:
            return "本地根证书已过期";
    }
    return {};
}

Status CertificateAuthority::ensureRootCA() {
    auto root = currentRoot(RootUse::repair);
    if (!root) return root.error();
    return success();
}

Status CertificateAuthority::createRoot() {
    if (auto status = prepareSecretFile(caKeyPath()); !status) return status;
    auto result = runCommand(settings_.opensslPath,
                             {"req",     "-x509",
                              "-newkey", "rsa:2048",
                              "-sha256", "-days",
                              "825",     "-nodes",
                              "-subj",   "/CN=orlinth Local Root CA/O=orlinth/OU=Local HTTPS Interception",
                              "-keyout", caKeyPath().string(),
                              "-out",    caCertificatePath().string(),
                              "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                              "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                              "-addext", "subjectKeyIdentifier=hash"});
    if (!result) {
        // Leave nothing half-made behind; the next call starts afresh.
        std::error_code ignored;
        fs::remove(caKeyPath(), ignored);
        fs::remove(caCertificatePath(), ignored);
        return result.error();
    }
    // Leaves of an earlier root (files, contexts, remembered failures) are void.
    return removeGeneratedFiles();
}

Result<std::shared_ptr<const CertificateAuthority::RootState>, CertificateAuthorityError>
CertificateAuthority::currentRoot(RootUse use) {
    if (auto status = requireLocations(); !status) return status.error();
    std::lock_guard rootGuard(rootLock_);
    // Issuance makes nothing, not even the folder, until the root is found usable.
    if (use == RootUse::repair) {
        if (auto status = createPrivateDirectories(settings_.rootDirectory); !status) return status.error();
        if (auto status = createPrivateDirectories(certificatesDirectory()); !status) return status.error();
    }

    auto now = std::chrono::system_clock::now();
    auto certificateFile = RootState::identify(caCertificatePath());
    auto keyFile = RootState::identify(caKeyPath());
    // The same files as last time, still valid (for a repair: far from their
    // end): nothing to read.
    if (root_ && certificateFile && keyFile && *certificateFile == root_->certificateFile &&
        *keyFile == root_->keyFile && root_->notAfter > (use == RootUse::repair ? now + kRootRenewal : now)) {
        if (use == RootUse::asItIs) {
            if (auto status = createPrivateDirectories(certificatesDirectory()); !status)
                return status.error();
        }
        return root_;
    }

    auto reading =
        readRoot(caCertificatePath(), caKeyPath(), certificateFile.has_value(), keyFile.has_value());
    if (use == RootUse::asItIs) {
        // A root nobody installed would make every client fail: the caller
        // falls back to a tunnel and the user is told to install the root.
        if (!isUsable(reading.condition))
            return CertificateAuthorityError::rootNeedsInstall(rootProblem(reading.condition));
        if (auto status = createPrivateDirectories(certificatesDirectory()); !status) return status.error();
    } else if (reading.condition == RootCondition::missing) {
        if (auto status = createRoot(); !status) return status.error();
    } else if (reading.condition != RootCondition::sound) {
        if (auto status = replaceRoot(rootProblem(reading.condition)); !status) return status.error();
    }
    if (use == RootUse::repair && reading.condition != RootCondition::sound) {
        certificateFile = RootState::identify(caCertificatePath());
        keyFile = RootState::identify(caKeyPath());
        reading =
            readRoot(caCertificatePath(), caKeyPath(), certificateFile.has_value(), keyFile.has_value());
        if (!reading.certificate || !certificateFile)
            return CertificateAuthorityError::missingCertificate(caCertificatePath().string());
        if (!reading.key || !keyFile)
            return CertificateAuthorityError::missingCertificate(caKeyPath().string());
    }
    auto state = std::make_shared<RootState>();
    state->certificateFile = *certificateFile;
    state->keyFile = *keyFile;
    state->notAfter = timePoint(X509_get0_notAfter(reading.certificate.get()));
    state->certificate = std::shared_ptr<X509>(reading.certificate.release(), X509Deleter());
    state->key = std::shared_ptr<EVP_PKEY>(reading.key.release(), PKeyDeleter());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (X509_digest(state->certificate.get(), EVP_sha256(), digest, &digestLength) == 1)
        state->fingerprint.assign(reinterpret_cast<const char*>(digest), digestLength);
    ERR_clear_error();
    root_ = state;
    return root_;
}

// A root that cannot be used (or soon cannot) is made anew; the stores that
// trusted the old one are given the new one.
Status CertificateAuthority::replaceRoot(const std::string& reason) {
    std::vector<fs::path> trustingDatabases;
    auto databases = firefoxProfileDatabases();
    if (fileExists(chromiumNSSDatabase() / "cert9.db"))
        databases.insert(databases.begin(), chromiumNSSDatabase());
    for (const auto& database : databases) {
        if (runCommand(settings_.certutilPath, {"-L", "-n", kNickname, "-d", "sql:" + database.string()}))
            trustingDatabases.push_back(database);
    }
    bool systemTrusted = fileExists(settings_.systemAnchorPath);

    std::error_code ignored;
    fs::remove(caCertificatePath(), ignored);
    fs::remove(caKeyPath(), ignored);
    fs::remove(settings_.rootDirectory / "orlinthRootCA.srl", ignored);
    if (auto status = createRoot(); !status) return status;

    std::string notice = reason + "，已重新生成根证书并清除已签发的站点证书。";
    std::optional<CertificateAuthorityError> trustFailure;
    for (const auto& database : trustingDatabases) {
        if (auto status = addRootToDatabase(database); !status && !trustFailure)
            trustFailure = status.error();
    }
    if (systemTrusted && !trustFailure) {
        if (auto status = installSystemKeychainTrust(); !status) trustFailure = status.error();
    }
    if (trustFailure)
        notice += "更新证书信任失败：" + trustFailure->description();
    else if (!trustingDatabases.empty() || systemTrusted)
        notice += "新的根证书已加入原先信任旧根证书的位置。";
    addNotice(std::move(notice));
    return success();
}

void CertificateAuthority::addNotice(std::string text) {
    std::lock_guard guard(lock_);
    // Nobody may collect them (no proxy running): keep only the latest few.
    if (notices_.size() >= 16) notices_.erase(notices_.begin());
    notices_.push_back(std::move(text));
}

std::vector<std::string> CertificateAuthority::takeNotices() {
    std::lock_guard guard(lock_);
    return std::exchange(notices_, {});
}

}  // namespace orlinth

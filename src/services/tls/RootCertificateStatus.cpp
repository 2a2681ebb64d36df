#include "services/tls/RootCertificateStatus.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "core/platform/ChildProcess.hpp"
#include "services/tls/CertificateAuthority.hpp"

namespace orlinth {
namespace fs = std::filesystem;

namespace {

struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using BIOPointer = std::unique_ptr<BIO, BIODeleter>;
using X509Pointer = std::unique_ptr<X509, X509Deleter>;

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Every certificate of a PEM text, in order.
std::vector<X509Pointer> pemCertificates(const std::string& pem) {
    std::vector<X509Pointer> certificates;
    BIOPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return certificates;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certificates.emplace_back(certificate);
    ERR_clear_error();
    return certificates;
}

std::string derOf(X509* certificate) {
    unsigned char* buffer = nullptr;
    int length = i2d_X509(certificate, &buffer);
    if (length <= 0) return {};
    std::string der(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    OPENSSL_free(buffer);
    return der;
}

bool pemHolds(const std::string& pem, const std::string& der) {
    auto certificates = pemCertificates(pem);
    return std::any_of(certificates.begin(), certificates.end(),
                       [&](const X509Pointer& certificate) { return derOf(certificate.get()) == der; });
}

std::string isoTime(const ASN1_TIME* time) {
    std::tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string subjectText(X509* certificate) {
    BIOPointer bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

// Whether the NSS database trusts `der` under the root's nickname: certutil
// finds a certificate of that nickname that is this root, and accepts it as a
// CA for TLS servers now.
bool databaseTrusts(const std::string& certutil, const fs::path& database, const std::string& der) {
    ProcessOptions options;
    options.timeout = std::chrono::minutes(1);
    const std::string nickname = CertificateAuthority::rootCommonName;
    auto listed =
        runProcess(certutil, {"-L", "-n", nickname, "-a", "-d", "sql:" + database.string()}, options);
    if (!listed.succeeded() || !pemHolds(listed.standardOutput, der)) return false;
    auto valid =
        runProcess(certutil, {"-V", "-u", "L", "-n", nickname, "-d", "sql:" + database.string()}, options);
    return valid.succeeded();
}

}  // namespace

std::optional<RootCertificateDetails> RootCertificateDetails::read(const fs::path& path) {
    auto pem = readFile(path);
    if (!pem) return std::nullopt;
    auto certificates = pemCertificates(*pem);
    if (certificates.empty()) return std::nullopt;
    X509* certificate = certificates.front().get();
    RootCertificateDetails details;
    details.path = path;
    details.exists = true;
    details.subject = subjectText(certificate);
    details.sha256Fingerprint = fingerprint(certificate);
    details.notBefore = isoTime(X509_get0_notBefore(certificate));
    details.notAfter = isoTime(X509_get0_notAfter(certificate));
    details.der = derOf(certificate);
    return details;
}

const char* TrustStoreStatus::kindName(Kind kind) {
    switch (kind) {
        case Kind::chromium:
            return "chromium";
        case Kind::firefox:
            return "firefox";
        case Kind::system:
            return "system";
    }
    return "";
}

bool RootCertificateStatus::trustedByChromium() const {
    return CertificateAuthority::isUsable(condition) &&
           std::any_of(trustStores.begin(), trustStores.end(), [](const TrustStoreStatus& store) {
               return store.kind == TrustStoreStatus::Kind::chromium && store.trusted;
           });
}

bool RootCertificateStatus::needsInstall() const {
    return condition != CertificateAuthority::RootCondition::sound || !trustedByChromium();
}

namespace {

const char* conditionName(CertificateAuthority::RootCondition condition) {
    using Condition = CertificateAuthority::RootCondition;
    switch (condition) {
        case Condition::sound:
            return "ok";
        case Condition::expiring:
            return "expiring";
        case Condition::missing:
            return "missing";
        case Condition::damaged:
            return "damaged";
        case Condition::expired:
            return "expired";
    }
    return "";
}

}  // namespace

RootCertificateStatus RootCertificateStatus::query(const CertificateAuthority& authority,
                                                   const fs::path& systemBundle) {
    RootCertificateStatus status;
    status.condition = authority.rootCondition();
    const auto& settings = authority.settings();
    if (auto root = RootCertificateDetails::read(authority.caCertificatePath()))
        status.root = std::move(*root);
    else
        status.root.path = authority.caCertificatePath();

    auto database = [&](TrustStoreStatus::Kind kind, const fs::path& folder) {
        TrustStoreStatus store{kind, folder};
        store.present = isFile(folder / "cert9.db");
        store.trusted = store.present && status.root.exists &&
                        databaseTrusts(settings.certutilPath, folder, status.root.der);
        status.trustStores.push_back(std::move(store));
    };
    database(TrustStoreStatus::Kind::chromium, authority.chromiumNSSDatabase());
    for (const auto& profile : authority.firefoxProfileDatabases())
        database(TrustStoreStatus::Kind::firefox, profile);

    TrustStoreStatus system{TrustStoreStatus::Kind::system, settings.systemAnchorPath};
    system.present = isFile(settings.systemAnchorPath);
    if (system.present && status.root.exists) {
        auto anchor = readFile(settings.systemAnchorPath);
        bool anchorHoldsRoot = anchor && pemHolds(*anchor, status.root.der);
        // Without a bundle (another distribution's layout) the anchor is all
        // there is to check.
        auto bundle = readFile(systemBundle);
        system.trusted = anchorHoldsRoot && (!bundle || pemHolds(*bundle, status.root.der));
    }
    status.trustStores.push_back(std::move(system));
    return status;
}

JSON RootCertificateStatus::toJSON() const {
    JSON rootJSON = JSON::object();
    rootJSON["exists"] = root.exists;
    rootJSON["path"] = root.path.string();
    rootJSON["state"] = conditionName(condition);
    if (condition != CertificateAuthority::RootCondition::sound)
        rootJSON["problem"] =
            CertificateAuthorityError::rootNeedsInstall(CertificateAuthority::rootProblem(condition))
                .description();
    if (root.exists) {
        rootJSON["subject"] = root.subject;
        rootJSON["sha256"] = root.sha256Fingerprint;
        rootJSON["notBefore"] = root.notBefore;
        rootJSON["notAfter"] = root.notAfter;
    }
    JSON stores = JSON::array();
    for (const auto& store : trustStores) {
        JSON entry = JSON::object();
        entry["store"] = TrustStoreStatus::kindName(store.kind);
        entry["path"] = store.location.string();
        entry["present"] = store.present;
        entry["trusted"] = store.trusted;
        stores.push_back(std::move(entry));
    }
    JSON json = JSON::object();
    json["root"] = std::move(rootJSON);
    json["trusted"] = trustedByChromium();
    json["needsInstall"] = needsInstall();
    json["trustStores"] = std::move(stores);
    return json;
}

}  // namespace orlinth

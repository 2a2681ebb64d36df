#pragma once

// What the parts of the certificate authority share (root lifecycle, leaf
// issuance, leaf store, trust stores): files written without following
// links, OpenSSL objects, and the tools it runs. Internal to src/services/tls.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "services/tls/CertificateAuthority.hpp"

namespace orlinth::certificate_support {

using Status = CertificateAuthority::Status;

inline Status success() {
    return Status(std::monostate{});
}

// ----- files ----------------------------------------------------------------

Status systemError(const std::error_code& error, const std::filesystem::path& path);
// Creates `directory` and its missing parents user-only (0700).
Status createPrivateDirectories(const std::filesystem::path& directory);
// Creates `path` empty (or keeps it) readable by the owner only, so that a key
// written into it afterwards is never readable by others.
Status prepareSecretFile(const std::filesystem::path& path);
// Writes a secret (a key) into `path`, user-only (0600), never through a link.
Status writeSecretFile(const std::filesystem::path& path, const std::string& contents);
// Replaces `path` in one step (a temporary file renamed over it).
Status writeFileAtomically(const std::filesystem::path& path, const std::string& contents);
std::optional<std::string> readWholeFile(const std::filesystem::path& path);
// The file's bytes, refusing a symbolic link in the last place.
std::optional<std::string> readFileNoFollow(const std::filesystem::path& path);
// Marks a file as just used (its modification time), for pruning.
void touch(const std::filesystem::path& path);
bool fileExists(const std::filesystem::path& path);

// ----- OpenSSL objects ------------------------------------------------------

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Pointer = std::unique_ptr<X509, X509Deleter>;
struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPointer = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

X509Pointer readCertificate(const std::string& pem);
PKeyPointer readPrivateKey(const std::string& pem);
std::string certificatePEM(X509* certificate);
// The PEM text of a private key (PKCS #8, unencrypted), as openssl writes it.
std::string privateKeyPEM(EVP_PKEY* key);
// The DER encodings of every certificate in a PEM text.
std::vector<std::string> derCertificates(const std::string& pem);
// Whether an ASN.1 time lies after `moment`.
bool isAfter(const ASN1_TIME* time, std::chrono::system_clock::time_point moment);
std::chrono::system_clock::time_point timePoint(const ASN1_TIME* time);
// OpenSSL's queued error texts, one line each, and the queue emptied.
std::string openSSLErrors();

// ----- text and commands ----------------------------------------------------

std::string lowercased(const std::string& text);
bool isValidUTF8(const std::string& text);
std::string joined(const std::vector<std::string>& words);
// Runs a tool (no shell, a hang guard of two minutes) and turns a launch
// failure or a non-zero exit into the authority's error. Yields the tool's
// output on success.
Result<std::string, CertificateAuthorityError> runCommand(const std::string& program,
                                                          const std::vector<std::string>& arguments);
// The tool's standard output and error, each only when it is valid UTF-8.
std::string outputText(const ProcessResult& result);

}  // namespace orlinth::certificate_support

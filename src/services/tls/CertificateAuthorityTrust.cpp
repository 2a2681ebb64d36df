#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/CertificateAuthorityRoot.hpp"
#include "services/tls/CertificateAuthoritySupport.hpp"

// The trust stores: the root in the browsers' NSS databases (certutil) and in
// the system bundle (one administrator command), the check that they trust
// the current root, and the root's removal from all of them.

namespace orlinth {
namespace fs = std::filesystem;
using namespace certificate_support;

namespace {

constexpr const char* kNickname = CertificateAuthority::rootCommonName;

// Exactly one PEM certificate that is a certificate authority, and nothing else.
bool isSingleCACertificate(const std::string& pem) {
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    if (!pem.starts_with(begin)) return false;
    auto endAt = pem.find(end);
    if (endAt == std::string::npos || pem.find_first_not_of('\n', endAt + end.size()) != std::string::npos)
        return false;
    for (std::size_t i = begin.size(); i < endAt; ++i) {
        unsigned char c = static_cast<unsigned char>(pem[i]);
        if (!(std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '\n')) return false;
    }
    auto certificate = readCertificate(pem);
    return certificate && (X509_get_extension_flags(certificate.get()) & EXFLAG_CA) != 0;
}

bool isNotFound(const CertificateAuthorityError& error) {
    if (error.kind() != CertificateAuthorityError::Kind::commandFailed) return false;
    auto output = lowercased(error.detail());
    return output.find("could not find certificate") != std::string::npos ||
           output.find("unable to find certificate") != std::string::npos ||
           output.find("the specified item could not be found") != std::string::npos;
}

}  // namespace

// ----- trust ----------------------------------------------------------------

fs::path CertificateAuthority::chromiumNSSDatabase() const {
    auto legacy = settings_.homeDirectory / ".pki" / "nssdb";
    std::error_code error;
    if (fs::is_directory(legacy, error)) return legacy;
    return settings_.dataHome / "pki" / "nssdb";
}

std::vector<fs::path> CertificateAuthority::firefoxProfileDatabases() const {
    std::vector<fs::path> profiles;
    const auto& home = settings_.homeDirectory;
    for (const auto& root :
         {home / ".mozilla" / "firefox", home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
          home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox"}) {
        std::error_code error;
        if (!fs::is_directory(root, error)) continue;
        for (const auto& entry : fs::directory_iterator(root, error)) {
            std::error_code entryError;
            if (entry.is_directory(entryError) && fs::exists(entry.path() / "cert9.db", entryError))
                profiles.push_back(entry.path());
        }
    }
    std::sort(profiles.begin(), profiles.end());
    return profiles;
}

Status CertificateAuthority::removeRootFromDatabase(const fs::path& database) {
    // Several certificates may carry the nickname (an earlier root); remove them all.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto result =
            runCommand(settings_.certutilPath, {"-D", "-n", kNickname, "-d", "sql:" + database.string()});
        if (!result) return isNotFound(result.error()) ? success() : Status(result.error());
    }
    return success();
}

Status CertificateAuthority::addRootToDatabase(const fs::path& database) {
    if (auto status = removeRootFromDatabase(database); !status) return status;
    auto result =
        runCommand(settings_.certutilPath, {"-A", "-n", kNickname, "-t", "C,,", "-i",
                                            caCertificatePath().string(), "-d", "sql:" + database.string()});
    if (!result) return result.error();
    return success();
}

Status CertificateAuthority::installLoginKeychainTrust() {
    if (auto status = requireLocations(); !status) return status;
    auto chromium = chromiumNSSDatabase();
    if (!fileExists(chromium / "cert9.db")) {
        if (auto status = createPrivateDirectories(chromium); !status) return status;
        auto created =
            runCommand(settings_.certutilPath, {"-N", "--empty-password", "-d", "sql:" + chromium.string()});
        if (!created) return created.error();
    }
    if (auto status = addRootToDatabase(chromium); !status) return status;
    for (const auto& profile : firefoxProfileDatabases()) {
        if (auto status = addRootToDatabase(profile); !status) return status;
    }
    return success();
}

Status CertificateAuthority::runPrivileged(const std::vector<std::string>& arguments,
                                           const std::string& standardInput) {
    auto& runner = *settings_.privilegedRunner;
    const std::string shell = "/bin/sh";
    auto result = runner.run(shell, arguments, standardInput);
    auto line = joined(runner.commandLine(shell, arguments));
    if (!result.launched) return CertificateAuthorityError::systemError(line + ": " + result.launchError);
    if (result.succeeded()) return success();
    auto output = outputText(result);
    if (output.empty() && result.exitStatus == 126) output = "管理员授权已取消。";
    if (output.empty() && result.exitStatus == 127) output = "未获得管理员授权。";
    return CertificateAuthorityError::commandFailed(line, output);
}

// Run as root: the certificate arrives on standard input (never read from a
// path the user could swap or link), is checked to be exactly one PEM
// certificate of a certificate authority, is written to a fresh temporary
// file next to the anchor (O_EXCL and O_NOFOLLOW through dd, mode 0644) and
// renamed over the anchor, which replaces a link there instead of following
// it. The paths are arguments of the script, never part of it.
const char* const CertificateAuthority::systemTrustScript = R"(set -eu
anchor=$1 update=$2 openssl=$3
directory=$(dirname -- "$anchor")
umask 022
mkdir -p -- "$directory"
temporary="$directory/.orlinth-root-ca.$$.tmp"
trap 'rm -f -- "$temporary"' EXIT
dd of="$temporary" conv=excl oflag=nofollow status=none
if ! awk 'state == 0 && $0 == "-----BEGIN CERTIFICATE-----" { state = 1; next }
  state == 1 && $0 == "-----END CERTIFICATE-----" { state = 2; next }
  state == 1 && /^[A-Za-z0-9+\/=]+$/ { next }
  state == 2 && $0 == "" { next }
  { bad = 1; exit 1 }
  END { exit (bad || state != 2) }' "$temporary" ||
  ! "$openssl" x509 -noout -ext basicConstraints -in "$temporary" 2>/dev/null | grep -q 'CA:TRUE'; then
  echo "标准输入不是一个 PEM 格式的 CA 证书，未写入信任锚。" >&2
  exit 1
fi
chmod 0644 -- "$temporary"
mv -f -T -- "$temporary" "$anchor"
trap - EXIT
exec "$update")";

Status CertificateAuthority::installSystemKeychainTrust() {
    if (auto status = requireLocations(); !status) return status;
    // Read here without following a link, checked before anyone is asked for
    // a password, and checked again as root by the script.
    auto certificate = readFileNoFollow(caCertificatePath());
    if (!certificate) return CertificateAuthorityError::missingCertificate(caCertificatePath().string());
    if (!isSingleCACertificate(*certificate))
        return CertificateAuthorityError::systemError("根证书文件不是一个 PEM 格式的 CA 证书：" +
                                                      caCertificatePath().string());
    auto status =
        runPrivileged({"-c", systemTrustScript, "orlinth-trust", settings_.systemAnchorPath.string(),
                       settings_.updateCACertificatesPath, settings_.opensslPath},
                      *certificate);
    if (!status) return status;
    // The step's exit status alone proves nothing (a stand-in, a tool that
    // did less than asked): the anchor must hold this root now.
    auto ours = derCertificates(*certificate);
    auto anchor = readFileNoFollow(settings_.systemAnchorPath);
    auto theirs = anchor ? derCertificates(*anchor) : std::vector<std::string>{};
    if (ours.empty() || std::find(theirs.begin(), theirs.end(), ours.front()) == theirs.end())
        return CertificateAuthorityError::systemError("管理员步骤已结束，但系统证书库仍未信任根证书：" +
                                                      settings_.systemAnchorPath.string() +
                                                      " 中没有当前的根证书。");
    return success();
}

bool CertificateAuthority::isRootCATrustedForSSL() {
    // A root without its key (or with another one) signs nothing: it has to
    // be installed again, whatever the databases say.
    if (!requireLocations() || !isUsable(rootCondition())) return false;
    auto database = chromiumNSSDatabase();
    if (!fileExists(database / "cert9.db")) return false;
    auto valid = runCommand(settings_.certutilPath,
                            {"-V", "-u", "L", "-n", kNickname, "-d", "sql:" + database.string()});
    if (!valid) return false;
    // The database must hold this root, not an earlier one of the same name.
    auto listed =
        runCommand(settings_.certutilPath, {"-L", "-n", kNickname, "-a", "-d", "sql:" + database.string()});
    if (!listed) return false;
    auto ours = readWholeFile(caCertificatePath());
    if (!ours) return false;
    auto ourDer = derCertificates(*ours);
    if (ourDer.empty()) return false;
    auto theirs = derCertificates(listed.value());
    return std::find(theirs.begin(), theirs.end(), ourDer.front()) != theirs.end();
}

Status CertificateAuthority::deleteRootCA() {
    if (auto status = requireLocations(); !status) return status;
    auto chromium = chromiumNSSDatabase();
    if (fileExists(chromium / "cert9.db")) {
        if (auto status = removeRootFromDatabase(chromium); !status) return status;
    }
    for (const auto& profile : firefoxProfileDatabases()) {
        if (auto status = removeRootFromDatabase(profile); !status) return status;
    }
    // Nothing in the system store: nothing to remove, no administrator prompt.
    if (fileExists(settings_.systemAnchorPath)) {
        auto status = runPrivileged({"-c", "/bin/rm -f -- \"$1\" && exec \"$2\"", "orlinth-trust",
                                     settings_.systemAnchorPath.string(), settings_.updateCACertificatesPath},
                                    {});
        if (!status) return status;
    }
    clearCache();
    {
        std::lock_guard rootGuard(rootLock_);
        root_.reset();
    }
    std::error_code error;
    if (fileExists(settings_.rootDirectory)) {
        fs::remove_all(settings_.rootDirectory, error);
        if (error) return systemError(error, settings_.rootDirectory);
    }
    return success();
}

}  // namespace orlinth

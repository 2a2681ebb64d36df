#include "services/tls/CertificateAuthority.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <thread>

#include "core/platform/Paths.hpp"
#include "services/tls/CertificateAuthoritySupport.hpp"
#include "services/tls/LeafServerContext.hpp"

namespace orlinth {
namespace fs = std::filesystem;
using namespace certificate_support;

namespace {

constexpr const char* kRootCertificateName = "orlinthRootCA.pem";
constexpr const char* kRootKeyName = "orlinthRootCA.key.pem";
constexpr const char* kGeneratedName = "Generated";
// The subject's common name may hold at most this many characters.
constexpr std::size_t kMaxCommonNameLength = 64;
constexpr const char* kShortLeafCommonName = "orlinth Intercepted Host";

// ----- text helpers ---------------------------------------------------------

template <class Visitor>
void forEachCodePoint(const std::string& text, Visitor visit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t index = 0;
    while (index < length) {
        int32_t start = index;
        UChar32 c;
        U8_NEXT(bytes, index, length, c);
        visit(c, std::string_view(text.data() + start, static_cast<std::size_t>(index - start)));
    }
}

bool isLetterOrDigit(UChar32 c) {
    if (c < 0) return false;
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isSpaceOrLineBreak(UChar32 c) {
    return c >= 0 && (u_isUWhiteSpace(c) || c == 0x85 || c == 0x2028 || c == 0x2029);
}

std::string trimmed(const std::string& text) {
    // Collect code point boundaries, then cut white space at both ends.
    std::vector<std::pair<std::size_t, UChar32>> points;
    std::size_t offset = 0;
    forEachCodePoint(text, [&](UChar32 c, std::string_view bytes) {
        points.emplace_back(offset, c);
        offset += bytes.size();
    });
    std::size_t first = 0;
    while (first < points.size() && isSpaceOrLineBreak(points[first].second)) ++first;
    std::size_t last = points.size();
    while (last > first && isSpaceOrLineBreak(points[last - 1].second)) --last;
    if (first == last) return {};
    std::size_t begin = points[first].first;
    std::size_t end = last < points.size() ? points[last].first : text.size();
    return text.substr(begin, end - begin);
}

// The standard unsigned 16-bit decimal parse: optional sign, digits only.
bool parsesAsPort(const std::string& text) {
    std::size_t index = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        index = 1;
    }
    if (index >= text.size()) return false;
    unsigned long value = 0;
    for (; index < text.size(); ++index) {
        char c = text[index];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    return !negative || value == 0;
}

std::vector<std::string> splitLabels(const std::string& host) {
    std::vector<std::string> labels;
    std::size_t start = 0;
    while (start <= host.size()) {
        auto end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        if (end > start) labels.push_back(host.substr(start, end - start));
        start = end + 1;
    }
    return labels;
}

std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    forEachCodePoint(text, [&](UChar32, std::string_view) { ++count; });
    return count;
}

}  // namespace

// ----- errors ---------------------------------------------------------------

CertificateAuthorityError CertificateAuthorityError::commandFailed(std::string commandLine,
                                                                   std::string output) {
    return CertificateAuthorityError(Kind::commandFailed, std::move(commandLine), std::move(output));
}
CertificateAuthorityError CertificateAuthorityError::missingCertificate(std::string path) {
    return CertificateAuthorityError(Kind::missingCertificate, std::move(path), {});
}
CertificateAuthorityError CertificateAuthorityError::invalidHostname() {
    return CertificateAuthorityError(Kind::invalidHostname, {}, {});
}
CertificateAuthorityError CertificateAuthorityError::systemError(std::string message) {
    return CertificateAuthorityError(Kind::systemError, {}, std::move(message));
}
CertificateAuthorityError CertificateAuthorityError::issuanceBusy(std::string host) {
    return CertificateAuthorityError(Kind::issuanceBusy, std::move(host), {});
}
CertificateAuthorityError CertificateAuthorityError::rootNeedsInstall(std::string problem) {
    return CertificateAuthorityError(Kind::rootNeedsInstall, std::move(problem), {});
}

std::string CertificateAuthorityError::description() const {
    switch (kind_) {
        case Kind::commandFailed:
            return "`" + subject_ + "` 执行失败：" + detail_;
        case Kind::missingCertificate:
            return "证书文件不存在：" + subject_;
        case Kind::invalidHostname:
            return "HTTPS 目标域名无效，无法签发证书。";
        case Kind::systemError:
            return detail_;
        case Kind::issuanceBusy:
            return "等待签发的证书过多，暂未为 " + subject_ + " 签发证书。";
        case Kind::rootNeedsInstall:
            return subject_ +
                   "。请运行 orlinthctl cert install 或在面板中安装根证书，以生成并信任新的根证书。";
    }
    return detail_;
}

// ----- settings and lifetime ------------------------------------------------

CertificateAuthoritySettings CertificateAuthoritySettings::fromEnvironment() {
    CertificateAuthoritySettings settings;
    settings.homeDirectory = paths::homeDirectory();
    settings.dataHome = paths::dataHome();
    // No absolute data folder: no locations at all (never a temporary or
    // relative folder in its stead); every operation then fails clearly.
    if (!settings.dataHome.empty()) settings.rootDirectory = settings.dataHome / "orlinth" / "Certificates";
    settings.privilegedRunner = std::make_shared<PkexecCommandRunner>();
    return settings;
}

CertificateAuthority::CertificateAuthority(CertificateAuthoritySettings settings)
    : settings_(std::move(settings)),
      ticketKeys_(std::make_shared<SessionTicketKeys>(settings_.sessionTicketKeyRotation,
                                                      settings_.sessionTicketClock)),
      workers_(std::max(2u, std::min(4u, std::thread::hardware_concurrency()))) {
    if (!settings_.privilegedRunner) settings_.privilegedRunner = std::make_shared<PkexecCommandRunner>();
}

CertificateAuthority::~CertificateAuthority() {
    stopBackgroundWork();
}

void CertificateAuthority::stopBackgroundWork() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;  // no more keys ahead, no new issuance
    }
    workers_.join();
}

namespace {
CertificateAuthority* sharedAuthority = nullptr;
}

CertificateAuthority& CertificateAuthority::shared() {
    // Never destroyed: event-loop threads may still use it while the process
    // exits. Its background work is stopped at exit, before OpenSSL's own
    // clean-up (registered first, so run last) takes away what a key being
    // generated still uses.
    static CertificateAuthority* instance = [] {
        // (An empty option set would return before OpenSSL registers its clean-up.)
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        sharedAuthority = new CertificateAuthority(CertificateAuthoritySettings::fromEnvironment());
        std::atexit([] { sharedAuthority->stopBackgroundWork(); });
        return sharedAuthority;
    }();
    return *instance;
}

fs::path CertificateAuthority::caCertificatePath() const {
    return settings_.rootDirectory / kRootCertificateName;
}
fs::path CertificateAuthority::caKeyPath() const {
    return settings_.rootDirectory / kRootKeyName;
}
fs::path CertificateAuthority::certificatesDirectory() const {
    return settings_.rootDirectory / kGeneratedName;
}

Status CertificateAuthority::requireLocations() const {
    if (settings_.rootDirectory.empty() || !settings_.rootDirectory.is_absolute())
        return CertificateAuthorityError::systemError(paths::missingHomeDescription());
    return success();
}

// ----- host names -----------------------------------------------------------

bool CertificateAuthority::isIPAddress(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string CertificateAuthority::normalize(const std::string& host) {
    std::string text = trimmed(host);
    std::string candidate;
    bool found = false;
    if (auto url = boost::urls::parse_uri(text); url && url->has_authority() && !url->host().empty()) {
        candidate = url->host();
        found = true;
    }
    if (!found && !text.empty() && text.front() == '[' && text.find(']') != std::string::npos) {
        candidate = text.substr(1, text.find(']') - 1);
        found = true;
    }
    if (!found && std::count(text.begin(), text.end(), ':') == 1) {
        auto colon = text.rfind(':');
        auto port = text.substr(colon + 1);
        if (!port.empty() && parsesAsPort(port)) {
            candidate = text.substr(0, colon);
            found = true;
        }
    }
    if (!found) candidate = text;

    std::size_t begin = 0, end = candidate.size();
    while (begin < end && (candidate[begin] == '[' || candidate[begin] == ']')) ++begin;
    while (end > begin && (candidate[end - 1] == '[' || candidate[end - 1] == ']')) --end;
    candidate = lowercased(candidate.substr(begin, end - begin));

    if (isIPAddress(candidate)) return candidate;

    std::string result;
    forEachCodePoint(candidate, [&](UChar32 c, std::string_view bytes) {
        if (isLetterOrDigit(c) || c == '.' || c == '-' || c == '*') result.append(bytes);
    });
    return result;
}

std::string CertificateAuthority::certificateHost(const std::string& normalizedHost) {
    const auto& name = normalizedHost;
    if (isIPAddress(name) || name.rfind("*.", 0) == 0) return name;
    auto labels = splitLabels(name);
    if (labels.size() < 3) return name;

    bool firstLabelIsPlain = true;
    forEachCodePoint(labels[0], [&](UChar32 c, std::string_view) {
        if (!isLetterOrDigit(c) && c != '-') firstLabelIsPlain = false;
    });
    if (firstLabelIsPlain && labels.size() == 3 && characterCount(labels[1]) <= 3 && labels[2] != "com" &&
        labels[2] != "net" && labels[1] != "url")
        return name;

    std::string wildcard = "*";
    for (std::size_t i = 1; i < labels.size(); ++i) wildcard += "." + labels[i];
    return wildcard;
}

std::string CertificateAuthority::safeFileName(const std::string& certificateHost) {
    std::string result;
    forEachCodePoint(certificateHost, [&](UChar32 c, std::string_view bytes) {
        if (c == '*')
            result += "_wildcard_";
        else if (isLetterOrDigit(c) || c == '.' || c == '-' || c == '_')
            result.append(bytes);
        else
            result += '_';
    });
    return result;
}

std::string CertificateAuthority::extensionText(const std::string& certificateHost, LeafKeyType type) {
    return std::string("basicConstraints=CA:FALSE\nkeyUsage=") +
           (type == LeafKeyType::rsa ? "digitalSignature,keyEncipherment" : "digitalSignature") +
           "\nextendedKeyUsage=serverAuth\nsubjectAltName=" + (isIPAddress(certificateHost) ? "IP" : "DNS") +
           ":" + certificateHost;
}

std::string CertificateAuthority::leafCommonName(const std::string& certificateHost) {
    return characterCount(certificateHost) > kMaxCommonNameLength ? kShortLeafCommonName : certificateHost;
}

}  // namespace orlinth

#include "services/tls/CertificateAuthority.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "core/platform/Paths.hpp"

namespace orlinth {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRootCertificateName = "orlinthRootCA.pem";
constexpr const char* kRootKeyName = "orlinthRootCA.key.pem";
constexpr const char* kGeneratedName = "Generated";
constexpr const char* kNickname = CertificateAuthority::rootCommonName;
// Tools that never wait for a person get a generous hang guard.
constexpr std::chrono::minutes kToolTimeout{2};

using Status = CertificateAuthority::Status;

Status success() {
    return Status(std::monostate{});
}

// ----- text helpers ---------------------------------------------------------

bool isValidUTF8(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t index = 0;
    while (index < length) {
        UChar32 c;
        U8_NEXT(bytes, index, length, c);
        if (c < 0) return false;
    }
    return true;
}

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

std::string lowercased(const std::string& text) {
    std::string result;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(result);
    return result;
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

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        line += word;
    }
    return line;
}

// ----- files ----------------------------------------------------------------

Status systemError(const std::error_code& error, const fs::path& path) {
    return CertificateAuthorityError::systemError(error.message() + ": " + path.string());
}

Status createPrivateDirectories(const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) return systemError(error, directory);
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) return systemError(error, directory);
    return success();
}

// Creates `path` empty (or keeps it) readable by the owner only, so that a key
// written into it afterwards is never readable by others.
Status prepareSecretFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return systemError(std::error_code(errno, std::generic_category()), path);
    int result = ::fchmod(fd, 0600);
    int savedErrno = errno;
    ::close(fd);
    if (result != 0) return systemError(std::error_code(savedErrno, std::generic_category()), path);
    return success();
}

// Replaces `path` in one step (a temporary file renamed over it).
Status writeFileAtomically(const fs::path& path, const std::string& contents) {
    auto temporary = path;
    temporary += ".tmp" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << contents;
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return systemError(std::make_error_code(std::errc::io_error), temporary);
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return systemError(error, path);
    }
    return success();
}

std::optional<std::string> readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// ----- commands -------------------------------------------------------------

std::string outputText(const ProcessResult& result) {
    std::vector<std::string> pieces;
    for (const auto* stream : {&result.standardOutput, &result.standardError}) {
        if (!stream->empty() && isValidUTF8(*stream)) pieces.push_back(*stream);
    }
    std::string text;
    for (const auto& piece : pieces) {
        if (!text.empty()) text += '\n';
        text += piece;
    }
    return text;
}

// Runs a tool (no shell) and turns a launch failure or a non-zero exit into
// the authority's error. Yields the tool's output on success.
Result<std::string, CertificateAuthorityError> runCommand(const std::string& program,
                                                          const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.timeout = kToolTimeout;
    auto result = runProcess(program, arguments, options);
    if (!result.launched) return CertificateAuthorityError::systemError(program + ": " + result.launchError);
    std::vector<std::string> line{program};
    line.insert(line.end(), arguments.begin(), arguments.end());
    if (!result.succeeded()) {
        auto output = outputText(result);
        if (result.timedOut && output.empty()) output = "timed out";
        return CertificateAuthorityError::commandFailed(joined(line), output);
    }
    return outputText(result);
}

bool isNotFound(const CertificateAuthorityError& error) {
    if (error.kind() != CertificateAuthorityError::Kind::commandFailed) return false;
    auto output = lowercased(error.detail());
    return output.find("could not find certificate") != std::string::npos ||
           output.find("unable to find certificate") != std::string::npos ||
           output.find("the specified item could not be found") != std::string::npos;
}

// ----- TLS ------------------------------------------------------------------

int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
    static const unsigned char offered[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outLength, offered, sizeof offered, in, inLength) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }
    // The client speaks no protocol we offer: go on without negotiation.
    return SSL_TLSEXT_ERR_NOACK;
}

Result<std::shared_ptr<boost::asio::ssl::context>, CertificateAuthorityError> makeServerContext(
    const std::string& certificatePath, const std::string& keyPath) {
    namespace ssl = boost::asio::ssl;
    try {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        context->use_certificate_chain_file(certificatePath);
        context->use_private_key_file(keyPath, ssl::context::pem);
        if (SSL_CTX_check_private_key(context->native_handle()) != 1)
            return CertificateAuthorityError::systemError("private key does not match the certificate: " +
                                                          certificatePath);
        SSL_CTX_set_alpn_select_cb(context->native_handle(), selectHTTP11, nullptr);
        return context;
    } catch (const boost::system::system_error& error) {
        return CertificateAuthorityError::systemError(error.code().message() + ": " + certificatePath);
    }
}

// The DER encodings of every certificate in a PEM text.
std::vector<std::string> derCertificates(const std::string& pem) {
    std::vector<std::string> result;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return result;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        int length = i2d_X509(certificate, &der);
        if (length > 0) result.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
        X509_free(certificate);
    }
    ERR_clear_error();
    BIO_free(bio);
    return result;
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
    }
    return detail_;
}

// ----- settings and lifetime ------------------------------------------------

CertificateAuthoritySettings CertificateAuthoritySettings::fromEnvironment() {
    CertificateAuthoritySettings settings;
    settings.homeDirectory = paths::homeDirectory();
    settings.dataHome = paths::dataHome();
    auto dataHome = settings.dataHome;
    if (dataHome.empty() || !dataHome.is_absolute()) {
        std::error_code error;
        dataHome = fs::temp_directory_path(error);
        if (error) dataHome = "/tmp";
    }
    settings.rootDirectory = dataHome / "orlinth" / "Certificates";
    settings.privilegedRunner = std::make_shared<PkexecCommandRunner>();
    return settings;
}

CertificateAuthority::CertificateAuthority(CertificateAuthoritySettings settings)
    : settings_(std::move(settings)),
      workers_(std::max(2u, std::min(4u, std::thread::hardware_concurrency()))) {
    if (!settings_.privilegedRunner) settings_.privilegedRunner = std::make_shared<PkexecCommandRunner>();
}

CertificateAuthority::~CertificateAuthority() {
    workers_.join();
}

CertificateAuthority& CertificateAuthority::shared() {
    // Never destroyed: event-loop threads may still use it while the process exits.
    static CertificateAuthority* instance =
        new CertificateAuthority(CertificateAuthoritySettings::fromEnvironment());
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

std::string CertificateAuthority::extensionText(const std::string& certificateHost) {
    return "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage="
           "serverAuth\n"
           "subjectAltName=" +
           std::string(isIPAddress(certificateHost) ? "IP" : "DNS") + ":" + certificateHost;
}

// ----- root -----------------------------------------------------------------

Status CertificateAuthority::ensureRootCA() {
    std::lock_guard rootGuard(rootLock_);
    if (auto status = createPrivateDirectories(settings_.rootDirectory); !status) return status;
    if (auto status = createPrivateDirectories(certificatesDirectory()); !status) return status;
    // A root exists as soon as one of its two files does.
    if (fileExists(caCertificatePath()) || fileExists(caKeyPath())) return success();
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
        // Leave no empty key behind: an empty key file alone would count as a root.
        std::error_code ignored;
        if (fs::file_size(caKeyPath(), ignored) == 0) fs::remove(caKeyPath(), ignored);
        return result.error();
    }
    return success();
}

// ----- leaves ---------------------------------------------------------------

CertificateAuthority::CertificateResult CertificateAuthority::signedCertificate(const std::string& host) {
    auto normalized = normalize(host);
    if (normalized.empty()) return CertificateAuthorityError::invalidHostname();
    auto name = certificateHost(normalized);

    std::unique_lock guard(lock_);
    if (auto cached = contextCache_.find(name); cached != contextCache_.end()) {
        markContextCacheUsed(name);
        return cached->second;
    }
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
    if (auto cached = contextCache_.find(name); cached != contextCache_.end()) {
        markContextCacheUsed(name);
        CertificateResult value = cached->second;
        guard.unlock();
        completion(std::move(value));
        return;
    }
    if (auto running = issuing_.find(name); running != issuing_.end()) {
        running->second->waiters.push_back(std::move(completion));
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
    auto result = issue(name);
    std::vector<std::function<void(CertificateResult)>> waiters;
    {
        std::lock_guard guard(lock_);
        // Leaves cleared meanwhile (new root, cleared folder): hand the result
        // to the callers that asked, but do not keep it.
        if (result.ok() && generation == generation_) {
            contextCache_.insert_or_assign(name, result.value());
            markContextCacheUsed(name);
            pruneContextCacheIfNeeded();
        }
        issuance->result = result;
        waiters = std::move(issuance->waiters);
        if (auto running = issuing_.find(name); running != issuing_.end() && running->second == issuance)
            issuing_.erase(running);
    }
    issued_.notify_all();
    for (auto& waiter : waiters) waiter(result);
    return result;
}

CertificateAuthority::CertificateResult CertificateAuthority::issue(const std::string& name) {
    if (auto status = ensureRootCA(); !status) return status.error();

    auto base = certificatesDirectory() / safeFileName(name);
    auto keyPath = fs::path(base.string() + ".key.pem");
    auto requestPath = fs::path(base.string() + ".csr.pem");
    auto certificatePath = fs::path(base.string() + ".cert.pem");
    auto extensionPath = fs::path(base.string() + ".ext");
    auto extension = extensionText(name);

    auto issueFiles = [&]() -> Status {
        if (auto status = prepareSecretFile(keyPath); !status) return status;
        auto request = runCommand(settings_.opensslPath,
                                  {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
                                   "-keyout", keyPath.string(), "-out", requestPath.string()});
        if (!request) return request.error();
        if (auto status = writeFileAtomically(extensionPath, extension); !status) return status;
        // One signing at a time: every signing reads and advances the root's serial file.
        std::lock_guard signing(signingLock_);
        auto signature =
            runCommand(settings_.opensslPath,
                       {"x509", "-req", "-sha256", "-days", "398", "-in", requestPath.string(), "-CA",
                        caCertificatePath().string(), "-CAkey", caKeyPath().string(), "-CAcreateserial",
                        "-out", certificatePath.string(), "-extfile", extensionPath.string()});
        if (!signature) {
            // openssl leaves an empty certificate behind; it must not pass for an issued leaf.
            std::error_code ignored;
            fs::remove(certificatePath, ignored);
            return signature.error();
        }
        return success();
    };

    bool reusable =
        fileExists(certificatePath) && fileExists(keyPath) && readWholeFile(extensionPath) == extension;
    if (reusable) {
        auto context = makeServerContext(certificatePath.string(), keyPath.string());
        if (context)
            return SignedCertificate{name, certificatePath.string(), keyPath.string(),
                                     std::move(context.value())};
        // Files that do not load (cut short by a crash, say) are issued anew.
    }
    if (auto status = issueFiles(); !status) return status.error();

    if (!fileExists(certificatePath))
        return CertificateAuthorityError::missingCertificate(certificatePath.string());
    auto context = makeServerContext(certificatePath.string(), keyPath.string());
    if (!context) return context.error();
    return SignedCertificate{name, certificatePath.string(), keyPath.string(), std::move(context.value())};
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
    std::map<std::string, SignedCertificate> released;
    {
        std::lock_guard guard(lock_);
        released.swap(contextCache_);
        contextCacheOrder_.clear();
        ++generation_;
    }
    // The contexts are freed here, outside the lock.
}

std::vector<std::string> CertificateAuthority::cachedCertificateHosts() const {
    std::lock_guard guard(lock_);
    return contextCacheOrder_;
}

Status CertificateAuthority::clearGeneratedCertificates() {
    clearCache();
    std::error_code error;
    if (fileExists(certificatesDirectory())) {
        fs::remove_all(certificatesDirectory(), error);
        if (error) return systemError(error, certificatesDirectory());
    }
    return createPrivateDirectories(certificatesDirectory());
}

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

Status CertificateAuthority::runPrivileged(const std::vector<std::string>& arguments) {
    auto& runner = *settings_.privilegedRunner;
    const std::string shell = "/bin/sh";
    auto result = runner.run(shell, arguments);
    auto line = joined(runner.commandLine(shell, arguments));
    if (!result.launched) return CertificateAuthorityError::systemError(line + ": " + result.launchError);
    if (result.succeeded()) return success();
    auto output = outputText(result);
    if (output.empty() && result.exitStatus == 126) output = "管理员授权已取消。";
    if (output.empty() && result.exitStatus == 127) output = "未获得管理员授权。";
    return CertificateAuthorityError::commandFailed(line, output);
}

// The paths travel as positional arguments of a fixed script, never inside it,
// so no path can change what the administrator command does.
Status CertificateAuthority::installSystemKeychainTrust() {
    return runPrivileged({"-c", "/usr/bin/install -D -m 0644 -- \"$1\" \"$2\" && exec \"$3\"",
                          "orlinth-trust", caCertificatePath().string(), settings_.systemAnchorPath.string(),
                          settings_.updateCACertificatesPath});
}

bool CertificateAuthority::isRootCATrustedForSSL() {
    if (!fileExists(caCertificatePath())) return false;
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
    auto chromium = chromiumNSSDatabase();
    if (fileExists(chromium / "cert9.db")) {
        if (auto status = removeRootFromDatabase(chromium); !status) return status;
    }
    for (const auto& profile : firefoxProfileDatabases()) {
        if (auto status = removeRootFromDatabase(profile); !status) return status;
    }
    // Nothing in the system store: nothing to remove, no administrator prompt.
    if (fileExists(settings_.systemAnchorPath)) {
        auto status =
            runPrivileged({"-c", "/bin/rm -f -- \"$1\" && exec \"$2\"", "orlinth-trust",
                           settings_.systemAnchorPath.string(), settings_.updateCACertificatesPath});
        if (!status) return status;
    }
    clearCache();
    std::error_code error;
    if (fileExists(settings_.rootDirectory)) {
        fs::remove_all(settings_.rootDirectory, error);
        if (error) return systemError(error, settings_.rootDirectory);
    }
    return success();
}

}  // namespace orlinth

#include "services/tls/CertificateAuthority.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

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
// A root is replaced this long before it ends; a leaf is reused only while it
// stays valid at least this long.
constexpr auto kRootRenewal = std::chrono::hours(24 * 30);
constexpr auto kLeafMinimumValidity = std::chrono::hours(24 * 7);
// The subject's common name may hold at most this many characters.
constexpr std::size_t kMaxCommonNameLength = 64;
constexpr const char* kShortLeafCommonName = "orlinth Intercepted Host";
const char* const kLeafSuffixes[] = {".key.pem", ".csr.pem", ".cert.pem", ".ext"};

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

// Creates `directory` and its missing parents user-only (0700).
Status createPrivateDirectories(const fs::path& directory) {
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        fs::path partial;
        for (const auto& element : directory) {
            partial /= element;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                return systemError(std::error_code(errno, std::generic_category()), partial);
        }
    }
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

// Writes a secret (a key) into `path`, user-only, never through a link.
Status writeSecretFile(const fs::path& path, const std::string& contents) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return systemError(std::error_code(errno, std::generic_category()), path);
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < contents.size()) {
        auto n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    int savedErrno = errno;
    ::close(fd);
    if (!ok)
        return systemError(std::error_code(savedErrno ? savedErrno : EIO, std::generic_category()), path);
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

// The file's bytes, refusing a symbolic link in the last place.
std::optional<std::string> readFileNoFollow(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string contents;
    char buffer[8192];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

// Marks a file as just used (its modification time), for pruning.
void touch(const fs::path& path) {
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

// ----- OpenSSL objects ------------------------------------------------------

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Pointer = std::unique_ptr<X509, X509Deleter>;
struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKeyPointer = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BIOPointer = std::unique_ptr<BIO, BIODeleter>;

X509Pointer readCertificate(const std::string& pem) {
    BIOPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Pointer certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return certificate;
}

PKeyPointer readPrivateKey(const std::string& pem) {
    BIOPointer bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PKeyPointer key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Whether an ASN.1 time lies after `moment`.
bool isAfter(const ASN1_TIME* time, std::chrono::system_clock::time_point moment) {
    time_t limit = std::chrono::system_clock::to_time_t(moment);
    return X509_cmp_time(time, &limit) > 0;
}

std::chrono::system_clock::time_point timePoint(const ASN1_TIME* time) {
    std::tm parts{};
    if (ASN1_TIME_to_tm(time, &parts) != 1) return {};
    return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

// The PEM text of a private key (PKCS #8, unencrypted), as openssl writes it.
std::string privateKeyPEM(EVP_PKEY* key) {
    BIOPointer bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioText(bio.get());
}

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
    BIOPointer bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), request) != 1) return {};
    return bioText(bio.get());
}

std::string certificatePEM(X509* certificate) {
    BIOPointer bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
    return bioText(bio.get());
}

// OpenSSL's queued error texts, one line each, and the queue emptied.
std::string openSSLErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty()) text += '\n';
        text += line;
    }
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

using ContextResult = Result<std::shared_ptr<boost::asio::ssl::context>, CertificateAuthorityError>;

// A TLS server context (TLS 1.2 and later, "http/1.1" offered) whose
// certificate and key `load` puts in; `certificatePath` names it in errors.
template <class Load>
ContextResult makeServerContext(const std::string& certificatePath, Load load) {
    namespace ssl = boost::asio::ssl;
    try {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        load(*context);
        if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
            ERR_clear_error();
            return CertificateAuthorityError::systemError("private key does not match the certificate: " +
                                                          certificatePath);
        }
        SSL_CTX_set_alpn_select_cb(context->native_handle(), selectHTTP11, nullptr);
        return context;
    } catch (const boost::system::system_error& error) {
        return CertificateAuthorityError::systemError(error.code().message() + ": " + certificatePath);
    }
}

// From the leaf's files (every certificate of the file, in order, then the key).
ContextResult makeServerContext(const std::string& certificatePath, const std::string& keyPath) {
    return makeServerContext(certificatePath, [&](boost::asio::ssl::context& context) {
        context.use_certificate_chain_file(certificatePath);
        context.use_private_key_file(keyPath, boost::asio::ssl::context::pem);
    });
}

// From a leaf just issued, as its files hold it (no second parse of the key).
ContextResult makeServerContext(const std::string& certificatePath, X509* leaf, EVP_PKEY* key) {
    return makeServerContext(certificatePath, [&](boost::asio::ssl::context& context) {
        if (SSL_CTX_use_certificate(context.native_handle(), leaf) != 1 ||
            SSL_CTX_use_PrivateKey(context.native_handle(), key) != 1) {
            ERR_clear_error();
            throw boost::system::system_error(std::make_error_code(std::errc::invalid_argument));
        }
    });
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

// The root as last found sound: which files it was read from, when it ends,
// and its certificate (to check leaves against).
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

    static std::optional<FileIdentity> identify(const fs::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return FileIdentity{
            info.st_dev, info.st_ino, info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
    }
};

void CertificateAuthority::KeyDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

Status CertificateAuthority::requireLocations() const {
    if (settings_.rootDirectory.empty() || !settings_.rootDirectory.is_absolute())
        return CertificateAuthorityError::systemError(paths::missingHomeDescription());
    return success();
}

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

// ----- leaf keys ------------------------------------------------------------

namespace {

EVP_PKEY* generateLeafKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    ERR_clear_error();
    return key;
}

}  // namespace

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
        LeafKey key(generateLeafKey());
        std::lock_guard guard(lock_);
        if (!key) {
            refilling_ = false;
            return;
        }
        leafKeys_.push_back(std::move(key));
    }
}

// A key made ahead when one is ready (the pool is refilled in the
// background), else one made now. Each key serves one leaf only.
CertificateAuthority::LeafKey CertificateAuthority::takeLeafKey() {
    LeafKey key;
    {
        std::lock_guard guard(lock_);
        if (!leafKeys_.empty()) {
            key = std::move(leafKeys_.back());
            leafKeys_.pop_back();
        }
    }
    if (settings_.leafKeysAhead > 0) primeLeafKeys();
    if (!key) key.reset(generateLeafKey());
    return key;
}

// ----- leaves ---------------------------------------------------------------

std::string CertificateAuthority::leafCommonName(const std::string& certificateHost) {
    return characterCount(certificateHost) > kMaxCommonNameLength ? kShortLeafCommonName : certificateHost;
}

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

namespace {

// Whether a leaf may serve: signed by this root and valid from now until at
// least a week ahead.
bool leafStillServes(X509* leaf, X509* root, std::chrono::system_clock::time_point& notAfter) {
    EVP_PKEY* rootKey = X509_get0_pubkey(root);
    auto now = std::chrono::system_clock::now();
    bool serves = rootKey && X509_check_issued(root, leaf) == X509_V_OK && X509_verify(leaf, rootKey) == 1 &&
                  !isAfter(X509_get0_notBefore(leaf), now) &&
                  isAfter(X509_get0_notAfter(leaf), now + kLeafMinimumValidity);
    ERR_clear_error();
    if (serves) notAfter = timePoint(X509_get0_notAfter(leaf));
    return serves;
}

bool leafStillServes(const std::string& certificatePEM, X509* root,
                     std::chrono::system_clock::time_point& notAfter) {
    auto leaf = readCertificate(certificatePEM);
    return leaf && leafStillServes(leaf.get(), root, notAfter);
}

}  // namespace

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

    auto base = certificatesDirectory() / safeFileName(name);
    auto keyPath = fs::path(base.string() + ".key.pem");
    auto requestPath = fs::path(base.string() + ".csr.pem");
    auto certificatePath = fs::path(base.string() + ".cert.pem");
    auto extensionPath = fs::path(base.string() + ".ext");
    auto extension = extensionText(name);

    // Issues the four files; the new leaf and its key stay in hand.
    X509Pointer leaf;
    LeafKey key;
    auto issueFiles = [&]() -> Status {
        // The key was made ahead (or is made now) in process; the request
        // names the host (or, when it is too long for that, a short name).
        key = takeLeafKey();
        if (!key) return CertificateAuthorityError::systemError("无法生成站点证书私钥：" + name);
        auto request = certificateRequest(key.get(), leafCommonName(name));
        auto requestText = request ? requestPEM(request.get()) : std::string();
        if (requestText.empty()) return CertificateAuthorityError::systemError("无法生成证书请求：" + name);
        if (auto status = writeSecretFile(keyPath, privateKeyPEM(key.get())); !status) return status;
        if (auto status = writeFileAtomically(requestPath, requestText); !status) return status;
        if (auto status = writeFileAtomically(extensionPath, extension); !status) return status;
        if (settings_.beforeSigning) settings_.beforeSigning(name);
        // Signed in process with the root's key held in memory. Serial
        // numbers are random, so signings need no order among themselves.
        std::string signingError;
        leaf = signLeaf(request.get(), root.value()->certificate.get(), root.value()->key.get(), extension,
                        signingError);
        auto certificate = leaf ? certificatePEM(leaf.get()) : std::string();
        if (certificate.empty())
            return CertificateAuthorityError::systemError("无法签发站点证书：" + name +
                                                          (signingError.empty() ? "" : "\n" + signingError));
        // Replaced in one step: an issuance cut short leaves no partial certificate.
        return writeFileAtomically(certificatePath, certificate);
    };

    std::optional<std::string> certificateText;
    if (fileExists(keyPath) && readWholeFile(extensionPath) == extension)
        certificateText = readWholeFile(certificatePath);
    if (certificateText && leafStillServes(*certificateText, root.value()->certificate.get(), notAfter)) {
        auto context = makeServerContext(certificatePath.string(), keyPath.string());
        if (context) {
            touch(certificatePath);
            return SignedCertificate{name, certificatePath.string(), keyPath.string(),
                                     std::move(context.value())};
        }
        // Files that do not load (cut short by a crash, say) are issued anew.
    }
    issuedAnew = true;
    if (auto status = issueFiles(); !status) return status.error();

    if (!fileExists(certificatePath))
        return CertificateAuthorityError::missingCertificate(certificatePath.string());
    if (!leafStillServes(leaf.get(), root.value()->certificate.get(), notAfter))
        return CertificateAuthorityError::systemError("新签发的站点证书无法通过根证书验证：" +
                                                      certificatePath.string());
    auto context = makeServerContext(certificatePath.string(), leaf.get(), key.get());
    if (!context) return context.error();
    return SignedCertificate{name, certificatePath.string(), keyPath.string(), std::move(context.value())};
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
        for (const char* suffix : kLeafSuffixes) {
            if (!fileName.ends_with(suffix)) continue;
            auto& host = hosts[fileName.substr(0, fileName.size() - std::strlen(suffix))];
            host.files.push_back(entry.path());
            std::error_code timeError;
            auto modified = entry.last_write_time(timeError);
            if (!timeError && std::string_view(suffix) == ".cert.pem") host.used = modified;
            break;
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

#include "services/tls/CertificateAuthoritySupport.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <thread>

namespace orlinth::certificate_support {
namespace fs = std::filesystem;

namespace {

// Tools that never wait for a person get a generous hang guard.
constexpr std::chrono::minutes kToolTimeout{2};

struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BIOPointer = std::unique_ptr<BIO, BIODeleter>;

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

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

bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// ----- OpenSSL objects ------------------------------------------------------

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

// ----- text and commands ----------------------------------------------------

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

std::string lowercased(const std::string& text) {
    std::string result;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(result);
    return result;
}

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        line += word;
    }
    return line;
}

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

}  // namespace orlinth::certificate_support

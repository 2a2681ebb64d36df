#pragma once

#include <openssl/types.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/model/Result.hpp"
#include "core/platform/ChildProcess.hpp"
#include "services/tls/PrivilegedCommandRunner.hpp"

namespace orlinth {

// What went wrong in the certificate authority. The description is the text
// shown to the user, unchanged.
class CertificateAuthorityError {
public:
    enum class Kind {
        commandFailed,       // a tool exited non-zero: command line and its output
        missingCertificate,  // the leaf certificate file is absent after issuance
        invalidHostname,     // the host normalizes to nothing
        systemError,         // a file could not be created or removed, a tool could not start
        issuanceBusy,        // too many leaves are waiting to be issued: the host
        rootNeedsInstall,    // the root is missing, damaged or expired: what is wrong
    };

    static CertificateAuthorityError commandFailed(std::string commandLine, std::string output);
    static CertificateAuthorityError missingCertificate(std::string path);
    static CertificateAuthorityError invalidHostname();
    static CertificateAuthorityError systemError(std::string message);
    static CertificateAuthorityError issuanceBusy(std::string host);
    // `problem` (see CertificateAuthority::rootProblem), then what the user
    // does about it: install the root again, which makes a new one.
    static CertificateAuthorityError rootNeedsInstall(std::string problem);

    Kind kind() const { return kind_; }
    // commandFailed: the command line; missingCertificate: the path;
    // issuanceBusy: the certificate host; rootNeedsInstall: the problem.
    const std::string& subject() const { return subject_; }
    // commandFailed: the tool's output; systemError: the system's message.
    const std::string& detail() const { return detail_; }
    std::string description() const;

private:
    CertificateAuthorityError(Kind kind, std::string subject, std::string detail)
        : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}
    Kind kind_;
    std::string subject_;
    std::string detail_;
};

// Where the certificate authority keeps its files and which tools it runs. One
// place, so that tests point everything at temporary directories and fakes.
struct CertificateAuthoritySettings {
    // <root>/orlinthRootCA.pem, orlinthRootCA.key.pem, Generated/.
    std::filesystem::path rootDirectory;
    // The user's home and XDG data home: where the browsers' NSS databases are.
    std::filesystem::path homeDirectory;
    std::filesystem::path dataHome;
    std::string opensslPath = "/usr/bin/openssl";
    std::string certutilPath = "/usr/bin/certutil";
    // The system-wide trust anchor and the tool that rebuilds the system bundle.
    std::filesystem::path systemAnchorPath = "/usr/local/share/ca-certificates/orlinth-root-ca.crt";
    std::string updateCACertificatesPath = "/usr/sbin/update-ca-certificates";
    std::shared_ptr<PrivilegedCommandRunner> privilegedRunner;

    // Limits that keep a flood of new host names (a web page can make one)
    // from costing unbounded work and disk: distinct hosts waiting for a
    // leaf (more are answered with `issuanceBusy` at once), how long a failed
    // issuance is answered from memory, how many hosts keep their leaf files
    // (the least recently used beyond are removed), and how many leaf keys
    // are generated ahead in the background (RSA ones; ECDSA keys are made
    // when needed, which is cheap).
    std::size_t maxPendingIssuances = 16;
    std::chrono::seconds failureMemory{60};
    std::size_t maxGeneratedCertificateHosts = 1000;
    std::size_t leafKeysAhead = 4;

    // The session tickets of intercepted connections are made with one key
    // for every leaf context, kept in memory only: a new key every
    // `sessionTicketKeyRotation`, the one before still accepted for as long
    // again (a ticket it made is renewed). `sessionTicketClock` is empty in
    // the program (the steady clock); tests move time on with it.
    std::chrono::seconds sessionTicketKeyRotation{3600};
    std::function<std::chrono::steady_clock::time_point()> sessionTicketClock;

    // Called on the issuing thread just before each leaf is signed, with its
    // certificate host. Empty in the program; tests hold issuance there.
    std::function<void(const std::string& certificateHost)> beforeSigning;

    // The real locations: $XDG_DATA_HOME/orlinth/Certificates (default
    // ~/.local/share), the user's home, pkexec. Without an absolute data
    // folder the locations stay empty and every operation fails with
    // `paths::missingHomeDescription()`.
    static CertificateAuthoritySettings fromEnvironment();
};

class SessionTicketKeys;

// The local root certificate authority: a root key and certificate made with
// openssl (leaves are signed in process with that key), trust in the browsers' NSS databases and the system
// bundle, and per host leaf certificates loaded into ready TLS server contexts (at most 256 in memory, least
// recently used evicted first).
//
// The parts live in files of their own: CertificateAuthority.cpp (errors,
// settings, host-name rules), CertificateAuthorityRoot.cpp (the root's
// lifecycle), CertificateAuthorityIssuance.cpp (leaf keys, signing, the
// issuance table), CertificateAuthorityLeafStore.cpp (leaf files, the context
// cache, pruning), CertificateAuthorityTrust.cpp (NSS databases and the
// system bundle); LeafServerContext.* makes the TLS server contexts.
class CertificateAuthority {
public:
    // Every certificate host gets a leaf of each type: an ECDSA P-256 one,
    // which clients that accept ECDSA signatures are served (its handshake
    // signature is far cheaper), and an RSA-2048 one for clients that offer
    // no ECDSA signature algorithm.
    enum class LeafKeyType { ecdsa, rsa };

    struct SignedCertificate {
        std::string certificateHost;
        // The ECDSA leaf: B.cert.pem and B.key.pem.
        std::string certificatePath;
        std::string privateKeyPath;
        // The RSA leaf: B.rsa-cert.pem and B.rsa-key.pem.
        std::string rsaCertificatePath;
        std::string rsaPrivateKeyPath;
        // TLS server context with both leaves and their keys (OpenSSL serves
        // the one the client's signature algorithms allow, ECDSA first);
        // offers only "http/1.1" in application-layer protocol negotiation;
        // session tickets with the authority's shared ticket keys, sessions
        // bound to this host and root.
        std::shared_ptr<boost::asio::ssl::context> sslContext;
    };

    using CertificateResult = Result<SignedCertificate, CertificateAuthorityError>;
    using Status = Result<std::monostate, CertificateAuthorityError>;

    static constexpr std::size_t maxContextCacheEntries = 256;
    static constexpr const char* rootCommonName = "orlinth Local Root CA";

    explicit CertificateAuthority(CertificateAuthoritySettings settings);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    // The process-wide instance, created on first use with the real locations
    // and never destroyed.
    static CertificateAuthority& shared();

    const CertificateAuthoritySettings& settings() const { return settings_; }
    std::filesystem::path caCertificatePath() const;
    std::filesystem::path caKeyPath() const;
    std::filesystem::path certificatesDirectory() const;

    // The state of the root's two files as they are on disk.
    enum class RootCondition {
        sound,     // a matching certificate authority pair, valid for more than 30 days
        expiring,  // sound, but it ends within 30 days
        missing,   // neither file is there
        damaged,   // one file missing or unreadable, a key of another root, not a CA
        expired,   // sound but past its end
    };
    // Reads both files; creates and changes nothing.
    RootCondition rootCondition() const;
    // Whether leaves can be signed with a root in `condition` (sound or expiring).
    static bool isUsable(RootCondition condition);
    // What is wrong with a root in `condition`, for the user; empty for a sound one.
    static std::string rootProblem(RootCondition condition);

    // Creates the root when it is missing. A root whose two files do not
    // load as a matching pair, or that has ended or ends within 30 days, is
    // replaced: the leaves are cleared, the new root goes into every trust
    // store that held the old one, and a notice says so (see takeNotices).
    // Only the steps that install trust at the same time (the panel's and
    // `orlinthctl cert install`) and the proxy's start call it; issuance
    // never makes or replaces a root.
    Status ensureRootCA();

    // Texts for the user about what the authority did on its own (a root
    // replaced), oldest first; each is handed out once. The engine reports
    // them as `failure` events.
    std::vector<std::string> takeNotices();

    // Starts generating RSA leaf keys ahead in the background (the engine
    // calls it when interception starts), so that a new host costs no RSA
    // key generation (an ECDSA key is made on the spot: it is cheap).
    void primeLeafKeys();

    // Ends the background work (keys ahead, queued issuances) and waits for
    // what is running; later asynchronous issuance fails at once.
    void stopBackgroundWork();

    // Blocking: returns the leaf for `host`, issuing it (in process, signed
    // with the root's key) when its files are missing or stale. The root is
    // used as it is on disk: a missing, damaged or expired root fails with
    // `rootNeedsInstall` (a root is made only by ensureRootCA). Never call it
    // on an event loop for a host that may need issuance; use
    // asyncSignedCertificate there.
    CertificateResult signedCertificate(const std::string& host);

    // Without blocking the caller: a cached leaf (or an invalid host) calls
    // `completion` at once on the calling thread; otherwise issuance runs on
    // the authority's worker threads and `completion` is called there.
    // Concurrent requests for one certificate host share one issuance. A host
    // whose issuance failed within `failureMemory` gets that failure at once;
    // a new host while `maxPendingIssuances` hosts wait gets `issuanceBusy`.
    void startSignedCertificate(const std::string& host, std::function<void(CertificateResult)> completion);

    // The same as an asynchronous operation: a cached leaf completes at once,
    // otherwise issuance runs on the authority's worker threads. Concurrent
    // requests for one certificate host share one issuance. The completion
    // handler runs on its associated executor, else on `executor`, whose
    // execution context must outlive the operation.
    template <class CompletionToken>
    auto asyncSignedCertificate(std::string host, boost::asio::any_io_executor executor,
                                CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(CertificateResult)>(
            [this](auto handler, std::string requestedHost, boost::asio::any_io_executor fallback) {
                auto handlerExecutor = boost::asio::get_associated_executor(handler, fallback);
                auto work = std::make_shared<boost::asio::executor_work_guard<decltype(handlerExecutor)>>(
                    handlerExecutor);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                startSignedCertificate(requestedHost, [shared, work](CertificateResult result) {
                    auto target = work->get_executor();
                    boost::asio::post(target, [shared, work, result = std::move(result)]() mutable {
                        (*shared)(std::move(result));
                        work->reset();
                    });
                });
            },
            token, std::move(host), std::move(executor));
    }

    // The user's trust: the root is added with certutil, nickname
    // "orlinth Local Root CA" and trust "C,," (a CA for TLS servers), to the
    // NSS database Chromium reads (created empty when missing) and to every
    // Firefox profile database found; an earlier certificate of that nickname
    // is removed first.
    Status installLoginKeychainTrust();
    // The system's trust, in one administrator command (pkexec, or directly
    // when already root): "/bin/sh -c <systemTrustScript> orlinth-trust
    // <anchor> <update-ca-certificates> <openssl>" with the root certificate
    // on standard input. The script checks as root that the input is exactly
    // one PEM certificate of a certificate authority, writes it as the anchor
    // (mode 0644, through a new temporary file renamed into place, never
    // following a link) and rebuilds the system bundle. The paths are
    // arguments of the script, never part of it. Succeeds only when the
    // anchor read back afterwards holds this root (a step that ended well
    // but wrote nothing is a failure).
    Status installSystemKeychainTrust();
    static const char* const systemTrustScript;
    // True when the root can sign (its two files are a usable pair, see
    // isUsable), Chromium's NSS database holds a
    // certificate of the nickname that `certutil -V -u L` accepts as a CA for
    // TLS servers at this moment (trusted and within its validity), and that
    // certificate is this root (the same DER encoding), not an earlier one.
    // Any failure gives false.
    bool isRootCATrustedForSSL();
    // Empties the cache and the "Generated" folder; the root stays.
    Status clearGeneratedCertificates();
    // Empties only the in-memory cache (the files stay), for a process that
    // learns that another one removed the root.
    void forgetLoadedCertificates();
    // Removes the root from every NSS database above and from the system
    // bundle (only when the anchor file exists, so no prompt otherwise), then
    // the cache and the whole certificate folder. What is not there counts
    // as removed.
    Status deleteRootCA();

    // The NSS database Chromium reads: ~/.pki/nssdb when it exists, else
    // $XDG_DATA_HOME/pki/nssdb.
    std::filesystem::path chromiumNSSDatabase() const;
    // Every Firefox profile folder (classic, snap, flatpak) holding a cert9.db.
    std::vector<std::filesystem::path> firefoxProfileDatabases() const;

    // Certificate hosts held in memory, least recently used first.
    std::vector<std::string> cachedCertificateHosts() const;

    // Host-name rules (pure functions).
    static std::string normalize(const std::string& host);
    static std::string certificateHost(const std::string& normalizedHost);
    static std::string safeFileName(const std::string& certificateHost);
    // The extension text of a leaf (file B.ext or B.rsa-ext): an ECDSA key
    // is only for signatures, an RSA key also for key encipherment.
    static std::string extensionText(const std::string& certificateHost, LeafKeyType type);
    // The file names of the leaf of `type` for a safe file name B: key,
    // certificate request, certificate and extension text. The ECDSA leaf
    // has the plain names (B.key.pem, B.csr.pem, B.cert.pem, B.ext), the RSA
    // leaf B.rsa-key.pem, B.rsa-csr.pem, B.rsa-cert.pem, B.rsa-ext; no safe
    // file name makes one of these the name of another host's file.
    struct LeafFiles {
        std::filesystem::path key;
        std::filesystem::path request;
        std::filesystem::path certificate;
        std::filesystem::path extension;
    };
    static LeafFiles leafFiles(const std::filesystem::path& directory, const std::string& safeFileName,
                               LeafKeyType type);
    static bool isIPAddress(const std::string& text);
    // The subject's common name of a leaf: the host itself, or for a host
    // longer than a common name may be (64 characters) a short fixed name
    // (the host is in the subject alternative name either way).
    static std::string leafCommonName(const std::string& certificateHost);

private:
    struct Issuance {
        std::optional<CertificateResult> result;
        std::vector<std::function<void(CertificateResult)>> waiters;
    };
    struct CacheEntry {
        SignedCertificate certificate;
        std::chrono::system_clock::time_point notAfter;
    };
    struct RememberedFailure {
        std::chrono::steady_clock::time_point until;
        CertificateAuthorityError error;
    };
    struct RootState;
    struct Leaf;
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const;
    };
    using LeafKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

    // Under `lock_`: the cached leaf or remembered failure of a host, if any.
    std::optional<CertificateResult> lookUpLocked(const std::string& certificateHost);
    CertificateResult runIssuance(const std::string& certificateHost,
                                  const std::shared_ptr<Issuance>& issuance, std::uint64_t generation);
    CertificateResult issue(const std::string& certificateHost,
                            std::chrono::system_clock::time_point& notAfter, std::uint64_t& generation,
                            bool& issuedAnew);
    // Whether `leaf` may serve as the leaf of `type`: a key of that type,
    // signed by `root` and valid from now until at least a week ahead (then
    // `notAfter` is its end).
    static bool leafStillServes(X509* leaf, X509* root, LeafKeyType type,
                                std::chrono::system_clock::time_point& notAfter);
    // The leaf of `type` as its files hold it, when they may serve: the
    // extension file says `extensionText`, the certificate serves (above)
    // and the key is its key. Nothing otherwise (missing, stale, of another
    // root or of another key type, cut short): the caller issues it anew. A
    // leaf loaded is marked as just used.
    static std::optional<Leaf> loadStoredLeaf(const LeafFiles& files, const std::string& extensionText,
                                              LeafKeyType type, X509* root);
    // Makes the key, request, extension and certificate files of one leaf.
    std::optional<CertificateAuthorityError> issueLeaf(const std::string& certificateHost, LeafKeyType type,
                                                       const LeafFiles& files, const RootState& root,
                                                       Leaf& leaf);
    // The root to sign with. `repair`: a missing root is made and an unusable
    // or expiring one replaced (ensureRootCA); otherwise the root must be
    // usable as it is, or the result is `rootNeedsInstall`.
    enum class RootUse { repair, asItIs };
    Result<std::shared_ptr<const RootState>, CertificateAuthorityError> currentRoot(RootUse use);
    Status replaceRoot(const std::string& reason);
    Status createRoot();
    Status removeGeneratedFiles();
    void pruneGeneratedFolder(const std::string& keep);
    LeafKey takeLeafKey(LeafKeyType type);
    void refillLeafKeys();
    void addNotice(std::string text);
    Status requireLocations() const;
    void markContextCacheUsed(const std::string& certificateHost);
    void pruneContextCacheIfNeeded();
    void clearCache();

    Status addRootToDatabase(const std::filesystem::path& database);
    Status removeRootFromDatabase(const std::filesystem::path& database);
    Status runPrivileged(const std::vector<std::string>& arguments, const std::string& standardInput);

    CertificateAuthoritySettings settings_;
    // One ticket key set for every leaf context (each context holds it too).
    std::shared_ptr<SessionTicketKeys> ticketKeys_;

    mutable std::mutex lock_;  // guards the fields below, never held while calling out
    std::map<std::string, CacheEntry> contextCache_;
    std::vector<std::string> contextCacheOrder_;
    std::unordered_map<std::string, std::shared_ptr<Issuance>> issuing_;
    std::unordered_map<std::string, RememberedFailure> failures_;
    std::condition_variable issued_;
    std::uint64_t generation_ = 0;   // bumped when the leaves are cleared
    std::vector<LeafKey> leafKeys_;  // RSA keys made ahead
    bool refilling_ = false;
    bool stopping_ = false;
    std::vector<std::string> notices_;

    std::mutex rootLock_;                    // serialises root checks and creation (held while openssl runs)
    std::shared_ptr<const RootState> root_;  // the last root found sound; under rootLock_
    boost::asio::thread_pool workers_;
};

}  // namespace orlinth

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "CertificateAuthorityFixture.hpp"
#include "core/platform/Paths.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

unsigned permissionsOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Verifies `leaf` against `root` for `host` (a name or an IP address).
ProcessResult verifyLeaf(const fs::path& root, const fs::path& leaf, const std::string& host) {
    bool ip = CertificateAuthority::isIPAddress(host);
    return runProcess("/usr/bin/openssl", {"verify", "-CAfile", root.string(), "-purpose", "sslserver",
                                           ip ? "-verify_ip" : "-verify_hostname", host, leaf.string()});
}

// Whether the certificate is still valid `days` days from now.
bool validFor(const fs::path& certificate, int days) {
    return runProcess("/usr/bin/openssl", {"x509", "-noout", "-checkend", std::to_string(days * 86400), "-in",
                                           certificate.string()})
        .succeeded();
}

// Signs the root again with its own key, valid from ten days ago until yesterday.
void expireRoot(const fs::path& certificate, const fs::path& key) {
    auto certificateText = readFile(certificate), keyText = readFile(key);
    auto bio = [](const std::string& text) {
        return std::unique_ptr<BIO, decltype(&BIO_free)>(
            BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    };
    std::unique_ptr<X509, decltype(&X509_free)> root(
        PEM_read_bio_X509(bio(certificateText).get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> signer(
        PEM_read_bio_PrivateKey(bio(keyText).get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    ASSERT_TRUE(root && signer);
    X509_gmtime_adj(X509_getm_notBefore(root.get()), -10 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(root.get()), -86400);
    ASSERT_GT(X509_sign(root.get(), signer.get(), EVP_sha256()), 0);
    std::unique_ptr<BIO, decltype(&BIO_free)> output(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(output.get(), root.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(output.get(), &data);
    writeFile(certificate, std::string(data, static_cast<std::size_t>(length)));
}

// Every file below `folder` with its bytes; nothing when the folder is missing.
std::map<fs::path, std::string> filesBelow(const fs::path& folder) {
    std::map<fs::path, std::string> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        files[entry.path()] = entry.is_regular_file() ? readFile(entry.path()) : "<folder>";
    return files;
}

}  // namespace

using CertificateAuthorityTest = CertificateAuthorityFixture;

TEST_F(CertificateAuthorityTest, IssuanceNeverMakesOrReplacesTheRootAndSaysHowToInstallOne) {
    auto otherKey = temporary_.path() / "other.key.pem";
    ASSERT_TRUE(runProcess("/usr/bin/openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                "rsa_keygen_bits:2048", "-out", otherKey.string()})
                    .succeeded());
    auto authority = makeAuthority();
    using Condition = CertificateAuthority::RootCondition;
    struct Case {
        const char* name;
        std::function<void()> damage;
        Condition condition;
        std::string problem;
    };
    const std::string damaged = "本地根证书文件不完整或证书与私钥不匹配";
    const std::vector<Case> cases{
        {"no root at all", [&] { fs::remove_all(settings().rootDirectory); }, Condition::missing,
         "本地根证书不存在"},
        {"key removed", [&] { fs::remove(authority->caKeyPath()); }, Condition::damaged, damaged},
        {"certificate removed", [&] { fs::remove(authority->caCertificatePath()); }, Condition::damaged,
         damaged},
        {"key of another root",
         [&] { fs::copy_file(otherKey, authority->caKeyPath(), fs::copy_options::overwrite_existing); },
         Condition::damaged, damaged},
        {"ended yesterday", [&] { expireRoot(authority->caCertificatePath(), authority->caKeyPath()); },
         Condition::expired, "本地根证书已过期"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A sound root that signed a leaf, which is then no longer in memory.
        ASSERT_TRUE(authority->ensureRootCA());
        ASSERT_TRUE(authority->signedCertificate("api.example.com").ok());
        ASSERT_TRUE(authority->clearGeneratedCertificates());
        authority->takeNotices();
        c.damage();
        auto before = filesBelow(settings().rootDirectory);
        EXPECT_EQ(authority->rootCondition(), c.condition);

        auto leaf = authority->signedCertificate("api.example.com");
        ASSERT_FALSE(leaf.ok());
        EXPECT_EQ(leaf.error().kind(), CertificateAuthorityError::Kind::rootNeedsInstall);
        EXPECT_EQ(
            leaf.error().description(),
            c.problem + "。请运行 orlinthctl cert install 或在面板中安装根证书，以生成并信任新的根证书。");
        // The engine's asynchronous path too.
        std::promise<CertificateAuthority::CertificateResult> asynchronous;
        authority->startSignedCertificate("www.other.org",
                                          [&](CertificateAuthority::CertificateResult result) {
                                              asynchronous.set_value(std::move(result));
                                          });
        auto later = asynchronous.get_future().get();
        ASSERT_FALSE(later.ok());
        EXPECT_EQ(later.error().kind(), CertificateAuthorityError::Kind::rootNeedsInstall);

        // Nothing was made or replaced, not even a folder, and nobody is told
        // of a new root.
        EXPECT_EQ(filesBelow(settings().rootDirectory), before);
        EXPECT_TRUE(authority->takeNotices().empty());
        EXPECT_FALSE(authority->isRootCATrustedForSSL());
    }

    // A root near its end still signs; it is renewed where trust is installed.
    fs::remove_all(settings().rootDirectory);
    makeRoot(authority->caCertificatePath(), authority->caKeyPath(), 20);
    authority->forgetLoadedCertificates();  // as the root monitor does for a root put in place
    auto nearItsEnd = readFile(authority->caCertificatePath());
    EXPECT_EQ(authority->rootCondition(), Condition::expiring);
    auto leaf = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(leaf.ok()) << leaf.error().description();
    EXPECT_TRUE(
        verifyLeaf(authority->caCertificatePath(), leaf->certificatePath, "api.example.com").succeeded());
    EXPECT_EQ(readFile(authority->caCertificatePath()), nearItsEnd);
    ASSERT_TRUE(authority->ensureRootCA());
    EXPECT_NE(readFile(authority->caCertificatePath()), nearItsEnd);
    EXPECT_EQ(authority->rootCondition(), Condition::sound);
}

TEST_F(CertificateAuthorityTest, RootIsCreatedOnceWithItsSubjectExtensionsAndPrivateFiles) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA()) << authority->ensureRootCA().error().description();

    auto root = authority->caCertificatePath();
    EXPECT_EQ(root, settings().rootDirectory / "orlinthRootCA.pem");
    EXPECT_EQ(authority->caKeyPath(), settings().rootDirectory / "orlinthRootCA.key.pem");
    auto text = describeCertificate(root, {"-subject", "-nameopt", "RFC2253", "-text"});
    EXPECT_NE(text.find("subject=OU=Local HTTPS Interception,O=orlinth,CN=orlinth Local Root CA"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos);
    EXPECT_NE(text.find("Certificate Sign, CRL Sign"), std::string::npos);
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_TRUE(validFor(root, 824));
    EXPECT_FALSE(validFor(root, 826));

    // The key is a secret: its folders and the file are the user's alone.
    EXPECT_EQ(permissionsOf(authority->caKeyPath()), 0600u);
    EXPECT_EQ(permissionsOf(settings().rootDirectory), 0700u);
    EXPECT_EQ(permissionsOf(authority->certificatesDirectory()), 0700u);

    auto before = readFile(root);
    ASSERT_TRUE(authority->ensureRootCA());
    EXPECT_EQ(readFile(root), before);
}

TEST_F(CertificateAuthorityTest, RootWhoseFilesDoNotLoadAsAMatchingPairIsReplacedAndItsLeavesCleared) {
    auto otherKey = temporary_.path() / "other.key.pem";
    ASSERT_TRUE(runProcess("/usr/bin/openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                "rsa_keygen_bits:2048", "-out", otherKey.string()})
                    .succeeded());
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    const std::vector<std::pair<std::string, std::function<void()>>> damages{
        {"key file alone", [&] { fs::remove(authority->caCertificatePath()); }},
        {"certificate file alone", [&] { fs::remove(authority->caKeyPath()); }},
        {"empty key file (creation cut short)", [&] { writeFile(authority->caKeyPath(), ""); }},
        {"key of another root",
         [&] { fs::copy_file(otherKey, authority->caKeyPath(), fs::copy_options::overwrite_existing); }},
    };
    for (const auto& [damage, apply] : damages) {
        SCOPED_TRACE(damage);
        ASSERT_TRUE(authority->signedCertificate("api.example.com").ok());
        authority->takeNotices();
        auto before =
            fs::exists(authority->caCertificatePath()) ? readFile(authority->caCertificatePath()) : "";
        apply();

        auto status = authority->ensureRootCA();
        ASSERT_TRUE(status) << status.error().description();
        auto root = authority->caCertificatePath();
        EXPECT_NE(readFile(root), before);
        EXPECT_TRUE(validFor(root, 824));
        auto key =
            runProcess("/usr/bin/openssl", {"pkey", "-pubout", "-in", authority->caKeyPath().string()});
        EXPECT_EQ(key.standardOutput, describeCertificate(root, {"-pubkey"}));
        EXPECT_EQ(permissionsOf(authority->caKeyPath()), 0600u);
        EXPECT_TRUE(fs::is_empty(authority->certificatesDirectory()));
        EXPECT_TRUE(authority->cachedCertificateHosts().empty());
        EXPECT_EQ(authority->takeNotices(),
                  std::vector<std::string>{
                      "本地根证书文件不完整或证书与私钥不匹配，已重新生成根证书并清除已签发的站点证书。"});

        auto leaf = authority->signedCertificate("api.example.com");
        ASSERT_TRUE(leaf.ok()) << leaf.error().description();
        EXPECT_TRUE(verifyLeaf(root, leaf->certificatePath, "api.example.com").succeeded());
    }
}

TEST_F(CertificateAuthorityTest, ExpiredShortLivedForeignAndCutShortLeavesAreIssuedAgain) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    auto issued = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(issued.ok()) << issued.error().description();
    auto root = authority->caCertificatePath();
    auto rootKey = authority->caKeyPath();
    // Another root with the very same names.
    auto foreign = temporary_.path() / "foreign" / "root.pem";
    auto foreignKey = temporary_.path() / "foreign" / "root.key.pem";
    makeRoot(foreign, foreignKey, 825);

    struct Case {
        const char* name;
        fs::path signer;
        fs::path signerKey;
        long fromDays;
        long untilDays;
        bool cutShort;
        bool reused;
    };
    for (const bool rsa : {false, true}) {
        // Either leaf of the host is judged on its own; the other one stays.
        const auto& certificatePath = rsa ? issued->rsaCertificatePath : issued->certificatePath;
        const auto& keyPath = rsa ? issued->rsaPrivateKeyPath : issued->privateKeyPath;
        const auto& otherPath = rsa ? issued->certificatePath : issued->rsaCertificatePath;
        for (const auto& c :
             {Case{"expired two days ago", root, rootKey, -400, -2, false, false},
              Case{"ends within a week", root, rootKey, -300, 3, false, false},
              Case{"signed by another root of the same name", foreign, foreignKey, -1, 300, false, false},
              Case{"cut short", root, rootKey, -1, 300, true, false},
              Case{"sound", root, rootKey, -1, 300, false, true}}) {
            SCOPED_TRACE(std::string(rsa ? "RSA leaf " : "ECDSA leaf ") + c.name);
            plantLeaf(certificatePath, keyPath, c.signer, c.signerKey, "*.example.com", c.fromDays,
                      c.untilDays);
            if (c.cutShort) {
                auto text = readFile(certificatePath);
                writeFile(certificatePath, text.substr(0, text.size() / 2));
            }
            auto planted = readFile(certificatePath);
            auto other = readFile(otherPath);

            // A fresh authority (nothing in memory) finds the files on disk.
            auto leaf = makeAuthority()->signedCertificate("www.example.com");
            ASSERT_TRUE(leaf.ok()) << leaf.error().description();
            if (c.reused) {
                EXPECT_EQ(readFile(certificatePath), planted);
            } else {
                EXPECT_NE(readFile(certificatePath), planted);
                EXPECT_TRUE(verifyLeaf(root, certificatePath, "www.example.com").succeeded());
                EXPECT_TRUE(validFor(certificatePath, 397));
            }
            EXPECT_EQ(readFile(otherPath), other);
        }
    }
}

TEST_F(CertificateAuthorityTest, HostLongerThanACommonNameIsNamedOnlyInTheAlternativeName) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    for (const auto& [host, commonName] :
         {std::pair{std::string(62, 'x') + ".example", std::string("orlinth Intercepted Host")},
          std::pair{std::string(56, 'y') + ".example", std::string(56, 'y') + ".example"}}) {
        SCOPED_TRACE(host.size());
        auto leaf = authority->signedCertificate(host);
        ASSERT_TRUE(leaf.ok()) << leaf.error().description();
        EXPECT_EQ(leaf->certificateHost, host);
        EXPECT_EQ(describeCertificate(leaf->certificatePath, {"-subject", "-nameopt", "RFC2253"}),
                  "subject=CN=" + commonName + "\n");
        EXPECT_NE(describeCertificate(leaf->certificatePath, {"-ext", "subjectAltName"}).find("DNS:" + host),
                  std::string::npos);
        EXPECT_TRUE(verifyLeaf(authority->caCertificatePath(), leaf->certificatePath, host).succeeded());
    }
}

TEST_F(CertificateAuthorityTest, BurstOfNewHostsIsBoundedInWaitingIssuancesAndInFilesOnDisk) {
    // Signing is held back while 200 new names arrive at once.
    std::mutex lock;
    std::condition_variable changed;
    bool held = true;
    auto limited = settings();
    limited.beforeSigning = [&](const std::string&) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(120), [&] { return !held; });
    };
    limited.maxPendingIssuances = 4;
    limited.maxGeneratedCertificateHosts = 12;
    auto authority = makeAuthority(limited);
    ASSERT_TRUE(authority->ensureRootCA());

    std::vector<CertificateAuthority::CertificateResult> issued;
    int busy = 0;
    for (int i = 0; i < 200; ++i) {
        authority->startSignedCertificate(
            "burst" + std::to_string(i) + ".test", [&](CertificateAuthority::CertificateResult result) {
                std::lock_guard guard(lock);
                if (!result.ok() && result.error().kind() == CertificateAuthorityError::Kind::issuanceBusy)
                    ++busy;
                else
                    issued.push_back(std::move(result));
                changed.notify_all();
            });
    }
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(busy, 196);  // answered at once, while four wait
        EXPECT_TRUE(issued.empty());
    }
    {
        std::lock_guard guard(lock);
        held = false;
    }
    changed.notify_all();
    auto busyResult = authority->signedCertificate("burst199.test");  // not remembered as failed
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(240), [&] { return issued.size() == 4; });
        ASSERT_EQ(issued.size(), 4u);
        for (const auto& result : issued) ASSERT_TRUE(result.ok()) << result.error().description();
    }
    ASSERT_TRUE(busyResult.ok()) << busyResult.error().description();

    // Every leaf has a key of its own.
    std::set<std::string> keys{readFile(busyResult->privateKeyPath), readFile(busyResult->rsaPrivateKeyPath)};
    for (const auto& result : issued) {
        keys.insert(readFile(result->privateKeyPath));
        keys.insert(readFile(result->rsaPrivateKeyPath));
    }
    EXPECT_EQ(keys.size(), 10u);

    // More names than the folder keeps: the least recently used go.
    std::vector<std::string> later;
    for (int i = 0; i < 12; ++i) {
        later.push_back("later" + std::to_string(i) + ".test");
        ASSERT_TRUE(authority->signedCertificate(later.back()).ok());
    }
    std::set<std::string> hosts;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(authority->certificatesDirectory())) {
        auto name = entry.path().filename().string();
        hosts.insert(name.substr(0, name.find(".test") + 5));
        ++files;
    }
    EXPECT_EQ(hosts, std::set<std::string>(later.begin(), later.end()));
    EXPECT_EQ(files, 8 * later.size());  // four for each of the two leaves
}

TEST_F(CertificateAuthorityTest, FailedIssuanceIsAnsweredFromMemoryUntilTheLeavesAreCleared) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    // A folder where the leaf key goes: the issuance cannot write it.
    auto obstacle = authority->certificatesDirectory() / "_wildcard_.example.com.key.pem";
    fs::create_directories(obstacle);

    auto first = authority->signedCertificate("api.example.com");
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().description().find(obstacle.string()), std::string::npos)
        << first.error().description();
    std::optional<CertificateAuthority::CertificateResult> again;
    authority->startSignedCertificate("cdn.example.com", [&](auto result) { again = std::move(result); });
    ASSERT_TRUE(again.has_value());  // answered at once, without a new attempt
    EXPECT_EQ(again->error().description(), first.error().description());

    // Clearing the leaves forgets the failure (and here removes its cause).
    ASSERT_TRUE(authority->clearGeneratedCertificates());
    auto cleared = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(cleared.ok()) << cleared.error().description();
}

TEST_F(CertificateAuthorityTest, LocationsAreAbsoluteOrEveryOperationFailsClearly) {
    // A relative HOME: the password database's home, never a temporary folder.
    {
        ScopedEnvironment relative("HOME", "relative-home");
        ScopedEnvironment noData("XDG_DATA_HOME", std::nullopt);
        const passwd* entry = ::getpwuid(::getuid());
        ASSERT_TRUE(entry && entry->pw_dir);
        EXPECT_EQ(CertificateAuthoritySettings::fromEnvironment().rootDirectory,
                  fs::path(entry->pw_dir) / ".local" / "share" / "orlinth" / "Certificates");
    }
    // No home at all (what fromEnvironment leaves then): nothing is created.
    auto nowhere = settings();
    nowhere.rootDirectory.clear();
    auto authority = makeAuthority(nowhere);
    auto cwd = fs::current_path();
    fs::current_path(temporary_.path());
    auto created = authority->ensureRootCA();
    auto leaf = authority->signedCertificate("api.example.com");
    fs::current_path(cwd);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().description(), paths::missingHomeDescription());
    ASSERT_FALSE(leaf.ok());
    EXPECT_EQ(leaf.error().description(), paths::missingHomeDescription());
    EXPECT_FALSE(authority->installSystemKeychainTrust().ok());
    EXPECT_TRUE(runner_->calls().empty());
    EXPECT_FALSE(fs::exists(temporary_.path() / "orlinthRootCA.key.pem"));
    EXPECT_FALSE(fs::exists(temporary_.path() / "Generated"));
}

TEST_F(CertificateAuthorityTest, LeavesShareWildcardFilesAndNameIPAddressesAsIP) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    auto api = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(api.ok()) << api.error().description();
    auto cdn = authority->signedCertificate("CDN.example.com:443");
    ASSERT_TRUE(cdn.ok());
    auto apex = authority->signedCertificate("example.com");
    ASSERT_TRUE(apex.ok());

    EXPECT_EQ(api->certificateHost, "*.example.com");
    EXPECT_EQ(api->certificatePath, cdn->certificatePath);
    EXPECT_EQ(api->rsaCertificatePath, cdn->rsaCertificatePath);
    EXPECT_EQ(api->sslContext, cdn->sslContext);
    EXPECT_EQ(fs::path(api->certificatePath).filename(), "_wildcard_.example.com.cert.pem");
    EXPECT_EQ(fs::path(api->privateKeyPath).filename(), "_wildcard_.example.com.key.pem");
    EXPECT_EQ(fs::path(api->rsaCertificatePath).filename(), "_wildcard_.example.com.rsa-cert.pem");
    EXPECT_EQ(fs::path(api->rsaPrivateKeyPath).filename(), "_wildcard_.example.com.rsa-key.pem");
    EXPECT_EQ(apex->certificateHost, "example.com");
    EXPECT_NE(apex->certificatePath, api->certificatePath);

    auto directory = authority->certificatesDirectory();
    for (const char* suffix : {".key.pem", ".csr.pem", ".cert.pem", ".ext", ".rsa-key.pem", ".rsa-csr.pem",
                               ".rsa-cert.pem", ".rsa-ext"})
        EXPECT_TRUE(fs::exists(directory / (std::string("_wildcard_.example.com") + suffix))) << suffix;
    EXPECT_EQ(permissionsOf(api->privateKeyPath), 0600u);
    EXPECT_EQ(permissionsOf(api->rsaPrivateKeyPath), 0600u);
    using Type = CertificateAuthority::LeafKeyType;
    EXPECT_EQ(readFile(directory / "_wildcard_.example.com.ext"),
              CertificateAuthority::extensionText("*.example.com", Type::ecdsa));
    EXPECT_EQ(readFile(directory / "_wildcard_.example.com.rsa-ext"),
              CertificateAuthority::extensionText("*.example.com", Type::rsa));

    auto root = authority->caCertificatePath();
    struct Leaf {
        std::string certificate;
        std::vector<std::string> shown;  // what `openssl x509 -text` shows of its key
    };
    for (const auto& leaf :
         {Leaf{api->certificatePath,
               {"Public Key Algorithm: id-ecPublicKey", "NIST CURVE: P-256", "Digital Signature\n"}},
          Leaf{api->rsaCertificatePath,
               {"Public Key Algorithm: rsaEncryption", "Public-Key: (2048 bit)",
                "Digital Signature, Key Encipherment"}}}) {
        SCOPED_TRACE(leaf.certificate);
        EXPECT_TRUE(verifyLeaf(root, leaf.certificate, "api.example.com").succeeded());
        auto leafText = describeCertificate(leaf.certificate, {"-text"});
        EXPECT_NE(leafText.find("CA:FALSE"), std::string::npos);
        EXPECT_NE(leafText.find("TLS Web Server Authentication"), std::string::npos);
        EXPECT_NE(leafText.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
        for (const auto& shown : leaf.shown) EXPECT_NE(leafText.find(shown), std::string::npos) << shown;
        EXPECT_TRUE(validFor(leaf.certificate, 397));
        EXPECT_FALSE(validFor(leaf.certificate, 399));
    }
    EXPECT_TRUE(verifyLeaf(root, apex->certificatePath, "example.com").succeeded());
    EXPECT_TRUE(verifyLeaf(root, apex->rsaCertificatePath, "example.com").succeeded());

    for (const auto& [host, fileName, alternativeName] :
         {std::tuple{"127.0.0.1", "127.0.0.1", "IP Address:127.0.0.1"},
          std::tuple{"[::1]", "__1", "IP Address:0:0:0:0:0:0:0:1"}}) {
        SCOPED_TRACE(host);
        auto leaf = authority->signedCertificate(host);
        ASSERT_TRUE(leaf.ok()) << leaf.error().description();
        EXPECT_EQ(fs::path(leaf->certificatePath).filename(), std::string(fileName) + ".cert.pem");
        EXPECT_NE(
            describeCertificate(leaf->certificatePath, {"-ext", "subjectAltName"}).find(alternativeName),
            std::string::npos);
        EXPECT_TRUE(
            verifyLeaf(root, leaf->certificatePath, CertificateAuthority::normalize(host)).succeeded());
    }

    auto invalid = authority->signedCertificate(" !!! ");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().description(), "HTTPS 目标域名无效，无法签发证书。");
}

TEST_F(CertificateAuthorityTest, LeafIsWhatOpensslX509SignsFromItsRequestAndExtensionFile) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    auto root = authority->caCertificatePath();
    // `openssl x509 -text` without what differs at every signing: the serial
    // number, the two dates and the signature's bytes.
    auto shown = [](const fs::path& certificate) {
        std::istringstream text(describeCertificate(certificate, {"-text"}));
        std::string shown, line;
        while (std::getline(text, line) && line.find("Signature Value:") == std::string::npos) {
            if (line.find("Serial Number:") != std::string::npos)
                std::getline(text, line);
            else if (line.find("Not Before") == std::string::npos &&
                     line.find("Not After") == std::string::npos)
                shown += line + "\n";
        }
        return shown;
    };
    auto validity = [](const fs::path& certificate) {
        auto text = readFile(certificate);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> leaf(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
        int days = -1, seconds = -1;
        if (leaf)
            ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf.get()), X509_get0_notAfter(leaf.get()));
        return std::pair{days, seconds};
    };

    std::set<std::string> serials;
    for (const auto& host : {std::string("api.example.com"), std::string("127.0.0.1"), std::string("::1"),
                             std::string(70, 'z') + ".test"}) {
        SCOPED_TRACE(host);
        auto leaf = authority->signedCertificate(host);
        ASSERT_TRUE(leaf.ok()) << leaf.error().description();
        for (auto type : {CertificateAuthority::LeafKeyType::ecdsa, CertificateAuthority::LeafKeyType::rsa}) {
            auto files = CertificateAuthority::leafFiles(
                authority->certificatesDirectory(), CertificateAuthority::safeFileName(leaf->certificateHost),
                type);
            auto byOpenSSL = temporary_.path() / "by-openssl.pem";
            auto signedByOpenSSL = runProcess(
                "/usr/bin/openssl", {"x509", "-req", "-sha256", "-days", "398", "-in", files.request.string(),
                                     "-CA", root.string(), "-CAkey", authority->caKeyPath().string(),
                                     "-CAserial", (temporary_.path() / "serial").string(), "-CAcreateserial",
                                     "-out", byOpenSSL.string(), "-extfile", files.extension.string()});
            ASSERT_TRUE(signedByOpenSSL.succeeded()) << signedByOpenSSL.standardError;

            auto text = shown(files.certificate);
            EXPECT_EQ(text, shown(byOpenSSL));
            EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos) << text;
            EXPECT_EQ(validity(files.certificate), (std::pair{398, 0}));
            EXPECT_TRUE(verifyLeaf(root, files.certificate, host).succeeded());
            serials.insert(describeCertificate(files.certificate, {"-serial"}));
        }
        EXPECT_EQ(leaf->certificatePath,
                  CertificateAuthority::leafFiles(authority->certificatesDirectory(),
                                                  CertificateAuthority::safeFileName(leaf->certificateHost),
                                                  CertificateAuthority::LeafKeyType::ecdsa)
                      .certificate);
    }
    EXPECT_EQ(serials.size(), 8u);
}

TEST_F(CertificateAuthorityTest, FilesAreReusedOnlyWhileTheirExtensionTextMatches) {
    ASSERT_TRUE(makeAuthority()->ensureRootCA());
    auto issued = makeAuthority()->signedCertificate("api.example.com");
    ASSERT_TRUE(issued.ok());
    auto certificate = readFile(issued->certificatePath);
    auto serial = describeCertificate(issued->certificatePath, {"-serial"});

    // A fresh authority (empty cache) reuses matching files without openssl.
    auto noOpenSSL = settings();
    noOpenSSL.opensslPath = "/bin/false";
    auto reused = makeAuthority(noOpenSSL)->signedCertificate("www.example.com");
    ASSERT_TRUE(reused.ok()) << reused.error().description();
    EXPECT_EQ(readFile(reused->certificatePath), certificate);

    // Leftovers that do not load (a file cut short) are issued anew.
    writeFile(issued->certificatePath, "");
    auto repaired = makeAuthority()->signedCertificate("api.example.com");
    ASSERT_TRUE(repaired.ok()) << repaired.error().description();
    EXPECT_FALSE(readFile(repaired->certificatePath).empty());
    certificate = readFile(repaired->certificatePath);
    serial = describeCertificate(repaired->certificatePath, {"-serial"});

    // A different extension text (say, an earlier name type) issues anew.
    auto extension = fs::path(issued->certificatePath).parent_path() / "_wildcard_.example.com.ext";
    writeFile(extension, "subjectAltName=IP:*.example.com");
    auto reissued = makeAuthority()->signedCertificate("api.example.com");
    ASSERT_TRUE(reissued.ok());
    EXPECT_NE(readFile(reissued->certificatePath), certificate);
    EXPECT_EQ(readFile(extension),
              CertificateAuthority::extensionText("*.example.com", CertificateAuthority::LeafKeyType::ecdsa));
    // Two leaves of one root never share a serial number.
    EXPECT_NE(describeCertificate(reissued->certificatePath, {"-serial"}), serial);
}

TEST_F(CertificateAuthorityTest, LeastRecentlyUsedContextIsEvictedAndReloadedFromItsFiles) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    auto template_ = authority->signedCertificate("template.test");
    ASSERT_TRUE(template_.ok());

    // Leaf files for 257 more hosts, made from the one real leaf: loading needs
    // no openssl run, which the failing tool below proves.
    auto directory = authority->certificatesDirectory();
    auto hostName = [](int i) { return "host" + std::to_string(i) + ".test"; };
    for (int i = 0; i < 257; ++i) {
        for (auto type : {CertificateAuthority::LeafKeyType::ecdsa, CertificateAuthority::LeafKeyType::rsa}) {
            auto from = CertificateAuthority::leafFiles(directory, "template.test", type);
            auto to = CertificateAuthority::leafFiles(directory, hostName(i), type);
            fs::copy_file(from.certificate, to.certificate);
            fs::copy_file(from.key, to.key);
            writeFile(to.extension, CertificateAuthority::extensionText(hostName(i), type));
        }
    }
    auto offline = settings();
    offline.opensslPath = "/bin/false";
    auto cache = makeAuthority(offline);

    std::vector<std::shared_ptr<boost::asio::ssl::context>> contexts;
    for (int i = 0; i < 256; ++i) {
        auto leaf = cache->signedCertificate(hostName(i));
        ASSERT_TRUE(leaf.ok()) << leaf.error().description();
        contexts.push_back(leaf->sslContext);
    }
    ASSERT_EQ(cache->signedCertificate(hostName(0))->sslContext, contexts[0]);  // now the most recent
    ASSERT_TRUE(cache->signedCertificate(hostName(256)).ok());

    auto held = cache->cachedCertificateHosts();
    EXPECT_EQ(held.size(), CertificateAuthority::maxContextCacheEntries);
    EXPECT_EQ(std::count(held.begin(), held.end(), hostName(1)), 0);
    EXPECT_EQ(held.front(), hostName(2));
    EXPECT_EQ(held.back(), hostName(256));
    EXPECT_EQ(cache->signedCertificate(hostName(0))->sslContext, contexts[0]);

    auto reloaded = cache->signedCertificate(hostName(1));
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().description();
    EXPECT_NE(reloaded->sslContext, contexts[1]);
    EXPECT_EQ(cache->cachedCertificateHosts().back(), hostName(1));
    EXPECT_EQ(cache->cachedCertificateHosts().size(), CertificateAuthority::maxContextCacheEntries);
}

TEST_F(CertificateAuthorityTest, ConcurrentAsyncRequestsShareOneIssuanceAndResumeOnTheCallersLoop) {
    auto counted = settings();
    counted.opensslPath = countingOpenSSL();
    auto authority = makeAuthority(counted);
    ASSERT_TRUE(authority->ensureRootCA());
    ASSERT_EQ(opensslRuns("req"), 1);  // the root; leaf keys and requests are made in process

    boost::asio::io_context loop;
    std::vector<CertificateAuthority::CertificateResult> results;
    std::vector<bool> onLoop;
    auto record = [&](CertificateAuthority::CertificateResult result) {
        onLoop.push_back(loop.get_executor().running_in_this_thread());
        results.push_back(std::move(result));
    };
    authority->asyncSignedCertificate("api.example.com", loop.get_executor(), record);
    authority->asyncSignedCertificate("cdn.example.com", loop.get_executor(), record);
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            auto result = co_await authority->asyncSignedCertificate("www.example.com", loop.get_executor(),
                                                                     boost::asio::use_awaitable);
            record(std::move(result));
        },
        boost::asio::detached);
    // A timer keeps firing on the loop while issuance runs elsewhere.
    int ticks = 0;
    boost::asio::steady_timer timer(loop);
    std::function<void()> tick = [&] {
        timer.expires_after(std::chrono::milliseconds(5));
        timer.async_wait([&](boost::system::error_code) {
            ++ticks;
            if (results.size() < 3) tick();
        });
    };
    tick();
    loop.run_for(std::chrono::seconds(120));

    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i].ok()) << results[i].error().description();
        EXPECT_TRUE(onLoop[i]);
        EXPECT_EQ(results[i]->sslContext, results[0]->sslContext);
    }
    EXPECT_EQ(opensslRuns("req"), 1);
    EXPECT_EQ(opensslRuns("x509"), 0);  // signed in process too
    EXPECT_GT(ticks, 0);

    // Cached now: no further run, and an invalid host fails without one.
    std::optional<CertificateAuthority::CertificateResult> invalid;
    authority->asyncSignedCertificate(
        "!!!", loop.get_executor(),
        [&](CertificateAuthority::CertificateResult r) { invalid = std::move(r); });
    loop.restart();
    loop.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(invalid->error().kind(), CertificateAuthorityError::Kind::invalidHostname);
}

TEST_F(CertificateAuthorityTest, ParallelIssuanceForManyHostsKeepsSerialsDistinct) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    std::vector<std::string> hosts{"a.test", "b.test", "c.test", "d.test", "a.test", "b.test"};
    std::vector<std::optional<CertificateAuthority::CertificateResult>> results(hosts.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < hosts.size(); ++i)
        threads.emplace_back([&, i] { results[i] = authority->signedCertificate(hosts[i]); });
    for (auto& thread : threads) thread.join();

    std::set<std::string> serials;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        ASSERT_TRUE(results[i]->ok()) << results[i]->error().description();
        serials.insert(describeCertificate((*results[i])->certificatePath, {"-serial"}));
    }
    EXPECT_EQ(serials.size(), 4u);
    EXPECT_EQ((*results[0])->sslContext, (*results[4])->sslContext);
}

TEST_F(CertificateAuthorityTest, ClearingGeneratedCertificatesEmptiesFolderAndCacheButKeepsTheRoot) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    auto first = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(first.ok());
    auto root = readFile(authority->caCertificatePath());

    ASSERT_TRUE(authority->clearGeneratedCertificates());
    EXPECT_TRUE(authority->cachedCertificateHosts().empty());
    EXPECT_TRUE(fs::is_directory(authority->certificatesDirectory()));
    EXPECT_TRUE(fs::is_empty(authority->certificatesDirectory()));
    EXPECT_EQ(readFile(authority->caCertificatePath()), root);

    auto second = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->sslContext, first->sslContext);
    EXPECT_TRUE(fs::exists(second->certificatePath));
}

namespace {

// What a client offers in its handshake.
struct ClientOffer {
    std::string alpn = std::string("\x08http/1.1", 9);  // wire format
    std::string signatureAlgorithms;                    // empty: OpenSSL's default list
    int maximumVersion = 0;                             // 0: TLS 1.3
    std::string cipherList;                             // TLS 1.2 cipher suites; empty: the default
    SSL_SESSION* session = nullptr;                     // offered for resumption
};

struct HandshakeOutcome {
    boost::system::error_code clientError;
    std::string negotiatedProtocol;
    int serverKeyType = EVP_PKEY_NONE;  // of the leaf the server presented
    bool resumed = false;
    std::shared_ptr<SSL_SESSION> session;  // to resume with later
};

// One TLS handshake on loopback: the server side uses `leaf`'s context, the
// client trusts only `root` and checks `host`. The server then sends one
// byte, which the client reads (so that it has the session tickets sent
// after a TLS 1.3 handshake).
HandshakeOutcome handshake(const CertificateAuthority::SignedCertificate& leaf, const fs::path& root,
                           const std::string& host, const ClientOffer& offer = {}) {
    namespace asio = boost::asio;
    namespace ssl = boost::asio::ssl;
    asio::io_context loop;
    asio::ip::tcp::acceptor acceptor(loop, {asio::ip::make_address("127.0.0.1"), 0});
    ssl::context clientContext(ssl::context::tls_client);
    clientContext.load_verify_file(root.string());
    clientContext.set_verify_mode(ssl::verify_peer);
    if (offer.maximumVersion)
        SSL_CTX_set_max_proto_version(clientContext.native_handle(), offer.maximumVersion);
    if (!offer.cipherList.empty()) {
        EXPECT_EQ(SSL_CTX_set_cipher_list(clientContext.native_handle(), offer.cipherList.c_str()), 1);
    }
    if (!offer.signatureAlgorithms.empty()) {
        EXPECT_EQ(SSL_CTX_set1_sigalgs_list(clientContext.native_handle(), offer.signatureAlgorithms.c_str()),
                  1);
    }
    ssl::stream<asio::ip::tcp::socket> client(loop, clientContext);
    client.set_verify_callback(ssl::host_name_verification(host));
    SSL_set_tlsext_host_name(client.native_handle(), host.c_str());
    SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(offer.alpn.data()),
                        static_cast<unsigned>(offer.alpn.size()));
    if (offer.session) {
        // A copy, which the connection may spoil (see below).
        std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> copy(SSL_SESSION_dup(offer.session),
                                                                       SSL_SESSION_free);
        SSL_set_session(client.native_handle(), copy.get());
    }
    std::optional<ssl::stream<asio::ip::tcp::socket>> server;

    HandshakeOutcome outcome;
    char sent = 'x', received = 0;
    acceptor.async_accept([&](boost::system::error_code error, asio::ip::tcp::socket socket) {
        ASSERT_FALSE(error);
        server.emplace(std::move(socket), *leaf.sslContext);
        server->async_handshake(ssl::stream_base::server, [&](boost::system::error_code error) {
            if (!error)
                asio::async_write(*server, asio::buffer(&sent, 1),
                                  [](boost::system::error_code, std::size_t) {});
        });
    });
    client.lowest_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code error) {
        ASSERT_FALSE(error);
        client.async_handshake(ssl::stream_base::client, [&](boost::system::error_code error) {
            outcome.clientError = error;
            if (error) {
                loop.stop();
                return;
            }
            const unsigned char* protocol = nullptr;
            unsigned length = 0;
            SSL_get0_alpn_selected(client.native_handle(), &protocol, &length);
            if (protocol) outcome.negotiatedProtocol.assign(reinterpret_cast<const char*>(protocol), length);
            if (X509* presented = SSL_get0_peer_certificate(client.native_handle()))
                outcome.serverKeyType = EVP_PKEY_get_base_id(X509_get0_pubkey(presented));
            outcome.resumed = SSL_session_reused(client.native_handle()) == 1;
            asio::async_read(client, asio::buffer(&received, 1), [&](boost::system::error_code, std::size_t) {
                // A copy: the connection is not shut down cleanly, which
                // makes OpenSSL mark its own session as not to be resumed.
                outcome.session.reset(SSL_SESSION_dup(SSL_get0_session(client.native_handle())),
                                      SSL_SESSION_free);
                loop.stop();
            });
        });
    });
    loop.run_for(std::chrono::seconds(30));
    return outcome;
}

}  // namespace

TEST_F(CertificateAuthorityTest, LeafContextServesTLSWithTheRootChainAndPrefersHTTP2) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    auto leaf = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(leaf.ok());
    auto root = authority->caCertificatePath();

    ClientOffer both;
    both.alpn = std::string("\x02h2\x08http/1.1", 12);
    auto offeredBoth = handshake(*leaf, root, "api.example.com", both);
    EXPECT_FALSE(offeredBoth.clientError) << offeredBoth.clientError.message();
    EXPECT_EQ(offeredBoth.negotiatedProtocol, "h2");

    ClientOffer onlyHTTP11;
    onlyHTTP11.alpn = std::string("\x08http/1.1", 9);
    auto offeredOnlyHTTP11 = handshake(*leaf, root, "cdn.example.com", onlyHTTP11);
    EXPECT_FALSE(offeredOnlyHTTP11.clientError) << offeredOnlyHTTP11.clientError.message();
    EXPECT_EQ(offeredOnlyHTTP11.negotiatedProtocol, "http/1.1");

    // A protocol the proxy does not speak: no protocol is chosen.
    ClientOffer other;
    other.alpn = std::string("\x08spdy/3.1", 9);
    auto offeredOther = handshake(*leaf, root, "cdn.example.com", other);
    EXPECT_FALSE(offeredOther.clientError) << offeredOther.clientError.message();
    EXPECT_EQ(offeredOther.negotiatedProtocol, "");

    // The wildcard covers one label only.
    auto deeper = handshake(*leaf, root, "a.api.example.com");
    EXPECT_TRUE(deeper.clientError);
}

TEST_F(CertificateAuthorityTest,
       OneContextServesTheECDSALeafOrTheRSALeafAsTheClientsSignatureAlgorithmsAllow) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    auto leaf = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(leaf.ok()) << leaf.error().description();
    struct Case {
        const char* name;
        int maximumVersion;
        std::string signatureAlgorithms;
        std::string cipherList;
        int served;
    };
    const std::vector<Case> cases{
        {"TLS 1.3, OpenSSL's default offer", 0, "", "", EVP_PKEY_EC},
        {"TLS 1.3, RSA signatures only", 0, "RSA-PSS+SHA256:rsa_pss_rsae_sha384", "", EVP_PKEY_RSA},
        {"TLS 1.3, ECDSA signatures only", 0, "ECDSA+SHA256", "", EVP_PKEY_EC},
        {"TLS 1.2, default suites", TLS1_2_VERSION, "", "", EVP_PKEY_EC},
        {"TLS 1.2, RSA signatures only", TLS1_2_VERSION, "RSA+SHA256:RSA-PSS+SHA256", "", EVP_PKEY_RSA},
        {"TLS 1.2, only suites authenticated by RSA", TLS1_2_VERSION, "", "ECDHE-RSA-AES128-GCM-SHA256",
         EVP_PKEY_RSA},
        {"TLS 1.2, RSA key exchange", TLS1_2_VERSION, "", "AES128-GCM-SHA256", EVP_PKEY_RSA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOffer offer;
        offer.maximumVersion = c.maximumVersion;
        offer.signatureAlgorithms = c.signatureAlgorithms;
        offer.cipherList = c.cipherList;
        auto outcome = handshake(*leaf, authority->caCertificatePath(), "api.example.com", offer);
        ASSERT_FALSE(outcome.clientError) << outcome.clientError.message();
        EXPECT_EQ(outcome.serverKeyType, c.served);
    }
}

TEST_F(CertificateAuthorityTest, SessionTicketsOpenInEveryContextOfTheHostUntilTheirKeyIsRotatedOut) {
    // Time moves only when the test says so.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto timed = settings();
    timed.sessionTicketKeyRotation = std::chrono::seconds(3600);
    timed.sessionTicketClock = [now] { return *now; };
    auto authority = makeAuthority(timed);
    ASSERT_TRUE(authority->ensureRootCA());
    auto root = authority->caCertificatePath();
    auto leaf = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(leaf.ok()) << leaf.error().description();
    auto filesBefore = filesBelow(settings().rootDirectory);

    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        auto current = authority->signedCertificate("api.example.com");
        ASSERT_TRUE(current.ok());
        ClientOffer offer;
        offer.maximumVersion = version;
        auto first = handshake(*current, root, "api.example.com", offer);
        ASSERT_FALSE(first.clientError) << first.clientError.message();
        ASSERT_TRUE(first.session);
        EXPECT_FALSE(first.resumed);
        auto resume = [&](const CertificateAuthority::SignedCertificate& with, const std::string& host) {
            auto resumption = offer;
            resumption.session = first.session.get();
            auto outcome = handshake(with, root, host, resumption);
            EXPECT_FALSE(outcome.clientError) << outcome.clientError.message();
            return outcome.resumed;
        };
        EXPECT_TRUE(resume(*current, "cdn.example.com"));  // the same wildcard leaf

        // A context made again from the files (evicted, or forgotten) opens
        // the ticket too: one key for every context.
        authority->forgetLoadedCertificates();
        auto reloaded = authority->signedCertificate("api.example.com");
        ASSERT_TRUE(reloaded.ok());
        ASSERT_NE(reloaded->sslContext, current->sslContext);
        EXPECT_TRUE(resume(*reloaded, "api.example.com"));
        // Another host's context does not resume it.
        auto other = authority->signedCertificate("example.org");
        ASSERT_TRUE(other.ok());
        EXPECT_FALSE(resume(*other, "example.org"));

        // A rotation later the key still opens it; two rotations later it is gone.
        *now += std::chrono::seconds(3601);
        EXPECT_TRUE(resume(*reloaded, "api.example.com"));
        *now += std::chrono::seconds(3600);
        EXPECT_FALSE(resume(*reloaded, "api.example.com"));
    }
    // The keys live in memory only: nothing was written for them.
    auto filesAfter = filesBelow(settings().rootDirectory);
    for (const auto& [path, bytes] : filesAfter) {
        if (path.filename().string().find("example.org") == std::string::npos) {
            EXPECT_TRUE(filesBefore.count(path)) << path;
        }
    }
}

TEST_F(CertificateAuthorityTest, LeafFilesOfTheEarlierRSAOnlyLayoutAreIssuedAgainCleanly) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    auto issued = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(issued.ok()) << issued.error().description();
    using Type = CertificateAuthority::LeafKeyType;
    auto directory = authority->certificatesDirectory();
    auto plain = CertificateAuthority::leafFiles(directory, "_wildcard_.example.com", Type::ecdsa);
    auto rsa = CertificateAuthority::leafFiles(directory, "_wildcard_.example.com", Type::rsa);
    const auto rsaKey = readFile(rsa.key);

    struct Case {
        const char* name;
        bool rsaExtensionText;  // the plain names hold the RSA extension text too
    };
    for (const auto& c : {Case{"an RSA leaf under the plain names, as earlier versions wrote it", true},
                          Case{"an RSA leaf under the plain names with the current extension text", false}}) {
        SCOPED_TRACE(c.name);
        // Earlier versions kept one RSA leaf per host under the plain names.
        for (auto [from, to] : {std::pair{rsa.key, plain.key}, std::pair{rsa.request, plain.request},
                                std::pair{rsa.certificate, plain.certificate}})
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        if (c.rsaExtensionText)
            fs::copy_file(rsa.extension, plain.extension, fs::copy_options::overwrite_existing);
        for (const auto& file : {rsa.key, rsa.request, rsa.certificate, rsa.extension}) fs::remove(file);
        fs::permissions(plain.key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        const auto earlierCertificate = readFile(plain.certificate);

        auto leaf = makeAuthority()->signedCertificate("www.example.com");
        ASSERT_TRUE(leaf.ok()) << leaf.error().description();
        EXPECT_NE(readFile(plain.certificate), earlierCertificate);
        EXPECT_NE(readFile(plain.key), rsaKey);
        EXPECT_NE(describeCertificate(plain.certificate, {"-text"}).find("id-ecPublicKey"),
                  std::string::npos);
        EXPECT_EQ(readFile(plain.extension),
                  CertificateAuthority::extensionText("*.example.com", Type::ecdsa));
        EXPECT_EQ(readFile(rsa.extension), CertificateAuthority::extensionText("*.example.com", Type::rsa));
        for (const auto& key : {plain.key, rsa.key}) EXPECT_EQ(permissionsOf(key), 0600u) << key;
        for (const auto& certificate : {plain.certificate, rsa.certificate})
            EXPECT_TRUE(
                verifyLeaf(authority->caCertificatePath(), certificate, "www.example.com").succeeded());
        auto served = handshake(*leaf, authority->caCertificatePath(), "www.example.com");
        EXPECT_FALSE(served.clientError) << served.clientError.message();
        EXPECT_EQ(served.serverKeyType, EVP_PKEY_EC);
    }
}

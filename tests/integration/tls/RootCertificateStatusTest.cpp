// The root certificate's status across trust stores, and a running process
// following a root that another process replaces or removes.
#include <atomic>

#include "CertificateAuthorityFixture.hpp"
#include "services/tls/RootCertificateMonitor.hpp"
#include "services/tls/RootCertificateStatus.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

using RootCertificateStatusTest = CertificateAuthorityFixture;

const TrustStoreStatus& systemStore(const RootCertificateStatus& status) {
    return status.trustStores.back();
}

}  // namespace

TEST_F(RootCertificateStatusTest, SystemStoreTrustsTheRootOnlyWhenItsAnchorAndBundleHoldIt) {
    auto authority = makeAuthority();
    auto bundle = temporary_.path() / "ca-certificates.crt";
    auto other = temporary_.path() / "other";
    fs::create_directories(other);
    auto otherRoot = other / "root.pem";
    auto made = runProcess("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                                "-subj", "/CN=orlinth Local Root CA", "-keyout",
                                                (other / "key.pem").string(), "-out", otherRoot.string()});
    ASSERT_TRUE(made.succeeded()) << made.standardError;

    auto status = RootCertificateStatus::query(*authority, bundle);
    EXPECT_FALSE(status.root.exists);
    EXPECT_EQ(systemStore(status).kind, TrustStoreStatus::Kind::system);
    EXPECT_EQ(systemStore(status).location, settings().systemAnchorPath);
    EXPECT_FALSE(systemStore(status).present);

    ASSERT_TRUE(authority->ensureRootCA());
    ASSERT_TRUE(authority->installSystemKeychainTrust());  // run as this user by the recording runner
    auto root = readFile(authority->caCertificatePath());
    struct Case {
        std::string bundle;  // empty: no bundle file at all
        bool trusted;
    };
    for (const auto& [bundleText, trusted] :
         {Case{readFile(otherRoot) + root, true}, Case{readFile(otherRoot), false}, Case{"", true}}) {
        fs::remove(bundle);
        if (!bundleText.empty()) writeFile(bundle, bundleText);
        status = RootCertificateStatus::query(*authority, bundle);
        EXPECT_TRUE(systemStore(status).present);
        EXPECT_EQ(systemStore(status).trusted, trusted) << bundleText.size();
    }

    // An anchor of another root of the same name is not this root.
    writeFile(settings().systemAnchorPath, readFile(otherRoot));
    writeFile(bundle, readFile(otherRoot) + root);
    EXPECT_FALSE(systemStore(RootCertificateStatus::query(*authority, bundle)).trusted);
}

TEST_F(RootCertificateStatusTest, MonitorDropsTheLeavesOfARootThatAnotherProcessReplacedOrRemoved) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    std::atomic<int> changes = 0;
    auto started = RootCertificateMonitor::start(*authority, [&](const std::string& error) {
        EXPECT_EQ(error, "");
        ++changes;
    });
    ASSERT_TRUE(started) << started.error();
    auto monitor = std::move(started).value();

    // Issuing leaves (which writes the root's serial file) is no change.
    ASSERT_TRUE(authority->signedCertificate("api.example.com").ok());
    ASSERT_TRUE(authority->signedCertificate("127.0.0.1").ok());
    EXPECT_FALSE(monitor->check());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(authority->cachedCertificateHosts().size(), 2u);

    // Another process deletes the root and makes a new one: the leaves of the
    // old root go, and the next leaf is signed by the new root.
    auto other = makeAuthority();
    ASSERT_TRUE(other->deleteRootCA());
    ASSERT_TRUE(waitUntil([&] { return changes == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(authority->cachedCertificateHosts().empty());
    // Without a root no leaf is issued (the failure is remembered for a
    // while); a root installed by the other process ends that at once.
    auto failed = authority->signedCertificate("api.example.com");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), CertificateAuthorityError::Kind::rootNeedsInstall);
    ASSERT_TRUE(other->ensureRootCA());
    monitor->check();  // this check or the watching thread's forgets the failure
    ASSERT_TRUE(authority->signedCertificate("api.example.com").ok());
    auto leaf = authority->signedCertificate("api.example.com").value().certificatePath;
    auto verified =
        runProcess("/usr/bin/openssl", {"verify", "-CAfile", authority->caCertificatePath().string(), leaf});
    EXPECT_TRUE(verified.succeeded()) << verified.standardOutput << verified.standardError;
    EXPECT_EQ(changes, 1) << "a root where there was none drops no leaf";

    // Replaced in place (folder kept): noticed too.
    fs::remove(authority->caCertificatePath());
    fs::remove(authority->caKeyPath());
    ASSERT_TRUE(other->ensureRootCA());
    ASSERT_TRUE(waitUntil([&] { return changes >= 2; }, std::chrono::seconds(30)));
    EXPECT_TRUE(authority->cachedCertificateHosts().empty());
    monitor.reset();  // stops cleanly
}

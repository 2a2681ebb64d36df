#include <unistd.h>

#include "CertificateAuthorityFixture.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

// `certutil -L` of one database: the nicknames and trust flags.
std::string listDatabase(const fs::path& database) {
    auto result = runProcess("/usr/bin/certutil", {"-L", "-d", "sql:" + database.string()});
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    return result.standardOutput;
}

bool holdsTrustedRoot(const fs::path& database) {
    auto listing = listDatabase(database);
    auto line = listing.find("orlinth Local Root CA");
    return line != std::string::npos && listing.find("C,,", line) != std::string::npos;
}

void createDatabase(const fs::path& database) {
    fs::create_directories(database);
    auto result =
        runProcess("/usr/bin/certutil", {"-N", "--empty-password", "-d", "sql:" + database.string()});
    ASSERT_TRUE(result.succeeded()) << result.standardError;
}

}  // namespace

using CertificateTrustTest = CertificateAuthorityFixture;

TEST_F(CertificateTrustTest, LoginTrustGoesIntoChromiumAndFirefoxDatabasesAndDeletionRemovesEverything) {
    auto authority = makeAuthority();
    EXPECT_FALSE(authority->isRootCATrustedForSSL());
    ASSERT_TRUE(authority->ensureRootCA());
    EXPECT_FALSE(authority->isRootCATrustedForSSL());

    // No ~/.pki/nssdb: Chromium reads $XDG_DATA_HOME/pki/nssdb, created on demand.
    auto chromium = home_ / ".local" / "share" / "pki" / "nssdb";
    EXPECT_EQ(authority->chromiumNSSDatabase(), chromium);
    auto firefox = home_ / ".mozilla" / "firefox" / "abcd.default-release";
    auto flatpak = home_ / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox" / "x.default";
    createDatabase(firefox);
    createDatabase(flatpak);
    fs::create_directories(home_ / ".mozilla" / "firefox" / "Crash Reports");  // no cert9.db: not a profile
    EXPECT_EQ(authority->firefoxProfileDatabases(), (std::vector<fs::path>{firefox, flatpak}));

    auto installed = authority->installLoginKeychainTrust();
    ASSERT_TRUE(installed) << installed.error().description();
    EXPECT_TRUE(holdsTrustedRoot(chromium));
    EXPECT_TRUE(holdsTrustedRoot(firefox));
    EXPECT_TRUE(holdsTrustedRoot(flatpak));
    EXPECT_TRUE(authority->isRootCATrustedForSSL());

    // Installing again keeps exactly one entry.
    ASSERT_TRUE(authority->installLoginKeychainTrust());
    auto listing = listDatabase(chromium);
    EXPECT_EQ(listing.find("orlinth Local Root CA"), listing.rfind("orlinth Local Root CA"));

    // The leaf cache is emptied with the root.
    ASSERT_TRUE(authority->signedCertificate("api.example.com").ok());
    auto deleted = authority->deleteRootCA();
    ASSERT_TRUE(deleted) << deleted.error().description();
    EXPECT_TRUE(authority->cachedCertificateHosts().empty());
    EXPECT_FALSE(fs::exists(settings().rootDirectory));
    for (const auto& database : {chromium, firefox, flatpak})
        EXPECT_EQ(listDatabase(database).find("orlinth Local Root CA"), std::string::npos) << database;
    EXPECT_FALSE(authority->isRootCATrustedForSSL());
    // Nothing in the system store: no administrator prompt.
    EXPECT_TRUE(runner_->calls().empty());

    // Deleting what is not there (never trusted, no files) still succeeds.
    auto again = authority->deleteRootCA();
    EXPECT_TRUE(again) << again.error().description();
}

TEST_F(CertificateTrustTest, TrustCheckFollowsTheCurrentRootAndTheLegacyDatabase) {
    auto legacy = home_ / ".pki" / "nssdb";
    createDatabase(legacy);
    auto authority = makeAuthority();
    EXPECT_EQ(authority->chromiumNSSDatabase(), legacy);
    ASSERT_TRUE(authority->ensureRootCA());
    ASSERT_TRUE(authority->installLoginKeychainTrust());
    EXPECT_TRUE(holdsTrustedRoot(legacy));
    EXPECT_FALSE(fs::exists(home_ / ".local" / "share" / "pki"));
    EXPECT_TRUE(authority->isRootCATrustedForSSL());

    // A new root of the same name is not trusted until it is installed.
    fs::remove_all(settings().rootDirectory);
    ASSERT_TRUE(authority->ensureRootCA());
    EXPECT_FALSE(authority->isRootCATrustedForSSL());
    ASSERT_TRUE(authority->installLoginKeychainTrust());
    EXPECT_TRUE(authority->isRootCATrustedForSSL());
}

TEST_F(CertificateTrustTest, SystemTrustRunsOneAdministratorCommandWithPathsAsArguments) {
    // Paths with spaces and quotes travel as arguments, never inside the script.
    auto odd = settings();
    odd.rootDirectory = temporary_.path() / "it's a \"data\" dir; $(touch pwned)" / "Certificates";
    auto authority = makeAuthority(odd);
    ASSERT_TRUE(authority->ensureRootCA());

    auto installed = authority->installSystemKeychainTrust();
    ASSERT_TRUE(installed) << installed.error().description();
    auto calls = runner_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "/bin/sh");
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"-c", CertificateAuthority::systemTrustScript, "orlinth-trust",
                                        odd.systemAnchorPath.string(), "/bin/true", "/usr/bin/openssl"}));
    // The certificate travels as bytes, not as a path the user could swap.
    EXPECT_EQ(calls[0].standardInput, readFile(authority->caCertificatePath()));
    // Run as this user by the recording runner: the anchor is the root, readable by all.
    EXPECT_EQ(readFile(odd.systemAnchorPath), readFile(authority->caCertificatePath()));
    EXPECT_EQ(fs::status(odd.systemAnchorPath).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                                  fs::perms::group_read |
                                                                  fs::perms::others_read);
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    ASSERT_TRUE(authority->deleteRootCA());
    calls = runner_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].arguments,
              (std::vector<std::string>{"-c", "/bin/rm -f -- \"$1\" && exec \"$2\"", "orlinth-trust",
                                        odd.systemAnchorPath.string(), "/bin/true"}));
    EXPECT_FALSE(fs::exists(odd.systemAnchorPath));
}

TEST_F(CertificateTrustTest, SystemTrustStepWritesNothingForLinkedOrNonCertificateInput) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    auto anchor = settings().systemAnchorPath;
    auto root = readFile(authority->caCertificatePath());

    // A root file that links to a secret of another user is refused before
    // anyone is asked for a password.
    auto secret = temporary_.path() / "secret";
    writeFile(secret, "not for everyone\n");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    auto saved = temporary_.path() / "saved-root.pem";
    fs::rename(authority->caCertificatePath(), saved);
    fs::create_symlink(secret, authority->caCertificatePath());
    EXPECT_FALSE(authority->installSystemKeychainTrust().ok());
    EXPECT_TRUE(runner_->calls().empty());
    EXPECT_FALSE(fs::exists(anchor));
    fs::remove(authority->caCertificatePath());
    fs::rename(saved, authority->caCertificatePath());

    // The real script, as root would run it, with what arrives on its input.
    ASSERT_TRUE(authority->installSystemKeychainTrust());
    auto call = runner_->calls().at(0);
    fs::remove(anchor);
    auto leaf = authority->signedCertificate("api.example.com");
    ASSERT_TRUE(leaf.ok());
    for (const auto& [name, input] : std::vector<std::pair<std::string, std::string>>{
             {"nothing", ""},
             {"text", "hello\n"},
             {"the secret", readFile(secret)},
             {"a leaf, not an authority", readFile(leaf->certificatePath)},
             {"two certificates", root + root},
             {"a certificate and more", root + "trailing words\n"},
             {"a private key", readFile(authority->caKeyPath())}}) {
        SCOPED_TRACE(name);
        ProcessOptions options;
        options.standardInput = input;
        auto result = runProcess(call.program, call.arguments, options);
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_NE(result.standardError.find("标准输入不是一个 PEM 格式的 CA 证书"), std::string::npos)
            << result.standardError;
        EXPECT_FALSE(fs::exists(anchor));
        EXPECT_EQ(std::distance(fs::directory_iterator(anchor.parent_path()), fs::directory_iterator()), 0);
    }

    // An anchor path that is a link is replaced, never written through.
    auto victim = temporary_.path() / "victim";
    writeFile(victim, "untouched\n");
    fs::create_symlink(victim, anchor);
    ProcessOptions options;
    options.standardInput = root;
    auto result = runProcess(call.program, call.arguments, options);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    EXPECT_EQ(readFile(victim), "untouched\n");
    EXPECT_FALSE(fs::is_symlink(anchor));
    EXPECT_EQ(readFile(anchor), root);
    EXPECT_EQ(fs::status(anchor).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
}

TEST_F(CertificateTrustTest, RootNearItsEndIsReplacedAndTheStoresThatTrustedItFollow) {
    auto authority = makeAuthority();
    makeRoot(authority->caCertificatePath(), authority->caKeyPath(), 20);
    auto trusting = home_ / ".mozilla" / "firefox" / "old.default";
    createDatabase(trusting);
    ASSERT_TRUE(authority->installLoginKeychainTrust());
    ASSERT_TRUE(authority->installSystemKeychainTrust());
    auto notTrusting = home_ / ".mozilla" / "firefox" / "new.default";
    createDatabase(notTrusting);
    ASSERT_TRUE(authority->isRootCATrustedForSSL());
    auto old = readFile(authority->caCertificatePath());

    auto status = authority->ensureRootCA();
    ASSERT_TRUE(status) << status.error().description();
    auto root = readFile(authority->caCertificatePath());
    EXPECT_NE(root, old);
    EXPECT_TRUE(runProcess("/usr/bin/openssl", {"x509", "-noout", "-checkend", std::to_string(824 * 86400),
                                                "-in", authority->caCertificatePath().string()})
                    .succeeded());
    EXPECT_TRUE(authority->isRootCATrustedForSSL());
    auto listed = runProcess("/usr/bin/certutil",
                             {"-L", "-n", "orlinth Local Root CA", "-a", "-d", "sql:" + trusting.string()});
    auto withoutCarriageReturns = [](std::string text) {
        std::erase(text, '\r');
        return text;
    };
    EXPECT_EQ(withoutCarriageReturns(listed.standardOutput), root);
    EXPECT_FALSE(holdsTrustedRoot(notTrusting));
    EXPECT_EQ(readFile(settings().systemAnchorPath), root);
    EXPECT_EQ(authority->takeNotices(),
              std::vector<std::string>{"本地根证书将在 30 天内到期，已重新生成根证书并清除已签发的站点证书。"
                                       "新的根证书已加入原先信任旧根证书的位置。"});
}

TEST_F(CertificateTrustTest, DismissedRefusedOrIneffectiveAdministratorStepFails) {
    auto authority = makeAuthority();
    ASSERT_TRUE(authority->ensureRootCA());
    for (const auto& [status, text] :
         {std::pair{126, "管理员授权已取消。"}, std::pair{127, "未获得管理员授权。"}}) {
        runner_->cannedExitStatus = status;
        auto result = authority->installSystemKeychainTrust();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), CertificateAuthorityError::Kind::commandFailed);
        auto description = result.error().description();
        EXPECT_TRUE(description.starts_with("`/usr/bin/pkexec /bin/sh -c ")) << description;
        EXPECT_TRUE(description.ends_with(std::string("` 执行失败：") + text)) << description;
    }
    // A step that ends well but leaves the anchor without this root (a
    // stand-in, a tool that did less than asked) is no success either, also
    // when the anchor holds an earlier root.
    auto anchor = settings().systemAnchorPath;
    for (bool earlierAnchor : {false, true}) {
        SCOPED_TRACE(earlierAnchor ? "earlier root in the anchor" : "no anchor");
        if (earlierAnchor) makeRoot(anchor, temporary_.path() / "earlier.key.pem", 825);
        runner_->cannedExitStatus = 0;
        auto result = authority->installSystemKeychainTrust();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().description(), "管理员步骤已结束，但系统证书库仍未信任根证书：" +
                                                    anchor.string() + " 中没有当前的根证书。");
    }
    runner_->cannedExitStatus.reset();
    auto installed = authority->installSystemKeychainTrust();
    EXPECT_TRUE(installed) << installed.error().description();
}

TEST(PkexecCommandRunner, RunsDirectlyWhenAlreadyRoot) {
    PkexecCommandRunner runner;
    auto line = runner.commandLine("/bin/sh", {"-c", "true"});
    if (::geteuid() == 0) {
        EXPECT_EQ(line, (std::vector<std::string>{"/bin/sh", "-c", "true"}));
        // The standard input reaches the program.
        EXPECT_TRUE(
            runner.run("/bin/sh", {"-c", "read line && [ \"$line\" = hello ]"}, "hello\n").succeeded());
    } else {
        EXPECT_EQ(line, (std::vector<std::string>{"/usr/bin/pkexec", "/bin/sh", "-c", "true"}));
    }
}

TEST_F(CertificateTrustTest, SystemTrustStepsOnTheSystemPathsRunTheInstalledTrustProgram) {
    // The commands the authority sends for the system's own anchor become
    // "<trust program> install|remove"; any other command runs as given.
    auto system = settings();
    const CertificateAuthoritySettings defaults;
    system.systemAnchorPath = defaults.systemAnchorPath;
    system.updateCACertificatesPath = defaults.updateCACertificatesPath;
    runner_->cannedExitStatus = 0;
    auto authority = makeAuthority(system);
    ASSERT_TRUE(authority->ensureRootCA());
    // The stand-in runs nothing, so the anchor read back afterwards is not
    // this root and the step reports failure; only the command matters here.
    (void)authority->installSystemKeychainTrust();
    auto install = runner_->calls().at(0);

    const std::string program = "/opt/orlinth/libexec/orlinth-system-trust";
    PkexecCommandRunner runner("/usr/bin/pkexec", program);
    std::vector<std::string> prefix;
    if (::geteuid() != 0) prefix.push_back("/usr/bin/pkexec");
    auto expect = [&](std::vector<std::string> words) {
        words.insert(words.begin(), prefix.begin(), prefix.end());
        return words;
    };
    EXPECT_EQ(runner.commandLine(install.program, install.arguments), expect({program, "install"}));
    const std::vector<std::string> remove{"-c", "/bin/rm -f -- \"$1\" && exec \"$2\"", "orlinth-trust",
                                          defaults.systemAnchorPath.string(),
                                          defaults.updateCACertificatesPath};
    EXPECT_EQ(runner.commandLine("/bin/sh", remove), expect({program, "remove"}));

    // Another anchor, another script, or no trust program: the shell as before.
    auto otherAnchor = install.arguments;
    otherAnchor[3] = (temporary_.path() / "anchor.crt").string();
    auto otherScript = install.arguments;
    otherScript[1] = "true";
    for (const auto& arguments : {otherAnchor, otherScript}) {
        auto line = runner.commandLine("/bin/sh", arguments);
        EXPECT_EQ(std::find(line.begin(), line.end(), program), line.end());
        EXPECT_EQ(line.at(prefix.size()), "/bin/sh");
    }
    auto without = PkexecCommandRunner("/usr/bin/pkexec", "").commandLine(install.program, install.arguments);
    EXPECT_EQ(without.at(prefix.size()), "/bin/sh");
}

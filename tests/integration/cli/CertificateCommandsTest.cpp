// `orlinthctl cert …` against real openssl and certutil on NSS databases in a
// temporary HOME; the system step goes to the recording pkexec stand-in.
#include <set>
#include <sstream>

#include "CLIFixture.hpp"
#include "services/tls/CertificateAuthority.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

// Runs the cert subcommands and checks what they report against a second source: certutil for the
// trust flags, openssl for the fingerprint and the file system for what exists. The path helpers
// spell out where the tool has to put its files under the fixture's XDG_DATA_HOME.
class CertificateCommands : public CLIFixture {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!fs::exists("/usr/bin/certutil")) GTEST_SKIP() << "certutil is not installed (libnss3-tools)";
    }

    fs::path rootPEM() const { return dataHome / "orlinth" / "Certificates" / "orlinthRootCA.pem"; }
    fs::path rootKey() const { return dataHome / "orlinth" / "Certificates" / "orlinthRootCA.key.pem"; }
    // The common ending of the root's "problem" text; the tests put the reason, missing or
    // damaged, in front of it.
    const std::string advice =
        "。请运行 orlinthctl cert install 或在面板中安装根证书，以生成并信任新的根证书。";
    // No test creates this database itself, so finding it present after an install shows that the
    // command made it.
    fs::path chromiumDatabase() const { return dataHome / "pki" / "nssdb"; }

    static void createDatabase(const fs::path& database) {
        fs::create_directories(database);
        // The empty password lets later certutil calls open the database without a prompt; "sql:"
        // selects the SQLite format.
        auto created =
            runProcess("/usr/bin/certutil", {"-N", "--empty-password", "-d", "sql:" + database.string()});
        // ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(created.succeeded()) << created.standardError;
    }
    // The trust flags of the root's nickname in a database; empty when absent.
    static std::string trustFlags(const fs::path& database) {
        auto listed = runProcess("/usr/bin/certutil", {"-L", "-d", "sql:" + database.string()});
        std::istringstream lines(listed.standardOutput);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("orlinth Local Root CA")) continue;
            // The nickname contains spaces, so it is cut off by length before the next word is
            // read: "orlinth Local Root CA   C,," gives "C,,".
            std::istringstream words(line.substr(std::string("orlinth Local Root CA").size()));
            std::string flags;
            words >> flags;
            return flags;
        }
        return "";
    }
    std::set<std::string> filesUnder(const fs::path& folder) const {
        std::set<std::string> names;
        // Folders are listed as well as files, so even a new empty folder changes the set.
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            names.insert(entry.path().string());
        return names;
    }
    // The trust store entries of a status, as "store path present trusted".
    static std::set<std::string> stores(const JSON& status) {
        // A set makes the order of the stores irrelevant. The system store is left out of it,
        // since its state belongs to the machine and not to the temporary HOME.
        std::set<std::string> entries;
        for (const auto& store : status["trustStores"])
            if (store["store"] != "system")
                entries.insert(store["store"].get<std::string>() + " " + store["path"].get<std::string>() +
                               " " + (store["present"].get<bool>() ? "present" : "absent") + " " +
                               (store["trusted"].get<bool>() ? "trusted" : "untrusted"));
        return entries;
    }
};

}  // namespace

// Takes one root through its whole life: missing, installed, reported by path and doctor, then
// removed. Each stage builds on the state the one before it left on disk.
TEST_F(CertificateCommands, StatusInstallPathAndUninstallFollowTheRootAndEveryTrustStore) {
    // Asking creates nothing: no root, no folder, no database.
    auto before = filesUnder(root.path());
    auto empty = ok({"cert", "status"});
    EXPECT_FALSE(empty.contains("message"));
    // Comparing the whole object also rules out extra members, such as a fingerprint for a root
    // that does not exist.
    EXPECT_EQ(empty["data"]["root"], JSON({{"exists", false},
                                           {"path", rootPEM().string()},
                                           {"state", "missing"},
                                           {"problem", "本地根证书不存在" + advice}}));
    EXPECT_EQ(empty["data"]["trusted"], false);
    EXPECT_EQ(empty["data"]["needsInstall"], true);
    EXPECT_EQ(stores(empty["data"]),
              (std::set<std::string>{"chromium " + chromiumDatabase().string() + " absent untrusted"}));
    EXPECT_EQ(filesUnder(root.path()), before);

    // The Firefox database has to exist before the install, which is then expected to find it and
    // add the root; the Chromium one is left for the command to create.
    auto profile = home / ".mozilla" / "firefox" / "e2e.default-release";
    createDatabase(profile);
    auto installed = ok({"cert", "install"});
    EXPECT_EQ(installed["message"], "根证书已安装并设为 HTTPS 信任");
    // Refers into installed, which must stay alive and unchanged for the comparisons below.
    const auto& status = installed["data"];
    EXPECT_EQ(status["trusted"], true);
    EXPECT_EQ(status["needsInstall"], false);
    EXPECT_EQ(status["root"]["state"], "ok");
    EXPECT_FALSE(status["root"].contains("problem"));
    EXPECT_EQ(stores(status),
              (std::set<std::string>{"chromium " + chromiumDatabase().string() + " present trusted",
                                     "firefox " + profile.string() + " present trusted"}));
    // The three fields cover TLS, email and code signing: the root is a trusted issuer of server
    // certificates and nothing more.
    EXPECT_EQ(trustFlags(chromiumDatabase()), "C,,");
    EXPECT_EQ(trustFlags(profile), "C,,");
    // The details are those openssl reads from the PEM file.
    const auto& details = status["root"];
    EXPECT_EQ(details["exists"], true);
    EXPECT_EQ(details["path"], rootPEM().string());
    EXPECT_NE(details["subject"].get<std::string>().find("CN=orlinth Local Root CA"), std::string::npos);
    auto fingerprint = runProcess("/usr/bin/openssl",
                                  {"x509", "-noout", "-fingerprint", "-sha256", "-in", rootPEM().string()});
    // Matching the full output line fixes the format too: sha256 has to be written as openssl
    // prints it, in colon-separated hex pairs.
    EXPECT_EQ(fingerprint.standardOutput,
              "sha256 Fingerprint=" + details["sha256"].get<std::string>() + "\n");
    EXPECT_TRUE(details["notAfter"].get<std::string>().ends_with("Z"));
    EXPECT_TRUE(pkexecCalls().empty()) << "no administrator step without --system";

    // Install must return the same data as a status asked for afterwards, so callers need no
    // second command.
    EXPECT_EQ(ok({"cert", "status"})["data"], status);
    auto doctor = ok({"doctor"})["data"];
    EXPECT_EQ(doctor["rootCA"], "exists");
    EXPECT_EQ(doctor["rootCATrustChromium"], "trusted");
    EXPECT_EQ(doctor["rootCATrustFirefox"], "trusted");
    // Whether the system store trusts the root depends on the machine, so only a definite answer
    // is required.
    EXPECT_NE(doctor["rootCATrustSystem"], "unknown");
    EXPECT_EQ(doctor["headerRules"], "1") << "the existing keys stay";

    auto path = ok({"cert", "path"});
    EXPECT_EQ(path["data"], JSON({{"path", rootPEM().string()}, {"exists", true}}));
    auto lines = run({"cert", "path", "--human"}).out;
    for (const auto& expected :
         {"curl --cacert " + rootPEM().string() + " https://example.com",
          "export NODE_EXTRA_CA_CERTS=" + rootPEM().string(),
          "export REQUESTS_CA_BUNDLE=" + rootPEM().string(), "export SSL_CERT_FILE=" + rootPEM().string()})
        EXPECT_NE(lines.find(expected + "\n"), std::string::npos) << expected << "\n" << lines;

    auto removed = ok({"cert", "uninstall"});
    EXPECT_EQ(removed["message"], "根证书已删除");
    EXPECT_EQ(removed["data"]["root"]["exists"], false);
    EXPECT_EQ(removed["data"]["trusted"], false);
    // Uninstalling takes the certificate out of the databases but leaves the databases themselves
    // in place.
    EXPECT_EQ(stores(removed["data"]),
              (std::set<std::string>{"chromium " + chromiumDatabase().string() + " present untrusted",
                                     "firefox " + profile.string() + " present untrusted"}));
    EXPECT_EQ(trustFlags(chromiumDatabase()), "");
    EXPECT_EQ(trustFlags(profile), "");
    EXPECT_FALSE(fs::exists(rootPEM().parent_path()));
    EXPECT_EQ(ok({"doctor"})["data"]["rootCA"], "missing");
    ok({"cert", "uninstall"});  // nothing there: still success
}

TEST_F(CertificateCommands, ARootWithoutItsKeyIsReportedForInstallingAgainAndInstallRepairsIt) {
    auto installed = ok({"cert", "install"})["data"];
    // Only the key goes; the certificate stays readable, which is why status can still give its
    // fingerprint.
    fs::remove(rootKey());

    // The databases still hold the certificate, but nothing can be signed with it.
    auto status = ok({"cert", "status"})["data"];
    EXPECT_EQ(status["root"]["exists"], true);
    EXPECT_EQ(status["root"]["sha256"], installed["root"]["sha256"]);
    EXPECT_EQ(status["root"]["state"], "damaged");
    EXPECT_EQ(status["root"]["problem"], "本地根证书文件不完整或证书与私钥不匹配" + advice);
    // Trust as a whole needs a usable root as well as the stores: each store still says trusted,
    // yet the result is false.
    EXPECT_EQ(status["trusted"], false);
    EXPECT_EQ(status["needsInstall"], true);
    EXPECT_EQ(stores(status), stores(installed));
    EXPECT_EQ(ok({"doctor"})["data"]["rootCA"], "damaged");
    EXPECT_FALSE(fs::exists(rootKey())) << "asking repairs nothing";

    // Installing makes a new root and trusts it.
    auto repaired = ok({"cert", "install"})["data"];
    EXPECT_EQ(repaired["root"]["state"], "ok");
    // A different fingerprint shows that the certificate was replaced, not just given a new key
    // file.
    EXPECT_NE(repaired["root"]["sha256"], installed["root"]["sha256"]);
    EXPECT_EQ(repaired["trusted"], true);
    EXPECT_EQ(repaired["needsInstall"], false);
    EXPECT_EQ(ok({"doctor"})["data"]["rootCA"], "exists");
}

TEST_F(CertificateCommands, SystemTrustGoesThroughPkexecAndKeepsTheAuthoritysErrors) {
    auto anchor = std::string("/usr/local/share/ca-certificates/orlinth-root-ca.crt");
    // The stand-in ends well but writes nothing: the system store does not
    // trust the root afterwards, and the command says so instead of success.
    auto untrusted = run({"cert", "install", "--system"});
    EXPECT_EQ(untrusted.status, 1) << untrusted.err;
    EXPECT_EQ(untrusted.out, "");
    EXPECT_EQ(untrusted.errorJSON()["error"]["message"],
              "管理员步骤已结束，但系统证书库仍未信任根证书：" + anchor + " 中没有当前的根证书。");
    // The certificate goes on standard input; the paths are the script's
    // arguments. (The stand-in logs one line per line of its arguments.)
    const std::vector<std::string> arguments{
        "/bin/sh",         "-c",   CertificateAuthority::systemTrustScript,
        "orlinth-trust",   anchor, "/usr/sbin/update-ca-certificates",
        "/usr/bin/openssl"};
    // The script argument spans several lines, and the log cannot tell a line break from the end
    // of an argument. Splitting the expected values the same way makes them comparable: "a\nb"
    // becomes the two entries "a" and "b" on both sides.
    std::vector<std::string> expected;
    for (const auto& argument : arguments) {
        std::istringstream lines(argument);
        for (std::string line; std::getline(lines, line);) expected.push_back(line);
    }
    ASSERT_EQ(pkexecCalls(), (std::vector<std::vector<std::string>>{expected}));

    // Built from the unsplit arguments, because the error message quotes the command with the
    // script's own line breaks.
    std::string commandLine = pkexec.string();
    for (const auto& word : arguments) commandLine += " " + word;
    // pkexec itself exits with 126 when the user dismisses the dialog and with 127 when
    // authorization is not obtained, so each status maps to its own text.
    for (const auto& [status, text] :
         {std::pair{126, "管理员授权已取消。"}, std::pair{127, "未获得管理员授权。"}}) {
        setPkexecStatus(status);
        auto refused = run({"cert", "install", "--system"});
        EXPECT_EQ(refused.status, 1) << refused.err;
        auto error = refused.errorJSON()["error"];
        EXPECT_EQ(error["code"], "command_failed");
        EXPECT_EQ(error["message"], "`" + commandLine + "` 执行失败：" + text);
    }
    // The user's own trust was installed before the system step failed.
    EXPECT_EQ(ok({"cert", "status"})["data"]["trusted"], true);

    // Mistakes in the arguments exit with 2, unlike the failed steps above, which exit with 1. In
    // the last case "yes" is taken as a value of --system, which must be refused instead of
    // ignored.
    for (const auto& [arguments, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"cert"}, "缺少cert 子命令。"},
             {{"cert", "renew"}, "未知 cert 子命令：renew。"},
             {{"cert", "install", "--system", "yes"}, "--system 不接受取值。"}}) {
        auto wrong = run(arguments);
        EXPECT_EQ(wrong.status, 2) << wrong.err;
        EXPECT_EQ(wrong.errorJSON()["error"]["message"], message);
    }
    EXPECT_EQ(pkexecCalls().size(), 3u) << "refused arguments reach no administrator step";
}

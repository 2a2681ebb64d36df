#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/platform/ChildProcess.hpp"
#include "services/system/CLIInstaller.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
using orlinth::test::TemporaryDirectory;
using orlinth::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Stands in for pkexec: records each command and answers with a fixed
// outcome (the password prompt cannot run here).
class RecordingShellRunner : public PrivilegedShellRunner {
public:
    PrivilegedShellOutcome runPrivilegedShell(const std::string& command) override {
        commands.push_back(command);
        return outcome;
    }
    std::vector<std::string> commands;
    PrivilegedShellOutcome outcome;
};

struct Installation {
    explicit Installation(const std::string& applicationFolder = "app")
        : application(root.path() / applicationFolder), link(root.path() / "bin" / "orlinthctl") {
        writeFile(application / "orlinthctl", "#!/bin/sh\n");
        writeFile(application / "orlinth", "#!/bin/sh\n");
        runner = std::make_shared<RecordingShellRunner>();
        installer = std::make_unique<CLIInstaller>(link, application, runner);
    }
    TemporaryDirectory root;
    fs::path application;
    fs::path link;
    std::shared_ptr<RecordingShellRunner> runner;
    std::unique_ptr<CLIInstaller> installer;
};

}  // namespace

TEST(CLIInstaller, InstallsWithUserRightsAndReplacesWhatIsThere) {
    Installation setup;
    EXPECT_EQ(setup.installer->statusText(), "CLI 未安装");
    ASSERT_EQ(setup.installer->install(), std::nullopt);
    EXPECT_EQ(fs::read_symlink(setup.link), setup.application / "orlinthctl");
    EXPECT_EQ(setup.installer->statusText(), "CLI 已安装到 " + setup.link.string());

    // Twice in a row, and over a plain file.
    ASSERT_EQ(setup.installer->install(), std::nullopt);
    fs::remove(setup.link);
    writeFile(setup.link, "something else");
    ASSERT_EQ(setup.installer->install(), std::nullopt);
    EXPECT_EQ(fs::read_symlink(setup.link), setup.application / "orlinthctl");
    EXPECT_TRUE(setup.runner->commands.empty());
}

TEST(CLIInstaller, FallsBackToThePrivilegedCommandWithQuotedPaths) {
    Installation setup("it's here");
    // A non-empty directory at the link path cannot be removed with the
    // user's rights.
    writeFile(setup.link / "keep", "x");
    ASSERT_EQ(setup.installer->install(), std::nullopt);
    ASSERT_EQ(setup.runner->commands.size(), 1u);
    std::string quotedTool = "'" + (setup.root.path() / "it'\\''s here/orlinthctl").string() + "'";
    EXPECT_EQ(setup.runner->commands[0], "mkdir -p " + setup.link.parent_path().string() + " && rm -f " +
                                             setup.link.string() + " && ln -s " + quotedTool + " " +
                                             setup.link.string());

    // The command, run by a real shell, links the right file.
    fs::remove_all(setup.link);
    auto shell = runProcess("/bin/sh", {"-c", setup.runner->commands[0]});
    ASSERT_TRUE(shell.succeeded()) << shell.standardError;
    EXPECT_EQ(fs::read_symlink(setup.link), setup.application / "orlinthctl");

    // A failing privileged command is reported.
    fs::remove(setup.link);
    writeFile(setup.link / "keep", "x");
    setup.runner->outcome = {PrivilegedShellOutcome::Kind::failed, "exit status 126"};
    auto error = setup.installer->install();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(), "管理员授权命令执行失败。");
}

TEST(CLIInstaller, MissingBundledToolChangesNothing) {
    Installation setup;
    fs::remove(setup.application / "orlinthctl");
    auto error = setup.installer->install();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(),
              "未找到 App 内置 CLI：" + (setup.application / "orlinthctl").string() + "。");
    EXPECT_FALSE(fs::exists(setup.link.parent_path()));
}

TEST(CLIInstaller, UninstallRemovesOnlyItsOwnLinks) {
    Installation setup;
    // Nothing there, or only a dangling link: nothing to do.
    EXPECT_EQ(setup.installer->uninstall(), std::nullopt);
    fs::create_directories(setup.link.parent_path());
    fs::create_symlink(setup.root.path() / "gone", setup.link);
    EXPECT_EQ(setup.installer->statusText(), "CLI 未安装");
    EXPECT_EQ(setup.installer->uninstall(), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(setup.link));
    fs::remove(setup.link);

    // A regular file is refused and kept.
    writeFile(setup.link, "not ours");
    auto refused = setup.installer->uninstall();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->description(), "拒绝删除未知文件：" + setup.link.string() + "。");
    EXPECT_TRUE(fs::is_regular_file(setup.link));
    fs::remove(setup.link);

    // A link to some other program is refused too.
    writeFile(setup.root.path() / "other/orlinthctl", "x");
    fs::create_symlink(setup.root.path() / "other/orlinthctl", setup.link);
    EXPECT_TRUE(setup.installer->uninstall().has_value());
    fs::remove(setup.link);

    // A link to another installation of the application is accepted.
    writeFile(setup.root.path() / "copy/orlinthctl", "x");
    writeFile(setup.root.path() / "copy/orlinth", "x");
    fs::create_symlink(setup.root.path() / "copy/orlinthctl", setup.link);
    EXPECT_EQ(setup.installer->uninstall(), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(setup.link));

    // Our own link.
    ASSERT_EQ(setup.installer->install(), std::nullopt);
    EXPECT_EQ(setup.installer->uninstall(), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(setup.link));
    EXPECT_TRUE(setup.runner->commands.empty());
}

TEST(CLIInstaller, ToolAtTheLinkPathIsNeverDeleted) {
    TemporaryDirectory root;
    writeFile(root.path() / "bin/orlinthctl", "#!/bin/sh\n");
    auto runner = std::make_shared<RecordingShellRunner>();
    CLIInstaller installer(root.path() / "bin/orlinthctl", root.path() / "bin", runner);
    ASSERT_EQ(installer.install(), std::nullopt);
    EXPECT_TRUE(fs::is_regular_file(root.path() / "bin/orlinthctl"));
    EXPECT_FALSE(fs::is_symlink(root.path() / "bin/orlinthctl"));
}

TEST(CLIInstaller, PkexecRunnerRunsTheShellDirectlyForRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: otherwise pkexec would prompt";
    PkexecShellRunner runner;
    EXPECT_EQ(runner.runPrivilegedShell("exit 0").kind, PrivilegedShellOutcome::Kind::succeeded);
    auto failed = runner.runPrivilegedShell("echo no >&2; exit 3");
    EXPECT_EQ(failed.kind, PrivilegedShellOutcome::Kind::failed);
    EXPECT_EQ(failed.detail, "exit status 3: no\n");
}

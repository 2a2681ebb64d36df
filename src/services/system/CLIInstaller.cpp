#include "services/system/CLIInstaller.hpp"

#include <unistd.h>

#include <system_error>

#include "core/platform/CommandLineLink.hpp"

namespace orlinth {
namespace fs = std::filesystem;

std::string CLIInstallerError::description() const {
    switch (kind) {
        case Kind::missingBundledCLI:
            return "未找到 App 内置 CLI：" + payload + "。";
        case Kind::refuseToRemoveUnknownFile:
            return "拒绝删除未知文件：" + payload + "。";
        case Kind::privilegedCommandFailed:
            return "管理员授权命令执行失败。";
        case Kind::fileError:
            return payload;
    }
    return payload;
}

CLIInstaller& CLIInstaller::shared() {
    static CLIInstaller* instance = [] {
        fs::path executable = CommandLineLink::runningExecutable();
        return new CLIInstaller(CommandLineLink::linkPath(),
                                executable.empty() ? fs::path() : executable.parent_path(),
                                std::make_shared<PkexecShellRunner>());
    }();
    return *instance;
}

CLIInstaller::CLIInstaller(fs::path linkURL, fs::path applicationDirectory,
                           std::shared_ptr<PrivilegedShellRunner> runner)
    : linkURL_(std::move(linkURL)),
      applicationDirectory_(std::move(applicationDirectory)),
      runner_(std::move(runner)) {}

std::string CLIInstaller::statusText() const {
    if (CommandLineLink::existsFollowingLinks(linkURL_)) return "CLI 已安装到 " + linkURL_.string();
    return "CLI 未安装";
}

Result<fs::path, CLIInstallerError> CLIInstaller::bundledCLIURL() const {
    fs::path tool = applicationDirectory_ / CommandLineLink::linkFileName;
    std::error_code error;
    if (applicationDirectory_.empty() || !fs::exists(tool, error))
        return CLIInstallerError{CLIInstallerError::Kind::missingBundledCLI, tool.string()};
    return tool;
}

std::string CLIInstaller::quoted(std::string_view path) {
    std::string word = "'";
    for (char c : path) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    word += "'";
    return word;
}

std::string CLIInstaller::shellWord(const fs::path& path) {
    const std::string& text = path.native();
    bool plain = !text.empty();
    for (char c : text) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '.' || c == '_' || c == '-';
        if (!safe) plain = false;
    }
    return plain ? text : quoted(text);
}

std::optional<CLIInstallerError> CLIInstaller::install() {
    auto tool = bundledCLIURL();
    if (!tool) return tool.error();

    auto withUserRights = [&]() -> bool {
        std::error_code error;
        fs::create_directories(linkURL_.parent_path(), error);
        if (error) return false;
        if (CommandLineLink::existsFollowingLinks(linkURL_)) {
            // The tool itself at the link path is already installed; removing
            // it would delete the tool.
            if (!fs::is_symlink(linkURL_, error) && fs::equivalent(linkURL_, tool.value(), error))
                return true;
            if (!fs::remove(linkURL_, error) || error) return false;
        }
        fs::create_symlink(tool.value(), linkURL_, error);
        return !error;
    };
    if (withUserRights()) return std::nullopt;

    return runPrivilegedShell("mkdir -p " + shellWord(linkURL_.parent_path()) + " && rm -f " +
                              shellWord(linkURL_) + " && ln -s " + quoted(tool.value().native()) + " " +
                              shellWord(linkURL_));
}

std::optional<CLIInstallerError> CLIInstaller::uninstall() {
    if (!CommandLineLink::existsFollowingLinks(linkURL_)) return std::nullopt;

    std::error_code error;
    std::optional<fs::path> destination;
    if (auto read = fs::read_symlink(linkURL_, error); !error) destination = read;

    auto tool = bundledCLIURL();
    if (!tool) return tool.error();

    // A link to this tool, or to the orlinthctl of another installation (an
    // orlinthctl with the orlinth application beside it).
    auto isOurs = [&]() {
        if (!destination) return false;
        if (*destination == tool.value()) return true;
        fs::path resolved = destination->is_absolute() ? *destination : linkURL_.parent_path() / *destination;
        std::error_code ignored;
        return resolved.filename() == CommandLineLink::linkFileName &&
               fs::is_regular_file(resolved.parent_path() / "orlinth", ignored);
    };
    if (!isOurs())
        return CLIInstallerError{CLIInstallerError::Kind::refuseToRemoveUnknownFile, linkURL_.string()};

    if (fs::remove(linkURL_, error) && !error) return std::nullopt;
    return runPrivilegedShell("rm -f " + shellWord(linkURL_));
}

std::optional<CLIInstallerError> CLIInstaller::runPrivilegedShell(const std::string& command) {
    auto outcome = runner_->runPrivilegedShell(command);
    switch (outcome.kind) {
        case PrivilegedShellOutcome::Kind::succeeded:
            return std::nullopt;
        case PrivilegedShellOutcome::Kind::notStarted:
            return CLIInstallerError{CLIInstallerError::Kind::fileError, outcome.detail};
        case PrivilegedShellOutcome::Kind::failed:
            return CLIInstallerError{CLIInstallerError::Kind::privilegedCommandFailed, {}};
    }
    return CLIInstallerError{CLIInstallerError::Kind::privilegedCommandFailed, {}};
}

}  // namespace orlinth

#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/Result.hpp"
#include "services/system/PrivilegedShellRunner.hpp"

namespace orlinth {

struct CLIInstallerError {
    enum class Kind { missingBundledCLI, refuseToRemoveUnknownFile, privilegedCommandFailed, fileError };
    Kind kind;
    std::string payload;  // a path, or for `fileError` the platform's description

    std::string description() const;
    friend bool operator==(const CLIInstallerError&, const CLIInstallerError&) = default;
};

// Links the command-line tool into the user's command path
// ("/usr/local/bin/orlinthctl" → the orlinthctl installed next to the
// application) and removes that link; first with the user's own rights, then
// through the privileged shell runner. Runs on the caller's thread and blocks
// while the privileged command runs.
class CLIInstaller {
public:
    // The link path from `CommandLineLink::linkPath`, the tool next to the
    // running application, `pkexec` for administrator rights.
    static CLIInstaller& shared();

    CLIInstaller(std::filesystem::path linkURL, std::filesystem::path applicationDirectory,
                 std::shared_ptr<PrivilegedShellRunner> runner);

    const std::filesystem::path& linkURL() const { return linkURL_; }

    // "CLI 已安装到 <link path>" when something exists there (links followed),
    // else "CLI 未安装".
    std::string statusText() const;

    std::optional<CLIInstallerError> install();
    // Removes the link only when it points at this tool or at the orlinthctl of
    // another installation of the application; never any other file.
    std::optional<CLIInstallerError> uninstall();

    // <application directory>/orlinthctl; `missingBundledCLI` when absent.
    Result<std::filesystem::path, CLIInstallerError> bundledCLIURL() const;

    std::optional<CLIInstallerError> runPrivilegedShell(const std::string& command);

    // The path as one shell word: in single quotes, each "'" written as "'\''".
    static std::string quoted(std::string_view path);

private:
    // The path as it stands when it needs no quoting, else quoted.
    static std::string shellWord(const std::filesystem::path& path);

    std::filesystem::path linkURL_;
    std::filesystem::path applicationDirectory_;
    std::shared_ptr<PrivilegedShellRunner> runner_;
};

}  // namespace orlinth

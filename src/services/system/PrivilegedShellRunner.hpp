#pragma once

#include <string>

namespace orlinth {

// What became of one shell command run with administrator rights.
struct PrivilegedShellOutcome {
    enum class Kind { succeeded, notStarted, failed };
    Kind kind = Kind::succeeded;
    // For `notStarted`, why the runner could not be started; for `failed`,
    // the exit status and the command's error output.
    std::string detail;
};

// Runs one shell command with administrator rights after asking the user.
class PrivilegedShellRunner {
public:
    virtual ~PrivilegedShellRunner() = default;
    virtual PrivilegedShellOutcome runPrivilegedShell(const std::string& command) = 0;
};

// `pkexec /bin/sh -c <command>` (polkit asks for the password; exit status 126
// means the dialog was dismissed, 127 not authorised); when the process
// already runs as root, `/bin/sh -c <command>` without pkexec.
class PkexecShellRunner : public PrivilegedShellRunner {
public:
    PrivilegedShellOutcome runPrivilegedShell(const std::string& command) override;
};

}  // namespace orlinth

#include "services/system/PrivilegedShellRunner.hpp"

#include <unistd.h>

#include "core/platform/ChildProcess.hpp"

namespace orlinth {

PrivilegedShellOutcome PkexecShellRunner::runPrivilegedShell(const std::string& command) {
    ProcessResult result = ::geteuid() == 0 ? runProcess("/bin/sh", {"-c", command})
                                            : runProcess("/usr/bin/pkexec", {"/bin/sh", "-c", command});
    if (!result.launched) return {PrivilegedShellOutcome::Kind::notStarted, result.launchError};
    if (result.exitStatus != 0)
        return {PrivilegedShellOutcome::Kind::failed,
                "exit status " + std::to_string(result.exitStatus) + ": " + result.standardError};
    return {};
}

}  // namespace orlinth

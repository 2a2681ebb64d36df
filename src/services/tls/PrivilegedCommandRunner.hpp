#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/platform/ChildProcess.hpp"

namespace orlinth {

// Runs one command with administrator rights. The certificate authority uses it
// for the system-wide trust store; tests put a recording fake in its place.
class PrivilegedCommandRunner {
public:
    virtual ~PrivilegedCommandRunner() = default;

    // Runs `program` with `arguments` as the administrator, feeding it
    // `standardInput`, and waits for it.
    // The result is that of the command as it was started (for the real runner:
    // of pkexec, whose exit status 126 means the prompt was dismissed and 127
    // that the user was not authorised).
    virtual ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                              const std::string& standardInput) = 0;

    // The command line that `run` starts for `program` and `arguments`: what a
    // failure names.
    virtual std::vector<std::string> commandLine(const std::string& program,
                                                 const std::vector<std::string>& arguments) const = 0;
};

// The real runner: "/usr/bin/pkexec" with the program and its arguments (an
// argument list, no shell of our own), or the program itself when this process
// already runs as root. The certificate authority's two system trust commands
// on the system's own paths run as "pkexec <libexec>/orlinth/orlinth-system-trust
// install|remove" instead when that program is installed (next to the running
// executable or in <prefix>/libexec/orlinth).
class PkexecCommandRunner final : public PrivilegedCommandRunner {
public:
    explicit PkexecCommandRunner(std::string pkexecPath = "/usr/bin/pkexec");
    // With the trust step program at `systemTrustProgram` (empty: none).
    PkexecCommandRunner(std::string pkexecPath, std::string systemTrustProgram);

    ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& standardInput) override;
    std::vector<std::string> commandLine(const std::string& program,
                                         const std::vector<std::string>& arguments) const override;

private:
    std::string pkexecPath_;
    std::string systemTrustProgram_;
};

}  // namespace orlinth

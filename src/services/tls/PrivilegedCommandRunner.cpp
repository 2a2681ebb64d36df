#include "services/tls/PrivilegedCommandRunner.hpp"

#include <unistd.h>

#include <filesystem>

#include "services/tls/CertificateAuthority.hpp"

namespace orlinth {

namespace {

// The installed trust step program: next to the running executable (the
// certificate helper in <prefix>/libexec/orlinth, a build tree), or in
// <prefix>/libexec/orlinth beside <prefix>/bin; empty when there is none.
std::string installedSystemTrustProgram() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    for (const auto& candidate :
         {executable.parent_path() / "orlinth-system-trust",
          executable.parent_path().parent_path() / "libexec" / "orlinth" / "orlinth-system-trust"})
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    return {};
}

// The trust step program's words for the two system trust commands of the
// certificate authority on the system's own paths ("install", "remove");
// empty for any other command, which runs as given.
std::vector<std::string> systemTrustWords(const std::string& helper, const std::string& program,
                                          const std::vector<std::string>& arguments) {
    const CertificateAuthoritySettings system;
    if (helper.empty()) return {};
    if (program != "/bin/sh" || arguments.size() < 5 || arguments[0] != "-c" ||
        arguments[2] != "orlinth-trust" || arguments[3] != system.systemAnchorPath.string() ||
        arguments[4] != system.updateCACertificatesPath)
        return {};
    std::string command;
    if (arguments.size() == 6 && arguments[1] == CertificateAuthority::systemTrustScript &&
        arguments[5] == system.opensslPath)
        command = "install";
    else if (arguments.size() == 5 && arguments[1] == "/bin/rm -f -- \"$1\" && exec \"$2\"")
        command = "remove";
    if (command.empty()) return {};
    return {helper, command};
}

}  // namespace

PkexecCommandRunner::PkexecCommandRunner(std::string pkexecPath)
    : pkexecPath_(std::move(pkexecPath)), systemTrustProgram_(installedSystemTrustProgram()) {}

PkexecCommandRunner::PkexecCommandRunner(std::string pkexecPath, std::string systemTrustProgram)
    : pkexecPath_(std::move(pkexecPath)), systemTrustProgram_(std::move(systemTrustProgram)) {}

std::vector<std::string> PkexecCommandRunner::commandLine(const std::string& program,
                                                          const std::vector<std::string>& arguments) const {
    std::vector<std::string> line;
    if (::geteuid() != 0) line.push_back(pkexecPath_);
    // The system trust step through its own program, whose polkit action
    // names Orlinth and what it does, when it is installed.
    if (auto words = systemTrustWords(systemTrustProgram_, program, arguments); !words.empty()) {
        line.insert(line.end(), words.begin(), words.end());
        return line;
    }
    line.push_back(program);
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

ProcessResult PkexecCommandRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::string& standardInput) {
    auto line = commandLine(program, arguments);
    std::vector<std::string> rest(line.begin() + 1, line.end());
    // No timeout: the administrator prompt waits for the person. pkexec
    // hands its standard input on to the program.
    ProcessOptions options;
    options.standardInput = standardInput;
    return runProcess(line.front(), rest, options);
}

}  // namespace orlinth

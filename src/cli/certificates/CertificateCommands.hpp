#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/CLIParser.hpp"
#include "core/model/JSON.hpp"
#include "services/tls/PrivilegedCommandRunner.hpp"

namespace orlinth {

class OrlinthConfigurationRepository;
struct CertificateAuthoritySettings;

// `orlinthctl cert status|install [--system]|uninstall|path`: the local root
// certificate authority from the command line, on the same
// `CertificateAuthority` as the app. It runs in the helper program
// `orlinthctl-cert`, which orlinthctl starts in its own place for these
// commands, so that orlinthctl itself loads no TLS library.
class CertificateCommands {
public:
    // Names a program to run in place of pkexec for the system trust step,
    // even when already root (a recording stand-in in tests). Honoured only
    // in builds with the test hooks (CMake option ORLINTH_TEST_HOOKS, on
    // exactly when the tests are built); a packaged build ignores it.
    static constexpr const char* privilegedRunnerVariable = "ORLINTH_PKEXEC";

    explicit CertificateCommands(OrlinthConfigurationRepository& repository);

    // Prints one envelope (or the --human text); failures are thrown like
    // every other command's.
    void run(const std::vector<std::string>& arguments);

    // The authority's settings of this user, with the pkexec stand-in of
    // ORLINTH_PKEXEC when it is set and the build has the test hooks.
    static CertificateAuthoritySettings settings();

private:
    void printData(const JSON& data, const std::optional<std::string>& message) const;

    OrlinthConfigurationRepository& repository_;
    ParsedArguments arguments_;
    bool pretty_ = false;
    bool human_ = false;
};

// Runs the privileged step as "<program> <command> <arguments…>" with the
// user's rights: a stand-in for pkexec.
class StandInPrivilegedRunner final : public PrivilegedCommandRunner {
public:
    explicit StandInPrivilegedRunner(std::string program) : program_(std::move(program)) {}
    ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& standardInput) override;
    std::vector<std::string> commandLine(const std::string& program,
                                         const std::vector<std::string>& arguments) const override;

private:
    std::string program_;
};

}  // namespace orlinth

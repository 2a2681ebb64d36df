#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/ChildProcess.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "support/TestSupport.hpp"

namespace orlinth::test {

// Stands in for pkexec: records each command and either runs it as the current
// user (to prove what it would do) or answers with a given exit status.
class RecordingPrivilegedRunner : public PrivilegedCommandRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> arguments;
    };

    ProcessResult run(const std::string& program, const std::vector<std::string>& arguments) override {
        {
            std::lock_guard guard(lock_);
            calls_.push_back({program, arguments});
        }
        if (cannedExitStatus) {
            ProcessResult result;
            result.launched = true;
            result.exitStatus = *cannedExitStatus;
            return result;
        }
        return runProcess(program, arguments);
    }

    std::vector<std::string> commandLine(const std::string& program,
                                         const std::vector<std::string>& arguments) const override {
        std::vector<std::string> line{"/usr/bin/pkexec", program};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return line;
    }

    std::vector<Call> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

    std::optional<int> cannedExitStatus;

private:
    mutable std::mutex lock_;
    std::vector<Call> calls_;
};

// A certificate authority whose files, home, NSS databases and system trust
// anchor all live in one temporary directory.
class CertificateAuthorityFixture : public ::testing::Test {
protected:
    CertificateAuthorityFixture()
        : home_(temporary_.path() / "home"),
          homeVariable_("HOME", home_.string()),
          dataVariable_("XDG_DATA_HOME", (home_ / ".local" / "share").string()) {
        std::filesystem::create_directories(home_);
        runner_ = std::make_shared<RecordingPrivilegedRunner>();
    }

    CertificateAuthoritySettings settings() const {
        CertificateAuthoritySettings settings;
        settings.rootDirectory = home_ / ".local" / "share" / "orlinth" / "Certificates";
        settings.homeDirectory = home_;
        settings.dataHome = home_ / ".local" / "share";
        settings.systemAnchorPath = temporary_.path() / "system" / "ca-certificates" / "orlinth-root-ca.crt";
        settings.updateCACertificatesPath = "/bin/true";
        settings.privilegedRunner = runner_;
        return settings;
    }

    std::unique_ptr<CertificateAuthority> makeAuthority(CertificateAuthoritySettings settings) {
        return std::make_unique<CertificateAuthority>(std::move(settings));
    }
    std::unique_ptr<CertificateAuthority> makeAuthority() { return makeAuthority(settings()); }

    // `openssl x509 -noout <arguments> -in <certificate>` output.
    static std::string describeCertificate(const std::filesystem::path& certificate,
                                           std::vector<std::string> arguments) {
        std::vector<std::string> all{"x509", "-noout", "-in", certificate.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto result = runProcess("/usr/bin/openssl", all);
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        return result.standardOutput;
    }

    // A fake openssl that logs its first argument, then runs the real one.
    std::string countingOpenSSL() const {
        auto script = temporary_.path() / "openssl-counting";
        writeFile(script, "#!/bin/sh\necho \"$1\" >> '" + opensslLog().string() +
                              "'\nexec /usr/bin/openssl \"$@\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script.string();
    }
    std::filesystem::path opensslLog() const { return temporary_.path() / "openssl.log"; }
    int opensslRuns(const std::string& subcommand) const {
        if (!std::filesystem::exists(opensslLog())) return 0;
        auto log = readFile(opensslLog());
        int count = 0;
        std::size_t start = 0;
        while (start < log.size()) {
            auto end = log.find('\n', start);
            if (log.substr(start, end - start) == subcommand) ++count;
            start = end == std::string::npos ? log.size() : end + 1;
        }
        return count;
    }

    TemporaryDirectory temporary_;
    std::filesystem::path home_;
    ScopedEnvironment homeVariable_;
    ScopedEnvironment dataVariable_;
    std::shared_ptr<RecordingPrivilegedRunner> runner_;
};

}  // namespace orlinth::test

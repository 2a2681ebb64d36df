#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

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
        std::string standardInput;
    };

    ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& standardInput) override {
        {
            std::lock_guard guard(lock_);
            calls_.push_back({program, arguments, standardInput});
        }
        if (cannedExitStatus) {
            ProcessResult result;
            result.launched = true;
            result.exitStatus = *cannedExitStatus;
            return result;
        }
        ProcessOptions options;
        options.standardInput = standardInput;
        return runProcess(program, arguments, options);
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

    // Like countingOpenSSL, but every signing waits while `signingGate()`
    // exists (at most two minutes).
    std::string gatedOpenSSL() const {
        auto script = temporary_.path() / "openssl-gated";
        writeFile(script, "#!/bin/sh\necho \"$1\" >> '" + opensslLog().string() +
                              "'\nif [ \"$1\" = x509 ]; then i=0; while [ -e '" + signingGate().string() +
                              "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; fi\n"
                              "exec /usr/bin/openssl \"$@\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script.string();
    }
    std::filesystem::path signingGate() const { return temporary_.path() / "signing-gate"; }

    // A root of the authority's own subject and extensions, valid for `days`,
    // made with openssl into the given files.
    static void makeRoot(const std::filesystem::path& certificate, const std::filesystem::path& key,
                         int days) {
        std::filesystem::create_directories(certificate.parent_path());
        auto result =
            runProcess("/usr/bin/openssl", {"req",
                                            "-x509",
                                            "-newkey",
                                            "rsa:2048",
                                            "-sha256",
                                            "-days",
                                            std::to_string(days),
                                            "-nodes",
                                            "-subj",
                                            "/CN=orlinth Local Root CA/O=orlinth/OU=Local HTTPS Interception",
                                            "-keyout",
                                            key.string(),
                                            "-out",
                                            certificate.string(),
                                            "-addext",
                                            "basicConstraints=critical,CA:TRUE,pathlen:0",
                                            "-addext",
                                            "keyUsage=critical,keyCertSign,cRLSign",
                                            "-addext",
                                            "subjectKeyIdentifier=hash"});
        ASSERT_TRUE(result.succeeded()) << result.standardError;
    }

    // Writes a leaf for `host` with `leafKey`'s key, signed by the given root
    // files, valid from `fromDays` to `untilDays` days from now (the
    // authority's own extensions), to `out`.
    static void plantLeaf(const std::filesystem::path& out, const std::filesystem::path& leafKey,
                          const std::filesystem::path& rootCertificate, const std::filesystem::path& rootKey,
                          const std::string& host, long fromDays, long untilDays) {
        const auto rootText = readFile(rootCertificate), signerText = readFile(rootKey),
                   keyText = readFile(leafKey);
        auto bio = [](const std::string& text) {
            return std::unique_ptr<BIO, decltype(&BIO_free)>(
                BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
        };
        std::unique_ptr<X509, decltype(&X509_free)> root(
            PEM_read_bio_X509(bio(rootText).get(), nullptr, nullptr, nullptr), X509_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> signer(
            PEM_read_bio_PrivateKey(bio(signerText).get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(bio(keyText).get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        ASSERT_TRUE(root && signer && key);
        std::unique_ptr<X509, decltype(&X509_free)> leaf(X509_new(), X509_free);
        X509_set_version(leaf.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), static_cast<long>(::time(nullptr)));
        X509_gmtime_adj(X509_getm_notBefore(leaf.get()), fromDays * 86400);
        X509_gmtime_adj(X509_getm_notAfter(leaf.get()), untilDays * 86400);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
        X509_set_issuer_name(leaf.get(), X509_get_subject_name(root.get()));
        X509_set_pubkey(leaf.get(), key.get());
        X509V3_CTX context;
        X509V3_set_ctx(&context, root.get(), leaf.get(), nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("CA:FALSE")},
                                  std::pair{NID_ext_key_usage, std::string("serverAuth")},
                                  std::pair{NID_subject_alt_name, "DNS:" + host}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
            ASSERT_TRUE(extension);
            X509_add_ext(leaf.get(), extension, -1);
            X509_EXTENSION_free(extension);
        }
        ASSERT_GT(X509_sign(leaf.get(), signer.get(), EVP_sha256()), 0);
        std::unique_ptr<BIO, decltype(&BIO_free)> output(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(output.get(), leaf.get());
        char* data = nullptr;
        long length = BIO_get_mem_data(output.get(), &data);
        writeFile(out, std::string(data, static_cast<std::size_t>(length)));
    }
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

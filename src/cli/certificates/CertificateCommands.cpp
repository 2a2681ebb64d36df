#include "cli/certificates/CertificateCommands.hpp"

#include <cstdlib>

#include "cli/CLICommandTable.hpp"
#include "cli/CLIError.hpp"
#include "cli/CLIPrinter.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/RootCertificateGuidance.hpp"
#include "services/tls/RootCertificateStatus.hpp"

namespace orlinth {

namespace {

void passOn(const CertificateAuthority::Status& status) {
    if (!status) throw CLIPassedOnError(status.error().description());
}

}  // namespace

ProcessResult StandInPrivilegedRunner::run(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           const std::string& standardInput) {
    auto line = commandLine(program, arguments);
    ProcessOptions options;
    options.standardInput = standardInput;
    return runProcess(line.front(), std::vector<std::string>(line.begin() + 1, line.end()), options);
}

std::vector<std::string> StandInPrivilegedRunner::commandLine(
    const std::string& program, const std::vector<std::string>& arguments) const {
    std::vector<std::string> line{program_, program};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

CertificateCommands::CertificateCommands(OrlinthConfigurationRepository& repository)
    : repository_(repository) {}

CertificateAuthoritySettings CertificateCommands::settings() {
    auto settings = CertificateAuthoritySettings::fromEnvironment();
#ifdef ORLINTH_TEST_HOOKS
    if (const char* standIn = std::getenv(privilegedRunnerVariable); standIn && standIn[0] == '/')
        settings.privilegedRunner = std::make_shared<StandInPrivilegedRunner>(standIn);
#endif
    return settings;
}

void CertificateCommands::printData(const JSON& data, const std::optional<std::string>& message) const {
    CLIPrinter::printSuccess(data, message, pretty_, human_);
}

void CertificateCommands::run(const std::vector<std::string>& arguments) {
    arguments_ = CLIParser::parse(arguments);
    pretty_ = arguments_.hasFlag("pretty");
    human_ = arguments_.hasFlag("human");
    const auto& positionals = arguments_.positionals;
    if (positionals.empty() || positionals[0] != "cert")
        throw CLIError::invalidArgument("orlinthctl-cert 只处理 cert 命令，请运行 orlinthctl cert。");
    if (positionals.size() < 2) throw CLIError::invalidArgument("缺少cert 子命令。");
    const std::string& subcommand = positionals[1];
    if (!CLICommandTable::hasSubcommand("cert", subcommand))
        throw CLIError::invalidArgument("未知 cert 子命令：" + subcommand + "。");

    CertificateAuthority authority(settings());
    if (subcommand == "status")
        return printData(RootCertificateStatus::query(authority).toJSON(), std::nullopt);
    if (subcommand == "path") {
        auto pem = authority.caCertificatePath().string();
        JSON data = JSON::object();
        data["path"] = pem;
        data["exists"] = RootCertificateDetails::read(pem).has_value();
        const auto lines = rootCertificateToolLines(pem);
        return printData(data, lines);
    }
    if (subcommand == "install") {
        if (arguments_.option("system")) throw CLIError::invalidArgument("--system 不接受取值。");
        bool system = arguments_.hasFlag("system");
        // The panel's install sequence; a running orlinth is told afterwards,
        // whatever the outcome, since a step that failed may follow one that
        // changed the root.
        // Success is what the stores say afterwards, not what the steps
        // returned (a stand-in or a tool may end well and change nothing).
        RootCertificateStatus status;
        auto install = [&] {
            passOn(authority.ensureRootCA());
            passOn(authority.installLoginKeychainTrust());
            if (system) passOn(authority.installSystemKeychainTrust());
            passOn(authority.clearGeneratedCertificates());
            status = RootCertificateStatus::query(authority);
            if (!status.trustedByChromium())
                throw CLIPassedOnError("根证书安装步骤已结束，但 Chromium 的证书数据库仍未信任根证书：" +
                                       authority.chromiumNSSDatabase().string());
            for (const auto& store : status.trustStores)
                if (system && store.kind == TrustStoreStatus::Kind::system && !store.trusted)
                    throw CLIPassedOnError(
                        "管理员步骤已结束，但系统证书库仍未信任根证书：" + store.location.string() +
                        "。请确认管理员授权已完成后重新运行 orlinthctl cert install --system。");
        };
        try {
            install();
        } catch (...) {
            repository_.postConfigurationChanged();
            throw;
        }
        repository_.postConfigurationChanged();
        return printData(status.toJSON(), "根证书已安装并设为 HTTPS 信任");
    }
    if (subcommand == "uninstall") {
        auto deleted = authority.deleteRootCA();
        repository_.postConfigurationChanged();
        passOn(deleted);
        return printData(RootCertificateStatus::query(authority).toJSON(), "根证书已删除");
    }
    throw CLIError::invalidArgument("未知 cert 子命令：" + subcommand + "。");
}

}  // namespace orlinth

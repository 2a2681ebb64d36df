/*
 * Runs one orlinthctl command line: `run` parses the arguments, answers a help request, checks the
 * command word and the option names, then hands over to the handler of that word. The parsed
 * arguments and the output flags live in members that the handlers read, so `run` has to fill them
 * first. Words are checked against CLICommandTable and options against the built-in manifest, so
 * both have to agree with the dispatch chain. Failures leave as exceptions, results as printed
 * data; `cert` instead replaces the process with a helper program, which `doctor` runs as a child
 * to learn the certificate states.
 */
#include "cli/CLICommand.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include "cli/CLICommandTable.hpp"
#include "cli/CLIError.hpp"
#include "cli/CLIUsage.hpp"
#include "core/BuildInfo.hpp"
#include "core/agent/OrlinthAIManifest.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/model/ProxyConfiguration.hpp"
#include "core/platform/ChildProcess.hpp"
#include "core/platform/CommandLineLink.hpp"
#include "core/platform/Paths.hpp"
#include "services/system/SystemProxyController.hpp"
#include "services/upstream/DesktopUpstreamSources.hpp"

namespace orlinth {
namespace fs = std::filesystem;

namespace {

// Printed by `help --human`; plain `help` prints the manifest instead, so a new command has to be
// added in both places to be seen by both readers.
constexpr std::string_view helpText =
    "orlinthctl\n"
    "\n"
    "常用命令：\n"
    "  orlinthctl config get --pretty\n"
    "  orlinthctl forward add --name local-api --match api.example.com --target http://127.0.0.1:3000\n"
    "  orlinthctl header add --name X-Debug --value 1 --stage request\n"
    "  orlinthctl cors add --url-contains /api\n"
    "  orlinthctl mock list\n"
    "  orlinthctl mock add --url-contains /api/user --status 200 --body '{\"ok\":true}'\n"
    "  orlinthctl mock remove --id <uuid>\n"
    "  orlinthctl mock enable --id <uuid>\n"
    "  orlinthctl mock disable --id <uuid>\n"
    "  orlinthctl maplocal add --url-contains localhost:5173/assets --path ./dist/assets\n"
    "  orlinthctl throttle add --url-contains /video --latency 200 --download 1000\n"
    "  orlinthctl ai manifest --pretty";

// Used in two forms: with ".desktop" appended to look for the installed file, and bare as the
// argument of gtk-launch. Both must name the same entry.
constexpr std::string_view desktopEntryName = "com.tamblewick.orlinth";
constexpr std::string_view applicationOpenFailed = "无法打开 orlinth.app。";

// Unwraps a manifest result: the value is moved out, or the error's own description becomes the
// exception text. Callers can therefore nest it in a print call and need no error branch.
template <class T>
T agentResult(Result<T, OrlinthAIManifestError> result) {
    if (!result) throw CLIPassedOnError(result.error().description());
    return std::move(result.value());
}

// Builds a message of action, path and system reason, and always throws, so code after a call can
// rely on the file operation having succeeded.
[[noreturn]] void fileSystemFailure(std::string_view action, const fs::path& path,
                                    const std::error_code& error) {
    throw CLIPassedOnError(std::string(action) + "：" + path.string() + "（" + error.message() + "）");
}

// The regular-file test is needed because access() with X_OK also succeeds on a directory that may
// be searched. Both calls follow symbolic links, and a path that cannot be examined counts as not
// executable.
bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable file of that name in PATH.
std::optional<fs::path> searchPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view entries(path);
    while (true) {
        // Without a further colon `separator` is npos, and substr(0, npos) takes all that remains,
        // so the last entry is tried before the loop ends below.
        auto separator = entries.find(':');
        std::string_view entry = entries.substr(0, separator);
        // An empty entry means the current directory, as is usual for PATH: "/usr/bin::/opt/bin"
        // tries /usr/bin, then ".", then /opt/bin. A PATH that is set but empty gives one such
        // entry.
        fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / name;
        if (isExecutableFile(candidate)) return candidate;
        if (separator == std::string_view::npos) break;
        entries.remove_prefix(separator + 1);
    }
    return std::nullopt;
}

// Whether the application's desktop entry is installed in one of the XDG
// data directories.
bool desktopEntryInstalled() {
    // The user's own data directory is looked at before the shared ones; an empty data home is
    // left out, as it would turn into a path relative to the current directory.
    std::vector<fs::path> directories;
    if (auto dataHome = paths::dataHome(); !dataHome.empty()) directories.push_back(dataHome);
    for (auto& directory : paths::dataDirectories()) directories.push_back(directory);
    for (const auto& directory : directories) {
        // With an error code the test does not throw: a directory that is absent or unreadable
        // counts as having no entry, and the search goes on.
        std::error_code error;
        if (fs::is_regular_file(directory / "applications" / (std::string(desktopEntryName) + ".desktop"),
                                error))
            return true;
    }
    return false;
}

// The root certificate and each trust store, as `cert status` reports them:
// "rootCA" exists|missing|damaged|expired|expiring; "rootCATrustChromium", "rootCATrustFirefox" (every
// profile found) and "rootCATrustSystem" trusted|untrusted|missing (no
// database, profile or anchor). "unknown" when the status cannot be had.
void addCertificateKeys(std::map<std::string, std::string>& data) {
    const char* keys[] = {"rootCA", "rootCATrustChromium", "rootCATrustFirefox", "rootCATrustSystem"};
    // Filled in before anything can fail, so each early return below leaves all four keys present
    // with "unknown".
    for (const char* key : keys) data[key] = "unknown";
    fs::path helper = CLICommand::certificateHelper();
    if (helper.empty()) return;
    ProcessOptions options;
    // Bounds how long `doctor` can wait for the helper.
    options.timeout = std::chrono::minutes(2);
    auto result = runProcess(helper.string(), {"cert", "status"}, options);
    if (!result.succeeded()) return;
    // Exceptions are turned off for parsing: output that is not JSON comes back as a discarded
    // value, which the next line treats as an unknown status.
    auto status = JSON::parse(result.standardOutput, nullptr, false);
    if (status.is_discarded() || !status.is_object() || !status["data"].is_object()) return;
    // A copy that can be changed, since [] on an absent key adds a null. An absent "root" then
    // reads as no object and ends as "missing"; an absent "trustStores" gives a loop over nothing.
    JSON report = status["data"];
    // A root whose key is gone or foreign ("damaged"), that has ended or is
    // about to: named by its state, since it has to be installed again.
    const JSON& root = report["root"];
    // The three states tested next win over "exists": a root that exists and has state "expired"
    // is reported as "expired". Any other state falls back to the "exists" field.
    std::string state = root.is_object() ? root.value("state", "") : "";
    if (state == "damaged" || state == "expired" || state == "expiring")
        data["rootCA"] = state;
    else
        data["rootCA"] = root.is_object() && root.value("exists", false) ? "exists" : "missing";
    std::map<std::string, std::vector<bool>> stores;  // present stores: trusted or not
    // Stores not marked present are skipped here, so that a kind without any present store has no
    // map entry and becomes "missing" rather than "untrusted".
    for (const auto& store : report["trustStores"])
        if (store.value("present", false))
            stores[store.value("store", "")].push_back(store.value("trusted", false));
    // One untrusted store decides for its kind. Two firefox profiles with true and false give
    // "untrusted", both true give "trusted", and no entry for "chromium" gives "missing".
    auto summary = [&](const std::string& kind) -> std::string {
        auto found = stores.find(kind);
        if (found == stores.end()) return "missing";
        for (bool trusted : found->second)
            if (!trusted) return "untrusted";
        return "trusted";
    };
    data["rootCATrustChromium"] = summary("chromium");
    data["rootCATrustFirefox"] = summary("firefox");
    data["rootCATrustSystem"] = summary("system");
}

// Each desktop proxy settings store found, with whether it points at orlinth:
// "GNOME=off,KDE=orlinth"; "none" on a desktop without one.
std::string systemProxyStatus() {
    SystemProxyController controller(OrlinthDefaults::appDefaults());
    std::string text;
    // The port to compare with is the one a default-built ProxyConfiguration carries; the
    // configuration repository is not consulted.
    for (const auto& [service, status] : controller.describe(ProxyConfiguration{}.listenPort)) {
        // The comma goes before every entry but the first, so the text has none at its end, and an
        // empty text still means that no store was found.
        if (!text.empty()) text += ',';
        text += service + "=" + status;
    }
    return text.empty() ? "none" : text;
}

// The upstream proxy the app would use: "upstream" none|explicit|desktop|pac|
// environment, with "upstreamSource" and "upstreamProxy" (host:port, never
// credentials) when there is one.
void addUpstreamKeys(std::map<std::string, std::string>& data) {
    auto policy = DesktopUpstreamSources::appPolicy(*OrlinthDefaults::appDefaults(), UpstreamSettingsStore());
    data["upstream"] = std::string(policy.kindName());
    // With kind none the other two keys stay absent, so a reader of the data has to treat them as
    // optional.
    if (policy.kind == UpstreamPolicy::Kind::none) return;
    data["upstreamSource"] = policy.source;
    data["upstreamProxy"] = policy.summary();
}

}  // namespace

// `invocationPath` may be empty; currentExecutableURL then falls back to the name orlinthctl.
CLICommand::CLICommand(OrlinthConfigurationRepository& repository, std::string invocationPath)
    : repository_(repository), invocationPath_(std::move(invocationPath)) {}

void CLICommand::run(const std::vector<std::string>& arguments) {
    // Kept unparsed for `cert`, which passes the words on to its helper exactly as they were
    // given.
    rawArguments_ = arguments;
    arguments_ = CLIParser::parse(arguments);
    pretty_ = arguments_.hasFlag("pretty");
    human_ = arguments_.hasFlag("human");

    // Asked before any check, so a help request is answered even when the line also holds an
    // unknown option or lacks a subcommand.
    if (wantsUsage()) return usage();
    const auto& positionals = arguments_.positionals;
    // The bare command and `help` are the same case. Options are still checked, so a mistyped one
    // is reported instead of being hidden behind the help text.
    if (positionals.empty() || positionals[0] == "help") {
        refuseUnknownOptions();
        return help();
    }
    const std::string& word = positionals[0];
    // Has to come before the option check, which returns silently for a word that is not in the
    // table.
    if (!CLICommandTable::find(word))
        throw CLIError::invalidArgument("未知命令：" + word + "。运行 orlinthctl help 查看可用命令。");
    refuseUnknownOptions();
    // Each branch ends the run, so exactly one handler is called. A word added to CLICommandTable
    // needs its branch here as well, or it ends in the error at the bottom.
    if (word == "version") return printVersion();
    if (word == "doctor") return doctor();
    if (word == "ai") return ai();
    if (word == "config") return config();
    if (word == "forward") return forward();
    if (word == "header") return header();
    if (word == "cors") return cors();
    if (word == "mock") return mock();
    if (word == "maplocal") return mapLocal();
    if (word == "throttle") return throttle();
    if (word == "source-apps") return sourceApps();
    if (word == "app") return app();
    if (word == "cli") return cli();
    if (word == "cert") return cert();
    if (word == "traffic") return traffic();
    if (word == "explain") return explain();
    if (word == "upstream") return upstream();
    if (word == "intercept-ports") return interceptPorts();
    if (word == "upstream-ca") return upstreamCA();
    if (word == "import") return importRules();
    // Listed in the table but not handled: reported like any unknown word.
    throw CLIError::invalidArgument("未知命令：" + word + "。运行 orlinthctl help 查看可用命令。");
}

// Index 0 is the command word, so handlers ask for their subcommand with index 1. `label`
// completes the error text and names what is absent.
std::string CLICommand::positional(std::size_t index, std::string_view label) const {
    if (index >= arguments_.positionals.size())
        throw CLIError::invalidArgument("缺少" + std::string(label) + "。");
    return arguments_.positionals[index];
}

// Always throws. Handlers call it for a subcommand outside the table and again as their last
// statement, which catches one that is listed but has no branch.
void CLICommand::unknownSubcommand(std::string_view command, std::string_view subcommand) {
    throw CLIError::invalidArgument("未知 " + std::string(command) + " 子命令：" + std::string(subcommand) +
                                    "。");
}

Uuid CLICommand::uuid(const std::string& text) {
    auto parsed = Uuid::parse(text);
    if (!parsed) throw CLIError::invalidArgument("UUID 格式无效：" + text + "。");
    return *parsed;
}

// The path the tool was called by, made absolute for display. Symbolic links are kept, unlike the
// target that `cli install` uses: called through the installed link, this gives the link. The
// cleanup is textual: "./bin/../orlinthctl" started in /srv/tool becomes /srv/tool/orlinthctl.
fs::path CLICommand::currentExecutableURL() const {
    std::string invocation = invocationPath_.empty() ? std::string("orlinthctl") : invocationPath_;
    fs::path path(invocation);
    if (invocation.find('/') == std::string::npos) {
        // Started by a bare name: the shell found it through PATH.
        if (auto found = searchPath(invocation)) path = *found;
    }
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    // The current directory may be gone, and then no absolute path can be formed; the path is
    // reported as it stands instead of failing the command.
    if (error) absolute = path;
    return absolute.lexically_normal();
}

// Compares the option names given with those the manifest accepts for this command and throws on
// the first stranger. Where it cannot tell which command is meant, it returns without complaint
// and leaves the error to the handler.
void CLICommand::refuseUnknownOptions() const {
    const auto& positionals = arguments_.positionals;
    // A line without positionals is checked as `help`, matching how `run` treats it.
    std::vector<std::string> words{positionals.empty() ? std::string("help") : positionals[0]};
    const auto* entry = CLICommandTable::find(words[0]);
    if (!entry) return;
    if (!entry->subcommands.empty()) {
        // A subcommand that is absent or unknown is the more basic mistake, and the handler names
        // it; an option error here would hide it.
        if (positionals.size() < 2 || !CLICommandTable::hasSubcommand(words[0], positionals[1])) return;
        words.push_back(positionals[1]);
    }
    const JSON& manifest = CLIUsage::builtInManifest();
    const JSON* command = CLIUsage::findCommand(manifest, words);
    if (!command) return;
    auto accepted = CLIUsage::acceptedOptions(manifest, *command);
    for (const auto& name : arguments_.names) {
        if (std::find(accepted.begin(), accepted.end(), name) != accepted.end()) continue;
        std::string message = "未知选项：--" + name + "。";
        // Suggests the nearest accepted name if there is one, else points to the help of the same
        // command: `mock add` leads to "orlinthctl mock add --help", `version` to "orlinthctl
        // version --help".
        if (auto closest = CLIUsage::closestOption(name, accepted))
            message += "是否想用 --" + *closest + "？";
        else
            message += "运行 orlinthctl " + (words.size() > 1 ? words[0] + " " + words[1] : words[0]) +
                       " --help 查看可用选项。";
        throw CLIError::invalidArgument(message);
    }
}

// Covers three spellings: --help as a flag, --help that was parsed with a value after it, and -h,
// which is looked for at any place among the positionals.
bool CLICommand::wantsUsage() const {
    if (arguments_.hasFlag("help") || arguments_.option("help")) return true;
    const auto& positionals = arguments_.positionals;
    return std::find(positionals.begin(), positionals.end(), "-h") != positionals.end();
}

// Picks the help text by how much of the command was given: nothing prints the overview, a group
// without its subcommand prints the group's help, and a full command prints its own. Unknown words
// still throw, so a typing error does not pass as a help request.
void CLICommand::usage() {
    std::vector<std::string> words;
    // Since -h may stand anywhere, it is dropped before the words are counted: `mock -h add` asks
    // for the help of `mock add`.
    for (const auto& positional : arguments_.positionals)
        if (positional != "-h") words.push_back(positional);
    const JSON& manifest = CLIUsage::builtInManifest();
    if (words.empty()) return CLIPrinter::printRawData(CLIUsage::overview(manifest));
    const auto* entry = CLICommandTable::find(words[0]);
    if (!entry)
        throw CLIError::invalidArgument("未知命令：" + words[0] + "。运行 orlinthctl help 查看可用命令。");
    if (!entry->subcommands.empty()) {
        if (words.size() < 2) return CLIPrinter::printRawData(CLIUsage::groupHelp(manifest, words[0]));
        if (!CLICommandTable::hasSubcommand(words[0], words[1])) unknownSubcommand(words[0], words[1]);
        // Cuts off further positionals, which would keep the manifest lookup from matching: `mock
        // list extra --help` looks up "mock", "list".
        words.resize(2);
    } else {
        words.resize(1);
    }
    const JSON* command = CLIUsage::findCommand(manifest, words);
    if (!command)
        throw CLIError::invalidArgument("未知命令：" + words[0] + "。运行 orlinthctl help 查看可用命令。");
    CLIPrinter::printRawData(CLIUsage::commandHelp(manifest, *command));
}

void CLICommand::help() {
    // Loaded before the flag is looked at, so a manifest that cannot be had ends the command with
    // --human too.
    std::string manifest = agentResult(OrlinthAIManifest::manifestData());
    if (human_) {
        CLIPrinter::printRawData(helpText);
    } else {
        CLIPrinter::printRawData(manifest);
    }
}

void CLICommand::printVersion() {
    std::string version = build::version;
    std::string buildId = build::buildId;
    std::map<std::string, std::string> data{{"version", version}, {"build", buildId}};
    printSuccess(data, "orlinthctl " + version + " (" + buildId + ")");
}

void CLICommand::doctor() {
    // Loaded first, because the rule counts and the "ok" for the configuration below rest on it;
    // that "ok" is set without a further test, once this call has returned.
    auto snapshot = repository_.loadSnapshot();
    std::map<std::string, std::string> data;
    data["cliPath"] = currentExecutableURL().string();
    data["globalLink"] =
        CommandLineLink::existsFollowingLinks(CommandLineLink::linkPath()) ? "exists" : "missing";
    // Asks only whether the manifest can be had. It does not go through agentResult, since a
    // failure is a finding to report here and must not end the report.
    data["manifest"] = OrlinthAIManifest::manifestData().ok() ? "ok" : "missing";
    data["appIdentifier"] = std::string(OrlinthDefaults::appIdentifier);
    data["configuration"] = "ok";
    data["headerRules"] = std::to_string(snapshot.headerRules.size());
    data["forwardRuleGroups"] = std::to_string(snapshot.forwardRuleGroups.size());
    data["corsRules"] = std::to_string(snapshot.corsRules.size());
    data["mockRules"] = std::to_string(snapshot.mockRules.size());
    data["mapLocalRules"] = std::to_string(snapshot.mapLocalRules.size());
    data["throttleRules"] = std::to_string(snapshot.throttleRules.size());
    data["systemProxy"] = systemProxyStatus();
    addUpstreamKeys(data);
    // The "skill" key appears only when --workspace is given, as there is no default workspace to
    // look in.
    if (auto workspace = arguments_.option("workspace")) {
        fs::path skill = fs::path(*workspace) / OrlinthAIManifest::skillRelativePath;
        data["skill"] = CommandLineLink::existsFollowingLinks(skill) ? "installed" : "missing";
    }
    // Runs the helper as a child process and waits for it, which makes this the step that can take
    // longest; its failure shows as "unknown" values, not as a failed report.
    addCertificateKeys(data);
    printSuccess(data, "doctor 完成");
}

// Looks beside the running executable first, then in the libexec directory of the same prefix: for
// /usr/bin/orlinthctl that is /usr/bin/orlinthctl-cert, then /usr/libexec/orlinth/orlinthctl-cert.
// Returns an empty path when neither is executable or the tool's own place is unknown.
fs::path CLICommand::certificateHelper() {
    fs::path executable = CommandLineLink::runningExecutable();
    if (executable.empty()) return {};
    for (const auto& candidate :
         {executable.parent_path() / "orlinthctl-cert",
          executable.parent_path().parent_path() / "libexec" / "orlinth" / "orlinthctl-cert"})
        if (isExecutableFile(candidate)) return candidate;
    return {};
}

void CLICommand::cert() {
    // The helper prints the envelope and exits with the status itself.
    fs::path helper = certificateHelper();
    if (helper.empty()) throw CLIPassedOnError("未找到证书命令的组件 orlinthctl-cert。");
    // The helper's path takes the place of argv[0]; the raw arguments follow, still starting with
    // what the user typed first, so the helper sees the same command line.
    std::vector<std::string> words{helper.string()};
    words.insert(words.end(), rawArguments_.begin(), rawArguments_.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, so the vector must be complete before this
    // loop and stay untouched until execv. The null added after it marks the end of the list.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // execv discards the buffers of this process, so output still waiting in stdout would be lost
    // without this.
    std::fflush(stdout);
    ::execv(helper.c_str(), argv.data());
    // Reached only when execv has failed; on success the helper runs in this process and control
    // does not come back.
    throw CLIPassedOnError("无法运行 " + helper.string() + "：" + std::strerror(errno) + "。");
}

void CLICommand::ai() {
    std::string subcommand = positional(1, "ai 子命令");
    if (!CLICommandTable::hasSubcommand("ai", subcommand)) unknownSubcommand("ai", subcommand);
    if (subcommand == "manifest")
        return CLIPrinter::printRawData(agentResult(OrlinthAIManifest::manifestData()));
    if (subcommand == "schema") {
        // --command narrows the schema to one command; without it the schema of all is printed.
        if (auto command = arguments_.option("command"))
            return CLIPrinter::printRawData(agentResult(OrlinthAIManifest::commandSchemaData(*command)));
        return CLIPrinter::printRawData(agentResult(OrlinthAIManifest::schemaData()));
    }
    if (subcommand == "examples")
        return CLIPrinter::printRawData(agentResult(OrlinthAIManifest::examplesData()));
    if (subcommand == "skill")
        return CLIPrinter::printRawData(agentResult(OrlinthAIManifest::skillMarkdown()));
    if (subcommand == "install-skill") {
        std::string workspace = arguments_.require("workspace");
        // --force is handed to the installer as a flag, and the path it returns is what the user
        // is told.
        fs::path path = agentResult(OrlinthAIManifest::installSkill(workspace, arguments_.hasFlag("force")));
        std::map<std::string, std::string> data{{"path", path.string()}};
        return printSuccess(data, "Agent Skill 已安装");
    }
    unknownSubcommand("ai", subcommand);
}

void CLICommand::app() {
    std::string subcommand = positional(1, "app 子命令");
    if (!CLICommandTable::hasSubcommand("app", subcommand)) unknownSubcommand("app", subcommand);
    if (subcommand == "open") {
        // The installed application through its desktop entry; otherwise the
        // application program installed next to this tool, started detached.
        if (desktopEntryInstalled() && searchPath("gtk-launch")) {
            // Taken only when both the entry and gtk-launch are there. Once chosen, a failed
            // launch is final: the program next to the tool is not tried after it.
            ProcessOptions options;
            options.timeout = std::chrono::seconds(60);
            auto result = runProcess("gtk-launch", {std::string(desktopEntryName)}, options);
            if (!result.succeeded()) throw CLIError::commandFailed(std::string(applicationOpenFailed));
        } else {
            fs::path executable = CommandLineLink::runningExecutable();
            // An unknown own location stays an empty path, so that it does not turn into a bare
            // "orlinth" in the current directory.
            fs::path application = executable.empty() ? fs::path() : executable.parent_path() / "orlinth";
            std::string error;
            if (application.empty() || !isExecutableFile(application) ||
                !startDetachedProcess(application.string(), {}, error))
                throw CLIError::commandFailed(std::string(applicationOpenFailed));
        }
        std::map<std::string, std::string> data{{"opened", "true"}};
        return printSuccess(data, "orlinth.app 已打开");
    }
    unknownSubcommand("app", subcommand);
}

void CLICommand::cli() {
    std::string subcommand = positional(1, "cli 子命令");
    if (!CLICommandTable::hasSubcommand("cli", subcommand)) unknownSubcommand("cli", subcommand);
    // The one place that `install` writes and `uninstall` clears. `path` ignores it and reports
    // how the tool was called.
    fs::path link = CommandLineLink::linkPath();
    if (subcommand == "path") {
        std::map<std::string, std::string> data{{"path", currentExecutableURL().string()}};
        return printSuccess(data, std::nullopt);
    }
    if (subcommand == "install") {
        // The link always points at the real executable (symbolic links
        // resolved), never at itself or at a name in the current directory.
        fs::path target = CommandLineLink::runningExecutable();
        if (target.empty()) throw CLIPassedOnError("无法确定 orlinthctl 的可执行文件位置。");
        std::error_code error;
        // A directory that already exists is no error here, so a repeated install passes this
        // step.
        fs::create_directories(link.parent_path(), error);
        if (error) fileSystemFailure("无法创建目录", link.parent_path(), error);
        // True only for a real file at the link path that is the running tool. The link test is
        // needed since fs::equivalent follows links: an older link to this same tool would count
        // as equal, but is meant to be replaced.
        bool alreadyTheExecutable = false;
        if (CommandLineLink::existsFollowingLinks(link)) {
            // The tool's own executable at the link path: removing it would
            // delete the tool; it is already installed there.
            alreadyTheExecutable = !fs::is_symlink(link, error) && fs::equivalent(link, target, error);
            if (!alreadyTheExecutable) {
                // create_symlink does not overwrite, so the old entry has to go first. Removing a
                // symbolic link deletes the link and leaves its target alone.
                fs::remove(link, error);
                if (error) fileSystemFailure("无法删除文件", link, error);
            }
        }
        if (!alreadyTheExecutable) {
            // The existing file comes first and the new name second, the same order as in `ln -s`.
            fs::create_symlink(target, link, error);
            if (error) fileSystemFailure("无法创建符号链接", link, error);
        }
        std::map<std::string, std::string> data{{"path", link.string()}};
        return printSuccess(data, "CLI 已安装");
    }
    if (subcommand == "uninstall") {
        // With nothing found there the removal is skipped and success is still reported, so
        // uninstalling twice gives the same answer.
        if (CommandLineLink::existsFollowingLinks(link)) {
            std::error_code error;
            fs::remove(link, error);
            if (error) fileSystemFailure("无法删除文件", link, error);
        }
        std::map<std::string, std::string> data{{"path", link.string()}};
        return printSuccess(data, "CLI 已卸载");
    }
    unknownSubcommand("cli", subcommand);
}

}  // namespace orlinth

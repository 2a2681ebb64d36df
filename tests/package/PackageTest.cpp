// The Debian package that scripts/package builds (the "package.build" test
// runs it first): lintian, the desktop and AppStream validators, and the
// package's contents unpacked into a temporary folder and run there. Nothing
// is installed into the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "core/model/JSON.hpp"
#include "core/platform/ChildProcess.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

// The one package of this version in build/package.
fs::path packagePath() {
    fs::path folder = fs::path(ORLINTH_SOURCE_DIR) / "build" / "package";
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        auto name = entry.path().filename().string();
        if (name.starts_with("orlinth_" ORLINTH_VERSION "-") && name.ends_with("_amd64.deb"))
            found.push_back(entry.path());
    }
    return found.size() == 1 ? found.front() : fs::path();
}

ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                  ProcessOptions options = {}) {
    if (!options.timeout) options.timeout = std::chrono::minutes(5);
    return runProcess(program, arguments, options);
}

std::string describe(const ProcessResult& result) {
    return "status " + std::to_string(result.exitStatus) + "\n" + result.standardOutput +
           result.standardError;
}

JSON sourceManifest() {
    return JSON::parse(readFile(fs::path(ORLINTH_SOURCE_DIR) / "resources/OrlinthAI/command-manifest.json"));
}

// The command's words after the tool's name: "forward add".
std::string words(const JSON& command) {
    std::string text;
    for (std::size_t i = 1; i < command["argv"].size(); ++i)
        text += (text.empty() ? "" : " ") + command["argv"][i].get<std::string>();
    return text;
}

std::string roffHyphens(std::string text) {
    std::string out;
    for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// The package unpacked once (dpkg -x) for every test of this program.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        deb_ = new fs::path(packagePath());
        root_ = new TemporaryDirectory();
        if (deb_->empty()) return;
        auto unpacked = run("dpkg-deb", {"-x", deb_->string(), (root_->path() / "tree").string()});
        ASSERT_TRUE(unpacked.succeeded()) << describe(unpacked);
    }
    static void TearDownTestSuite() {
        delete root_;
        delete deb_;
    }
    void SetUp() override {
        ASSERT_FALSE(deb_->empty()) << "no package in build/package: run scripts/package";
    }

    static fs::path tree() { return root_->path() / "tree"; }
    static fs::path usr() { return tree() / "usr"; }
    static std::string field(const std::string& name) {
        auto result = run("dpkg-deb", {"-f", deb_->string(), name});
        EXPECT_TRUE(result.succeeded()) << describe(result);
        return result.standardOutput;
    }
    // The unpacked programs with a home of their own.
    ProcessResult runInstalled(const std::string& program, const std::vector<std::string>& arguments) const {
        ProcessOptions options;
        options.environmentOverrides = {{"HOME", (home.path()).string()},
                                        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                        {"XDG_DATA_HOME", (home.path() / "data").string()},
                                        {"XDG_STATE_HOME", (home.path() / "state").string()},
                                        {"ORLINTH_CLI_LINK_DIR", (home.path() / "bin").string()},
                                        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
        options.workingDirectory = home.path().string();
        return run((usr() / program).string(), arguments, options);
    }

    TemporaryDirectory home;
    static fs::path* deb_;
    static TemporaryDirectory* root_;
};
fs::path* Package::deb_ = nullptr;
TemporaryDirectory* Package::root_ = nullptr;

}  // namespace

TEST_F(Package, HoldsEveryPartInItsPlaceWithItsDependencies) {
    for (const char* path : {
             "bin/orlinth",
             "bin/orlinthctl",
             "libexec/orlinth/orlinthctl-cert",
             "libexec/orlinth/orlinth-system-trust",
             "share/applications/com.tamblewick.orlinth.desktop",
             "share/icons/hicolor/scalable/apps/com.tamblewick.orlinth.svg",
             "share/metainfo/com.tamblewick.orlinth.metainfo.xml",
             "share/polkit-1/actions/com.tamblewick.orlinth.policy",
             "share/orlinth/OrlinthAI/command-manifest.json",
             "share/orlinth/OrlinthAI/SKILL.md",
             "share/doc/orlinth/copyright",
             "share/doc/orlinth/changelog.Debian.gz",
             "share/man/man1/orlinth.1.gz",
             "share/man/man1/orlinthctl.1.gz",
             "share/bash-completion/completions/orlinthctl",
         })
        EXPECT_TRUE(fs::is_regular_file(usr() / path)) << path;
    // The PNG icons in their sizes (width and height in the IHDR chunk).
    for (int size : {48, 128, 256}) {
        auto png = readFile(usr() / ("share/icons/hicolor/" + std::to_string(size) + "x" +
                                     std::to_string(size) + "/apps/com.tamblewick.orlinth.png"));
        ASSERT_GE(png.size(), 24u) << size;
        auto dimension = [&](std::size_t at) {
            return (static_cast<unsigned char>(png[at]) << 24) |
                   (static_cast<unsigned char>(png[at + 1]) << 16) |
                   (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
        };
        EXPECT_EQ(png.substr(1, 3), "PNG");
        EXPECT_EQ(dimension(16), size);
        EXPECT_EQ(dimension(20), size);
    }
    // The polkit action runs exactly the trust step program.
    auto policy = readFile(usr() / "share/polkit-1/actions/com.tamblewick.orlinth.policy");
    EXPECT_NE(
        policy.find(
            R"(<annotate key="org.freedesktop.policykit.exec.path">/usr/libexec/orlinth/orlinth-system-trust</annotate>)"),
        std::string::npos);

    auto depends = field("Depends");
    for (const char* dependency : {"libc6", "libssl3", "libqt6core6", "libnss3-tools", "openssl"})
        EXPECT_NE(depends.find(dependency), std::string::npos) << dependency << " in " << depends;
    auto recommends = field("Recommends");
    EXPECT_NE(recommends.find("pkexec"), std::string::npos) << recommends;
    EXPECT_NE(recommends.find("lsof"), std::string::npos) << recommends;
    EXPECT_EQ(field("Version"), ORLINTH_VERSION "-1\n");
}

TEST_F(Package, LintianFindsNoErrorAndNoWarningThatIsNotExplained) {
    ProcessOptions options;
    options.timeout = std::chrono::minutes(10);
    auto result =
        run("lintian", {"--fail-on", "error,warning", "--tag-display-limit", "0", deb_->string()}, options);
    EXPECT_TRUE(result.succeeded()) << describe(result);
}

TEST_F(Package, DesktopEntryAndAppStreamMetadataValidate) {
    auto desktop = run("desktop-file-validate",
                       {(usr() / "share/applications/com.tamblewick.orlinth.desktop").string()});
    EXPECT_TRUE(desktop.succeeded()) << describe(desktop);
    EXPECT_EQ(desktop.standardOutput + desktop.standardError, "");
    auto metainfo =
        run("appstreamcli", {"validate", "--no-net", "--pedantic",
                             (usr() / "share/metainfo/com.tamblewick.orlinth.metainfo.xml").string()});
    EXPECT_TRUE(metainfo.succeeded()) << describe(metainfo);
    // Every screenshot it names is in the repository.
    auto xml = readFile(usr() / "share/metainfo/com.tamblewick.orlinth.metainfo.xml");
    std::size_t screenshots = 0;
    for (auto at = xml.find("/docs/screenshots/"); at != std::string::npos;
         at = xml.find("/docs/screenshots/", at + 1)) {
        auto end = xml.find("</image>", at);
        auto file = xml.substr(at + 1, end - at - 1);
        EXPECT_TRUE(fs::is_regular_file(fs::path(ORLINTH_SOURCE_DIR) / file)) << file;
        ++screenshots;
    }
    EXPECT_GE(screenshots, 1u);
}

TEST_F(Package, UnpackedProgramsFindTheirOwnResourcesAndHelper) {
    auto version = runInstalled("bin/orlinthctl", {"version"});
    ASSERT_TRUE(version.succeeded()) << describe(version);
    EXPECT_EQ(JSON::parse(version.standardOutput)["data"]["version"], ORLINTH_VERSION);
    auto application = runInstalled("bin/orlinth", {"--version"});
    EXPECT_TRUE(application.succeeded()) << describe(application);
    EXPECT_TRUE(application.standardOutput.starts_with("orlinth " ORLINTH_VERSION))
        << application.standardOutput;

    // Marked, so the package's manifest cannot be confused with the source
    // tree's copy the tool would find next.
    auto manifestPath = usr() / "share/orlinth/OrlinthAI/command-manifest.json";
    auto marked = JSON::parse(readFile(manifestPath));
    marked["capabilities"].push_back("packaged-copy-marker");
    writeFile(manifestPath, marked.dump(2));
    auto manifest = runInstalled("bin/orlinthctl", {"ai", "manifest"});
    ASSERT_TRUE(manifest.succeeded()) << describe(manifest);
    EXPECT_EQ(manifest.standardOutput, marked.dump(2) + "\n");

    // `cert status` runs in the unpacked helper (the only one next to this
    // orlinthctl); read-only, it makes no certificate.
    auto status = runInstalled("bin/orlinthctl", {"cert", "status"});
    ASSERT_TRUE(status.succeeded()) << describe(status);
    auto report = JSON::parse(status.standardOutput);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["data"]["root"]["exists"], false);
    EXPECT_FALSE(fs::exists(home.path() / "data/orlinth/Certificates"));

    // The packaged helper has none of the tests' environment overrides.
    auto helper = readFile(usr() / "libexec/orlinth/orlinthctl-cert");
    EXPECT_EQ(helper.find("ORLINTH_PKEXEC"), std::string::npos);

    // The trust step program refuses anything but its two commands.
    auto refused = runInstalled("libexec/orlinth/orlinth-system-trust", {"--anything"});
    EXPECT_EQ(refused.exitStatus, 2) << describe(refused);
}

TEST_F(Package, ManualPagesRenderAndTheCompletionCompletes) {
    for (const char* page : {"orlinth.1.gz", "orlinthctl.1.gz"}) {
        ProcessOptions options;
        options.environmentOverrides = {{"MANWIDTH", "100"}, {"MAN_KEEP_FORMATTING", ""}, {"PAGER", "cat"}};
        auto rendered = run("man", {"--warnings", "-l", (usr() / "share/man/man1" / page).string()}, options);
        EXPECT_TRUE(rendered.succeeded()) << page << describe(rendered);
        EXPECT_EQ(rendered.standardError, "") << page;
        EXPECT_NE(rendered.standardOutput.find("NAME"), std::string::npos) << page;
    }
    auto completion = usr() / "share/bash-completion/completions/orlinthctl";
    auto completed = run("bash", {"-c",
                                  "source \"$1\"; COMP_WORDS=(orlinthctl for); COMP_CWORD=1; _orlinthctl; "
                                  "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                  "bash", completion.string()});
    EXPECT_TRUE(completed.succeeded()) << describe(completed);
    EXPECT_EQ(completed.standardOutput, "forward\n");
}

TEST_F(Package, ManualPageAndCompletionListEveryCommandAndOptionOfTheManifest) {
    // Compared with the source tree's manifest: a command or option added
    // there and missing from the generated documents fails here.
    auto manifest = sourceManifest();
    auto page = run("gzip", {"-dc", (usr() / "share/man/man1/orlinthctl.1.gz").string()}).standardOutput;
    ASSERT_FALSE(page.empty());

    std::ostringstream script;
    script << "source \"$1\"\n"
           << "complete_line() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); _orlinthctl; "
              "printf '%s|' \"${COMPREPLY[@]}\"; echo; }\n";
    std::vector<std::pair<std::string, std::set<std::string>>> expected;
    std::set<std::string> commandWords;
    std::map<std::string, std::set<std::string>> subcommands;
    std::set<std::string> globals;
    for (const auto& argument : manifest["globalArguments"])
        globals.insert(argument["flag"].get<std::string>());
    for (const auto& command : manifest["commands"]) {
        std::string name = words(command);
        // The page: a section per command whose text names each option.
        auto section = page.find(".SS \"" + roffHyphens(name) + "\"\n");
        ASSERT_NE(section, std::string::npos) << name;
        auto end = page.find(".SS ", section + 1);
        auto text = page.substr(section, end == std::string::npos ? std::string::npos : end - section);
        std::set<std::string> flags = globals;
        for (const auto& argument : command["arguments"]) {
            EXPECT_NE(text.find(".TP\n\\fB" + roffHyphens(argument["flag"]) + "\\fR"), std::string::npos)
                << name << " " << argument["flag"];
            flags.insert(argument["flag"].get<std::string>());
        }
        // The completion: the options after the command's words.
        script << "complete_line orlinthctl " << name << " --\n";
        expected.emplace_back(name + " --", flags);
        commandWords.insert(command["argv"][1].get<std::string>());
        if (command["argv"].size() > 2)
            subcommands[command["argv"][1]].insert(command["argv"][2].get<std::string>());
    }
    script << "complete_line orlinthctl ''\n";
    expected.emplace_back("(command)", commandWords);
    for (const auto& [command, names] : subcommands) {
        script << "complete_line orlinthctl " << command << " ''\n";
        expected.emplace_back(command + " (subcommand)", names);
    }

    auto completion = usr() / "share/bash-completion/completions/orlinthctl";
    auto result = run("bash", {"-c", script.str(), "bash", completion.string()});
    ASSERT_TRUE(result.succeeded()) << describe(result);
    std::istringstream lines(result.standardOutput);
    for (const auto& [what, words] : expected) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << what;
        std::set<std::string> offered;
        std::istringstream items(line);
        for (std::string item; std::getline(items, item, '|');)
            if (!item.empty()) offered.insert(item);
        EXPECT_EQ(offered, words) << what;
    }
}

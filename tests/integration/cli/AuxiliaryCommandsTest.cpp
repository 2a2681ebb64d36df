// version, doctor, ai, app and cli.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CLIFixture.hpp"
#include "core/BuildInfo.hpp"
#include "core/platform/FilePreferenceStore.hpp"
#include "support/DesktopSettings.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

const fs::path resources = fs::path(ORLINTH_SOURCE_DIR) / "resources/OrlinthAI";

class AuxiliaryCommands : public CLIFixture {
protected:
    // A copy of the tool in its own folder (so that /proc/self/exe is there),
    // with an optional fake "orlinth" beside it.
    fs::path copyTool(const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(ORLINTH_CLI_PATH, folder / "orlinthctl", fs::copy_options::overwrite_existing);
        return folder / "orlinthctl";
    }
    void writeScript(const fs::path& path, const std::string& body) {
        writeFile(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
    }
};

}  // namespace

TEST_F(AuxiliaryCommands, Version) {
    auto version = ok({"version"});
    EXPECT_EQ(version["data"], JSON({{"build", build::buildId}, {"version", build::version}}));
    EXPECT_EQ(version["message"], std::string("orlinthctl ") + build::version + " (" + build::buildId + ")");
    EXPECT_EQ(run({"version", "--human"}).out,
              std::string("orlinthctl ") + build::version + " (" + build::buildId + ")\n");
}

TEST_F(AuxiliaryCommands, DoctorReportsEveryCheck) {
    ok({"mock", "add", "--url-contains", "/a"});
    ok({"throttle", "add", "--latency", "100"});
    auto doctor = ok({"doctor"});
    EXPECT_EQ(doctor["message"], "doctor 完成");
    const auto& data = doctor["data"];
    EXPECT_EQ(data["cliPath"], ORLINTH_CLI_PATH);
    EXPECT_EQ(data["globalLink"], "missing");
    EXPECT_EQ(data["manifest"], "ok");
    EXPECT_EQ(data["appIdentifier"], "com.tamblewick.orlinth");
    EXPECT_EQ(data["configuration"], "ok");
    auto snapshot = ok({"config", "get"})["data"];
    EXPECT_EQ(data["mockRules"], std::to_string(snapshot["mockRules"].size()));
    EXPECT_EQ(data["headerRules"], std::to_string(snapshot["headerRules"].size()));
    EXPECT_EQ(data["forwardRuleGroups"], std::to_string(snapshot["forwardRuleGroups"].size()));
    EXPECT_EQ(data["corsRules"], std::to_string(snapshot["corsRules"].size()));
    EXPECT_EQ(data["mapLocalRules"], "0");
    EXPECT_EQ(data["throttleRules"], "1");
    EXPECT_FALSE(data.contains("skill"));
    // The certificate keys of a home without a root or any NSS database.
    EXPECT_EQ(data["rootCA"], "missing");
    EXPECT_EQ(data["rootCATrustChromium"], "missing");
    EXPECT_EQ(data["rootCATrustFirefox"], "missing");
    EXPECT_NE(data["rootCATrustSystem"], "unknown");
    // This fixture's XDG_DATA_DIRS hides GNOME's schemas, and there is no KDE.
    EXPECT_EQ(data["systemProxy"], "none");
    EXPECT_EQ(data["upstream"], "none");
    EXPECT_EQ(data.size(), 17u);

    ok({"cli", "install"});
    fs::create_directories(work / "ws");
    auto withWorkspace = ok({"doctor", "--workspace", "ws"});
    EXPECT_EQ(withWorkspace["data"]["globalLink"], "exists");
    EXPECT_EQ(withWorkspace["data"]["skill"], "missing");
    ok({"ai", "install-skill", "--workspace", "ws"});
    EXPECT_EQ(ok({"doctor", "--workspace", "ws"})["data"]["skill"], "installed");
}

TEST_F(AuxiliaryCommands, DoctorTellsWhereTheDesktopProxyPoints) {
    // A listener standing in for the running proxy, at the port a run recorded.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = std::to_string(ntohs(address.sin_port));
    // GNOME's schemas, which this fixture's XDG_DATA_DIRS hides.
    const std::vector<std::pair<std::string, std::string>> schemas{
        {"GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas"}};
    auto systemProxy = [&] {
        auto doctor = runProgram(ORLINTH_CLI_PATH, {"doctor"}, schemas);
        EXPECT_EQ(doctor.status, 0) << doctor.err;
        return doctor.json()["data"]["systemProxy"].get<std::string>();
    };
    EXPECT_EQ(systemProxy(), "GNOME=off");
    FilePreferenceStore store(configHome / "com.tamblewick.orlinth");
    ASSERT_TRUE(store.set("systemProxyAppliedPort", PreferenceValue::integer(ntohs(address.sin_port))));

    for (const auto& [schema, key, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"org.gnome.system.proxy", "mode", "'manual'"},
             {"org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
             {"org.gnome.system.proxy.http", "port", port}}) {
        EXPECT_EQ(runProgram(gsettingsProgram(), {"set", schema, key, value}, schemas).status, 0);
    }
    writeFile(configHome / "kioslaverc",
              "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n");
    EXPECT_EQ(systemProxy(), "GNOME=orlinth,KDE=other");
    ::close(listener);
    EXPECT_EQ(systemProxy(), "GNOME=stale,KDE=other");
}

TEST_F(AuxiliaryCommands, AgentResources) {
    EXPECT_EQ(run({"ai", "manifest", "--pretty", "--human"}).out,
              readFile(resources / "command-manifest.json") + "\n");
    EXPECT_EQ(run({"ai", "schema"}).out, readFile(resources / "manifest.schema.json") + "\n");
    EXPECT_EQ(run({"ai", "examples"}).out, readFile(resources / "examples.json") + "\n");
    EXPECT_EQ(run({"ai", "skill"}).out, readFile(resources / "SKILL.md") + "\n");

    auto schema = run({"ai", "schema", "--command", "forward.add"});
    ASSERT_EQ(schema.status, 0);
    EXPECT_EQ(schema.out.rfind("{\n  \"arguments\" : [", 0), 0u);
    EXPECT_EQ(schema.json()["id"], "forward.add");
    auto unknown = run({"ai", "schema", "--command", "x"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(
        unknown.err,
        R"({"ok":false,"error":{"code":"command_failed","message":"未找到命令 schema：x。","details":{}}})"
        "\n");
    EXPECT_EQ(run({"ai", "schema", "--command", "Forward.add"}).status, 1);

    fs::create_directories(work / "ws");
    auto installed = ok({"ai", "install-skill", "--workspace", "ws"});
    auto skillPath = work / "ws/.trae/skills/orlinth-cli/SKILL.md";
    EXPECT_EQ(installed["data"], JSON({{"path", skillPath.string()}}));
    EXPECT_EQ(installed["message"], "Agent Skill 已安装");
    EXPECT_EQ(readFile(skillPath), readFile(resources / "SKILL.md"));
    auto again = run({"ai", "install-skill", "--workspace", "ws"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.errorJSON()["error"]["message"],
              "Skill 已存在：" + skillPath.string() + "。使用 --force 覆盖。");
    writeFile(skillPath, "old");
    EXPECT_EQ(run({"ai", "install-skill", "--workspace", "ws", "--force", "--human"}).out,
              "Agent Skill 已安装\n");
    EXPECT_EQ(readFile(skillPath), readFile(resources / "SKILL.md"));

    writeFile(work / "plain.txt", "x");
    auto notDirectory = run({"ai", "install-skill", "--workspace", "plain.txt"});
    EXPECT_EQ(notDirectory.status, 1);
    EXPECT_EQ(notDirectory.errorJSON()["error"]["message"], "workspace 不存在或不是目录：plain.txt。");
}

TEST_F(AuxiliaryCommands, CliPathInstallUninstall) {
    auto path = run({"cli", "path", "--human"});
    EXPECT_EQ(path.status, 0);
    EXPECT_EQ(path.json(), JSON({{"ok", true}, {"data", {{"path", ORLINTH_CLI_PATH}}}}));

    auto link = linkDirectory / "orlinthctl";
    auto installed = ok({"cli", "install"});
    EXPECT_EQ(installed["data"], JSON({{"path", link.string()}}));
    EXPECT_EQ(installed["message"], "CLI 已安装");
    EXPECT_EQ(fs::read_symlink(link), fs::canonical(ORLINTH_CLI_PATH));
    ok({"cli", "install"});  // twice: the first link is replaced
    EXPECT_EQ(fs::read_symlink(link), fs::canonical(ORLINTH_CLI_PATH));

    // Started through the link: the path is the link's, and install still
    // points the link at the real executable, never at itself.
    auto throughLink = runProgram(link, {"cli", "path"});
    EXPECT_EQ(throughLink.json()["data"]["path"], link.string());
    EXPECT_EQ(runProgram(link, {"cli", "install"}).status, 0);
    EXPECT_EQ(fs::read_symlink(link), fs::canonical(ORLINTH_CLI_PATH));
    // Started by a bare name found through PATH.
    auto bare = runProgram("/bin/sh", {"-c", "exec orlinthctl cli path"},
                           {{"PATH", linkDirectory.string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(bare.json()["data"]["path"], link.string());

    auto uninstalled = ok({"cli", "uninstall"});
    EXPECT_EQ(uninstalled["data"], JSON({{"path", link.string()}}));
    EXPECT_EQ(uninstalled["message"], "CLI 已卸载");
    EXPECT_FALSE(fs::is_symlink(link));
    ok({"cli", "uninstall"});  // nothing installed: still succeeds

    // A dangling link is not seen, not removed, and blocks the new link.
    fs::create_symlink(root.path() / "gone", link);
    auto blocked = run({"cli", "install"});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_EQ(blocked.errorJSON()["error"]["code"], "command_failed");
    EXPECT_TRUE(fs::is_symlink(link));
    fs::remove(link);

    // A link directory that cannot be created.
    writeFile(root.path() / "file", "x");
    auto impossible = runProgram(ORLINTH_CLI_PATH, {"cli", "install"},
                                 {{"ORLINTH_CLI_LINK_DIR", (root.path() / "file/bin").string()}});
    EXPECT_EQ(impossible.status, 1);
    EXPECT_EQ(impossible.errorJSON()["error"]["code"], "command_failed");
}

TEST_F(AuxiliaryCommands, AppOpen) {
    // Neither a desktop entry nor an application beside the tool.
    auto missing = run({"app", "open"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(
        missing.err,
        R"({"ok":false,"error":{"code":"command_failed","message":"无法打开 orlinth.app。","details":{}}})"
        "\n");

    // The application installed next to the tool is started detached.
    auto tool = copyTool(root.path() / "prefix/bin");
    auto marker = root.path() / "started";
    writeScript(root.path() / "prefix/bin/orlinth", "echo \"$$ $#\" > '" + marker.string() + "'\n");
    auto opened = runProgram(tool, {"app", "open"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.json()["data"], JSON({{"opened", "true"}}));
    EXPECT_EQ(opened.json()["message"], "orlinth.app 已打开");
    for (int i = 0; i < 600 && !fs::exists(marker); ++i) ::usleep(50000);  // hang guard only
    EXPECT_TRUE(fs::exists(marker));

    // With the desktop entry installed, gtk-launch opens it by its name.
    writeFile(dataHome / "applications/com.tamblewick.orlinth.desktop",
              "[Desktop Entry]\nType=Application\n");
    auto fakeBin = root.path() / "fake-bin";
    auto recorded = root.path() / "gtk-launch-arguments";
    writeScript(fakeBin / "gtk-launch",
                "echo \"$@\" > '" + recorded.string() + "'\nexit \"${FAKE_STATUS:-0}\"\n");
    std::string path = fakeBin.string() + ":/usr/bin:/bin";
    auto launched = runProgram(ORLINTH_CLI_PATH, {"app", "open", "--human"}, {{"PATH", path}});
    EXPECT_EQ(launched.status, 0) << launched.err;
    EXPECT_EQ(launched.out, "orlinth.app 已打开\n");
    EXPECT_EQ(readFile(recorded), "com.tamblewick.orlinth\n");
    auto refused = runProgram(ORLINTH_CLI_PATH, {"app", "open"}, {{"PATH", path}, {"FAKE_STATUS", "2"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.errorJSON()["error"]["message"], "无法打开 orlinth.app。");
}

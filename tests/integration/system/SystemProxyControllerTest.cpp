// The system proxy controller against the real settings stores: GNOME's
// through the real gsettings (keyfile backend in a temporary folder) and
// KDE's kioslaverc in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <sstream>

#include "core/configuration/OrlinthDefaults.hpp"
#include "core/platform/ChildProcess.hpp"
#include "services/system/SystemProxyController.hpp"
#include "support/DesktopSettings.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

using Services = std::vector<std::shared_ptr<DesktopProxyService>>;

Services gnomeOnly(const std::string& program = gsettingsProgram()) {
    return {std::make_shared<GNOMEProxyService>(program)};
}

std::string get(const std::string& schema, const std::string& key) {
    return gsettings({"get", schema, key});
}

// The user's earlier GNOME settings of each round-trip case.
const std::map<std::string, std::vector<std::vector<std::string>>> gnomeStartingPoints{
    {"untouched defaults", {}},
    {"automatic configuration with its own exceptions",
     {{"set", "org.gnome.system.proxy", "mode", "'auto'"},
      {"set", "org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp.example/proxy.pac'"},
      {"set", "org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.corp.example', '10.0.0.0/8']"}}},
    {"manual proxies elsewhere",
     {{"set", "org.gnome.system.proxy", "mode", "'manual'"},
      {"set", "org.gnome.system.proxy", "use-same-proxy", "false"},
      {"set", "org.gnome.system.proxy.http", "host", "'proxy.corp.example'"},
      {"set", "org.gnome.system.proxy.http", "port", "3128"},
      {"set", "org.gnome.system.proxy.https", "host", "\"it's.corp.example\""},
      {"set", "org.gnome.system.proxy.https", "port", "0"}}},
};

void setUp(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& command : commands) gsettings(command);
}

bool recordPersisted() {
    auto values = OrlinthDefaults::appDefaults()->read();
    return values.contains(SystemProxyController::snapshotKey) ||
           values.contains(SystemProxyController::appliedPortKey);
}

// "group/key" → value of every entry of a KDE configuration file.
std::map<std::string, std::string> kdeEntries(const fs::path& file) {
    std::map<std::string, std::string> entries;
    std::istringstream lines(readFile(file));
    std::string group;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            group = line;
            continue;
        }
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto trim = [](std::string text) {
            text.erase(0, text.find_first_not_of(' '));
            text.erase(text.find_last_not_of(' ') + 1);
            return text;
        };
        entries[group + "/" + trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
    }
    return entries;
}

}  // namespace

TEST(SystemProxyGNOME, ApplyThenRestoreReturnsEveryValue) {
    for (const auto& [name, commands] : gnomeStartingPoints) {
        SCOPED_TRACE(name);
        DesktopSettingsHome home;
        setUp(commands);
        const auto before = gnomeProxySettings();

        SystemProxyController controller(OrlinthDefaults::appDefaults(), gnomeOnly());
        ASSERT_TRUE(controller.apply(61877)) << name;
        EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
        for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
            EXPECT_EQ(get(schema, "host"), "'127.0.0.1'");
            EXPECT_EQ(get(schema, "port"), "61877");
        }
        // Exceptions and the automatic configuration address are never touched.
        for (const char* key : {"ignore-hosts", "autoconfig-url", "use-same-proxy"}) {
            auto line = "org.gnome.system.proxy " + std::string(key) + " ";
            auto now = gnomeProxySettings();
            EXPECT_EQ(
                before.substr(before.find(line), before.find('\n', before.find(line)) - before.find(line)),
                now.substr(now.find(line), now.find('\n', now.find(line)) - now.find(line)));
        }
        // The record is on disk before the settings change: another
        // controller (the next launch) reads the same one.
        SystemProxyController reloaded(OrlinthDefaults::appDefaults(), gnomeOnly());
        EXPECT_EQ(reloaded.snapshot(), controller.snapshot());
        EXPECT_EQ(reloaded.appliedPort(), 61877);
        ASSERT_EQ(controller.snapshot().count("GNOME"), 1u);
        EXPECT_TRUE(controller.snapshot().at("GNOME").mode.has_value());

        ASSERT_TRUE(controller.restore());
        EXPECT_EQ(gnomeProxySettings(), before);
        EXPECT_TRUE(controller.snapshot().empty());
        EXPECT_FALSE(recordPersisted());
        EXPECT_TRUE(controller.restore()) << "nothing recorded: nothing to do";
    }
}

TEST(SystemProxyGNOME, ApplyTwiceKeepsTheFirstRecord) {
    DesktopSettingsHome home;
    setUp(gnomeStartingPoints.at("automatic configuration with its own exceptions"));
    const auto before = gnomeProxySettings();
    SystemProxyController controller(OrlinthDefaults::appDefaults(), gnomeOnly());
    ASSERT_TRUE(controller.apply(1000));
    const auto firstRecord = controller.snapshot();
    ASSERT_TRUE(controller.apply(2000));
    EXPECT_EQ(controller.snapshot(), firstRecord);
    EXPECT_EQ(controller.appliedPort(), 2000);
    EXPECT_EQ(SystemProxyController(OrlinthDefaults::appDefaults(), gnomeOnly()).appliedPort(), 2000);
    EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "2000");
    ASSERT_TRUE(controller.restore());
    EXPECT_EQ(gnomeProxySettings(), before);
}

TEST(SystemProxyGNOME, FailuresKeepTheRecordUntilEverythingIsBack) {
    DesktopSettingsHome home;
    setUp(gnomeStartingPoints.at("manual proxies elsewhere"));
    const auto before = gnomeProxySettings();
    GsettingsWrapper tool;
    SystemProxyController controller(OrlinthDefaults::appDefaults(), gnomeOnly(tool.program()));

    // The web proxy is already changed when the secure one fails.
    tool.failSetting("org.gnome.system.proxy.https", "host");
    auto applied = controller.apply(61877);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().description(),
              "`" + tool.program().string() +
                  " set org.gnome.system.proxy.https host '127.0.0.1'` 执行失败：simulated failure");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_TRUE(recordPersisted());
    tool.failSetting("org.gnome.system.proxy.https", "host", false);

    // A restore that fails keeps the whole record, on disk too.
    tool.failSetting("org.gnome.system.proxy", "mode");
    auto failedRestore = controller.restore();
    ASSERT_FALSE(failedRestore);
    EXPECT_EQ(failedRestore.error().description(),
              "`" + tool.program().string() +
                  " set org.gnome.system.proxy mode 'manual'` 执行失败：simulated failure");
    EXPECT_FALSE(controller.snapshot().empty());
    EXPECT_FALSE(SystemProxyController(OrlinthDefaults::appDefaults(), gnomeOnly()).snapshot().empty());

    tool.failSetting("org.gnome.system.proxy", "mode", false);
    ASSERT_TRUE(controller.restore());
    EXPECT_EQ(gnomeProxySettings(), before);
    EXPECT_FALSE(recordPersisted());
}

TEST(SystemProxyGNOME, AWriteThatDoesNotStickFails) {
    DesktopSettingsHome home;
    // Every gsettings run starts from an empty memory store, as dconf does
    // when it cannot reach its service: writes "succeed" and are gone.
    ScopedEnvironment memory("GSETTINGS_BACKEND", "memory");
    SystemProxyController controller(OrlinthDefaults::appDefaults(), gnomeOnly());
    auto applied = controller.apply(61877);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().description(), "`" + gsettingsProgram() +
                                                 " set org.gnome.system.proxy.http host '127.0.0.1'` "
                                                 "执行失败：写入后读回：''");
    EXPECT_TRUE(controller.restore());
}

TEST(SystemProxy, WithoutAnySettingsStoreNothingChanges) {
    DesktopSettingsHome home;
    auto kde = std::make_shared<KDEProxyService>(home.kioslaverc(), false);
    SystemProxyController controller(OrlinthDefaults::appDefaults(),
                                     {std::make_shared<GNOMEProxyService>("/nonexistent/gsettings"), kde});
    EXPECT_TRUE(controller.networkServices().empty());
    auto applied = controller.apply(61877);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().description(), "未找到可配置的网络服务。");
    EXPECT_FALSE(recordPersisted());
    EXPECT_FALSE(fs::exists(home.kioslaverc()));
    EXPECT_EQ(controller.restoreStaleIfNeeded(9090).value(), false);
}

TEST(SystemProxyKDE, EditsOnlyTheProxyLinesAndPutsTheFileBackByteForByte) {
    const std::map<std::string, std::string> files{
        {"automatic configuration, comments, spaces around =",
         "# written by hand\n[General]\nBrowser=firefox\n\n[Proxy Settings]\nNoProxyFor=localhost,.corp\n"
         "Proxy Config Script=http://wpad/proxy.pac\nProxyType=2\nhttpProxy = http://corp.example 8080\n"
         "# the end of the group\n\n[Zeta]\nkey=value\n"},
        {"no proxy group", "[General]\nBrowser=firefox\n"},
    };
    for (const auto& [name, contents] : files) {
        SCOPED_TRACE(name);
        DesktopSettingsHome home;
        TemporaryDirectory noTools;
        ScopedEnvironment path("PATH", noTools.path().string());  // no kwriteconfig: edited in place
        writeFile(home.kioslaverc(), contents);
        ::chmod(home.kioslaverc().c_str(), 0640);

        SystemProxyController controller(OrlinthDefaults::appDefaults(), {KDEProxyService::forCurrentUser()});
        ASSERT_TRUE(controller.apply(61877));
        auto entries = kdeEntries(home.kioslaverc());
        EXPECT_EQ(entries["[Proxy Settings]/ProxyType"], "1");
        EXPECT_EQ(entries["[Proxy Settings]/httpProxy"], "http://127.0.0.1 61877");
        EXPECT_EQ(entries["[Proxy Settings]/httpsProxy"], "http://127.0.0.1 61877");
        EXPECT_EQ(entries["[General]/Browser"], "firefox");

        ASSERT_TRUE(controller.restore());
        EXPECT_EQ(readFile(home.kioslaverc()), contents);
        struct stat status {};
        ASSERT_EQ(::stat(home.kioslaverc().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0640u);
    }
}

TEST(SystemProxyKDE, WritesThroughKwriteconfig) {
    if (!fs::exists("/usr/bin/kwriteconfig5") && !fs::exists("/usr/bin/kwriteconfig6"))
        GTEST_SKIP() << "kwriteconfig is not installed";
    DesktopSettingsHome home;
    writeFile(home.kioslaverc(),
              "[General]\nBrowser=firefox\n\n[Proxy Settings]\nProxyType=2\n"
              "Proxy Config Script=http://wpad/proxy.pac\nhttpProxy=http://corp.example:8080\n");
    const auto before = kdeEntries(home.kioslaverc());
    SystemProxyController controller(OrlinthDefaults::appDefaults(), {KDEProxyService::forCurrentUser()});
    ASSERT_TRUE(controller.apply(61877));
    auto during = kdeEntries(home.kioslaverc());
    EXPECT_EQ(during["[Proxy Settings]/ProxyType"], "1");
    EXPECT_EQ(during["[Proxy Settings]/httpsProxy"], "http://127.0.0.1 61877");
    ASSERT_TRUE(controller.restore());
    EXPECT_EQ(kdeEntries(home.kioslaverc()), before);
}

TEST(SystemProxyGNOME, StaleCleanUp) {
    struct Case {
        std::string name;
        // Leaves the settings as a run that ended without restoring would.
        std::function<void(SystemProxyController&, GsettingsWrapper&)> crashedRun;
        bool expectedResult;
        // The settings afterwards: "before" for the settings before the
        // crashed run, else gsettings lines that must be there.
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"record, settings still point at the dead proxy",
         [](SystemProxyController& c, GsettingsWrapper&) { ASSERT_TRUE(c.apply(61877)); },
         true,
         {"before"}},
        {"record, ended in the middle of apply (switch not yet on)",
         [](SystemProxyController& c, GsettingsWrapper& tool) {
             tool.failSetting("org.gnome.system.proxy.https", "port");
             ASSERT_FALSE(c.apply(61877));
         },
         true,
         {"before"}},
        {"record, but the user has since chosen another proxy",
         [](SystemProxyController& c, GsettingsWrapper&) {
             ASSERT_TRUE(c.apply(61877));
             gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
             gsettings({"set", "org.gnome.system.proxy.https", "port", "3128"});
         },
         false,
         {"org.gnome.system.proxy.http port 3128", "org.gnome.system.proxy mode 'manual'"}},
        {"no record, both proxies on 127.0.0.1 at the default port",
         [](SystemProxyController&, GsettingsWrapper&) {
             setUp({{"set", "org.gnome.system.proxy", "mode", "'manual'"},
                    {"set", "org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
                    {"set", "org.gnome.system.proxy.http", "port", "9090"},
                    {"set", "org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
                    {"set", "org.gnome.system.proxy.https", "port", "9090"}});
         },
         true,
         {"org.gnome.system.proxy mode 'none'", "org.gnome.system.proxy.http host '127.0.0.1'",
          "org.gnome.system.proxy.https port 9090"}},
        {"no record, stale web proxy on localhost beside a working secure proxy",
         [](SystemProxyController&, GsettingsWrapper&) {
             setUp({{"set", "org.gnome.system.proxy", "mode", "'manual'"},
                    {"set", "org.gnome.system.proxy.http", "host", "'localhost'"},
                    {"set", "org.gnome.system.proxy.http", "port", "9090"},
                    {"set", "org.gnome.system.proxy.https", "host", "'proxy.corp.example'"},
                    {"set", "org.gnome.system.proxy.https", "port", "443"}});
         },
         true,
         {"org.gnome.system.proxy mode 'manual'", "org.gnome.system.proxy.http host ''",
          "org.gnome.system.proxy.https host 'proxy.corp.example'"}},
        {"no record, 127.0.0.1 at another port",
         [](SystemProxyController&, GsettingsWrapper&) {
             setUp({{"set", "org.gnome.system.proxy", "mode", "'manual'"},
                    {"set", "org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
                    {"set", "org.gnome.system.proxy.http", "port", "61877"}});
         },
         false,
         {"org.gnome.system.proxy mode 'manual'", "org.gnome.system.proxy.http port 61877"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        DesktopSettingsHome home;
        GsettingsWrapper tool;
        setUp(gnomeStartingPoints.at("automatic configuration with its own exceptions"));
        const auto before = gnomeProxySettings();
        {
            SystemProxyController crashed(OrlinthDefaults::appDefaults(), gnomeOnly(tool.program()));
            testCase.crashedRun(crashed, tool);
        }
        SystemProxyController next(OrlinthDefaults::appDefaults(), gnomeOnly());
        auto cleaned = next.restoreStaleIfNeeded(9090);
        ASSERT_TRUE(cleaned) << cleaned.error().description();
        EXPECT_EQ(*cleaned, testCase.expectedResult);
        EXPECT_FALSE(recordPersisted());
        EXPECT_TRUE(next.snapshot().empty());
        auto after = gnomeProxySettings();
        for (const auto& line : testCase.expected) {
            if (line == "before")
                EXPECT_EQ(after, before);
            else
                EXPECT_NE(after.find(line + "\n"), std::string::npos) << line << "\n" << after;
        }
    }
}

TEST(SystemProxyKDE, StaleSecureProxyOnLocalhostAtTheAppliedPortLosesOnlyItsServer) {
    DesktopSettingsHome home;
    TemporaryDirectory noTools;
    ScopedEnvironment path("PATH", noTools.path().string());
    writeFile(home.kioslaverc(),
              "[Proxy Settings]\nProxyType=1\nhttpProxy=http://corp.example 8080\n"
              "httpsProxy=http://localhost 61877\n");
    // Only the port survived from the earlier run.
    ASSERT_TRUE(OrlinthDefaults::appDefaults()->set(std::string(SystemProxyController::appliedPortKey),
                                                    PreferenceValue::integer(61877)));
    SystemProxyController controller(OrlinthDefaults::appDefaults(), {KDEProxyService::forCurrentUser()});
    EXPECT_EQ(controller.staleProxyPorts(9090), (std::vector<std::uint16_t>{9090, 61877}));
    EXPECT_EQ(controller.restoreStaleIfNeeded(9090).value(), true);
    EXPECT_EQ(readFile(home.kioslaverc()),
              "[Proxy Settings]\nProxyType=1\nhttpProxy=http://corp.example 8080\nhttpsProxy=\n");
}

TEST(SystemProxy, PersistedRecord) {
    DesktopSettingsHome home;
    auto defaults = OrlinthDefaults::appDefaults();
    // Applied ports that are no port.
    for (std::int64_t port : {0, 70000, -1}) {
        ASSERT_TRUE(defaults->set(std::string(SystemProxyController::appliedPortKey),
                                  PreferenceValue::integer(port)));
        SystemProxyController controller(defaults, {});
        EXPECT_EQ(controller.appliedPort(), std::nullopt) << port;
        EXPECT_EQ(controller.staleProxyPorts(9090), std::vector<std::uint16_t>{9090});
    }

    const std::string state = R"({"enabled":true,"server":"127.0.0.1","port":"9090"})";
    const std::string older = R"({"Wi-Fi":{"webProxy":)" + state + R"(,"secureWebProxy":)" + state + "}}";
    auto decoded = SystemProxyController::decodeSnapshot(older);
    ASSERT_TRUE(decoded) << "a record without the mode member still reads";
    EXPECT_EQ(decoded->at("Wi-Fi").mode, std::nullopt);
    EXPECT_EQ(decoded->at("Wi-Fi").webProxy, (ProxyState{true, "127.0.0.1", "9090", std::nullopt}));

    for (const std::string& malformed :
         {std::string("not json"), std::string("[]"),
          R"({"GNOME":{"webProxy":{"enabled":true,"server":"a"},"secureWebProxy":)" + state + "}}",
          R"({"GNOME":{"webProxy":)" + state + "}}",
          R"({"GNOME":{"webProxy":{"enabled":"yes","server":"a","port":"1"},"secureWebProxy":)" + state +
              "}}"}) {
        EXPECT_EQ(SystemProxyController::decodeSnapshot(malformed), std::nullopt) << malformed;
        ASSERT_TRUE(defaults->set(std::string(SystemProxyController::snapshotKey),
                                  PreferenceValue::bytes(malformed)));
        EXPECT_TRUE(SystemProxyController(defaults, {}).snapshot().empty()) << malformed;
    }

    SystemProxyController::Snapshot full{
        {"KDE",
         ServiceSnapshot{{true, "corp", "8080", "http://corp 8080"}, {false, "", "", std::nullopt}, ""}},
        {"GNOME",
         ServiceSnapshot{{false, "", "8080", std::nullopt}, {true, "x", "1", std::nullopt}, "auto"}}};
    EXPECT_EQ(SystemProxyController::decodeSnapshot(SystemProxyController::encodeSnapshot(full)), full);
}

TEST(SystemProxy, ValueForms) {
    const std::vector<std::tuple<std::string, std::string, std::string>> kde{
        {"http://127.0.0.1 61877", "127.0.0.1", "61877"},
        {"http://proxy.corp:3128/", "proxy.corp", "3128"},
        {"proxy.corp 8080", "proxy.corp", "8080"},
        {"socks://[::1]", "[::1]", ""},
        {"", "", ""},
    };
    for (const auto& [value, server, port] : kde)
        EXPECT_EQ(KDEProxyService::serverAndPort(value), std::make_pair(server, port)) << value;

    for (const std::string text : {"", "127.0.0.1", "it's", "back\\slash", "über"})
        EXPECT_EQ(GNOMEProxyService::unquoted(GNOMEProxyService::quoted(text)), text) << text;
    EXPECT_EQ(GNOMEProxyService::unquoted("\"it's\""), "it's");
    EXPECT_EQ(GNOMEProxyService::unquoted("'caf\\u00e9'"), "café");
    EXPECT_EQ(GNOMEProxyService::unquoted("manual"), std::nullopt);
}

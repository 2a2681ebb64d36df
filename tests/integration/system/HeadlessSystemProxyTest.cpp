// orlinth --headless --system-proxy as a process: the desktop points at it
// while it runs, and is put back on a signal, or by the next start after a
// crash (SIGKILL) at any point.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/configuration/OrlinthDefaults.hpp"
#include "core/model/JSON.hpp"
#include "services/system/SystemProxyController.hpp"
#include "support/DesktopSettings.hpp"
#include "support/ProxyTestSupport.hpp"
#include "support/Tinyproxy.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

// The user's earlier settings: an automatic configuration with exceptions,
// so that a restore has something to get exactly right.
void automaticConfiguration() {
    gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
    // On loopback, where nothing answers: the running proxy tries to fetch it.
    gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "'http://127.0.0.1:9/proxy.pac'"});
    gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.corp.example']"});
}

// The next event about the proxy's life (requests, and the failure to fetch
// the user's automatic configuration script, are passed over).
JSON nextEvent(RunningProgram& program) {
    for (;;) {
        auto line = program.readLine(std::chrono::seconds(60));
        if (!line) {
            ADD_FAILURE() << "no event line";
            return JSON::object();
        }
        auto event = JSON::parse(*line);
        if (event.value("event", "") == "request") continue;
        if (event.value("event", "") == "failure" && line->find("自动配置脚本") != std::string::npos)
            continue;
        return event;
    }
}

JSON systemProxyEvent(const std::string& state) {
    return JSON{{"event", "systemProxy"}, {"state", state}};
}

// Starts the program and reads through its "applied" event; returns the port.
std::uint16_t startPointingAtItself(RunningProgram& program, bool expectStaleRestored = false) {
    if (expectStaleRestored) {
        EXPECT_EQ(nextEvent(program), systemProxyEvent("staleRestored"));
    }
    auto listening = nextEvent(program);
    EXPECT_EQ(listening["event"], "listening");
    auto port = listening.value("port", std::uint16_t{0});
    EXPECT_EQ(nextEvent(program), (JSON{{"event", "systemProxy"}, {"state", "applied"}, {"port", port}}));
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.https", "port"}), std::to_string(port));
    return port;
}

void stopWithSIGTERM(RunningProgram& program) {
    program.sendSignal(SIGTERM);
    EXPECT_EQ(nextEvent(program), systemProxyEvent("restored"));
    EXPECT_EQ(nextEvent(program), (JSON{{"event", "stopped"}}));
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0);
}

const std::vector<std::string> arguments{"--headless", "--port", "0", "--system-proxy"};

bool recordPersisted() {
    return OrlinthDefaults::appDefaults()->read().contains(SystemProxyController::snapshotKey);
}

}  // namespace

TEST(HeadlessSystemProxy, PointsTheDesktopAtItselfAndPutsItBackOnSIGTERM) {
    DesktopSettingsHome home;
    automaticConfiguration();
    const auto before = gnomeProxySettings();
    RunningProgram program(ORLINTH_APP_PATH, arguments);
    startPointingAtItself(program);
    stopWithSIGTERM(program);
    EXPECT_EQ(gnomeProxySettings(), before);
    EXPECT_FALSE(recordPersisted());
}

TEST(HeadlessSystemProxy, RequestsGoOnThroughTheDesktopsEarlierManualProxy) {
    DesktopSettingsHome home;
    Tinyproxy upstream({}, false);
    OriginServer origin(
        [](const OriginRequest& request) { return OriginReply::text("origin:" + request.target); });
    // The user's manual proxy, with no exceptions, so that even a loopback
    // origin goes through it.
    gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
    for (const std::string schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
        gsettings({"set", schema, "host", "'127.0.0.1'"});
        gsettings({"set", schema, "port", std::to_string(upstream.port())});
    }
    gsettings({"set", "org.gnome.system.proxy", "ignore-hosts", "@as []"});
    const auto before = gnomeProxySettings();

    RunningProgram program(ORLINTH_APP_PATH, arguments);
    const auto port = startPointingAtItself(program);
    // The desktop now points here; the earlier proxy comes after Orlinth.
    auto reply = runCurl(port, {"-sS", "--max-time", "60"},
                         "http://127.0.0.1:" + std::to_string(origin.port()) + "/through-desktop-proxy");
    EXPECT_EQ(reply.standardOutput, "origin:/through-desktop-proxy") << reply.standardError;
    EXPECT_TRUE(upstream.logged("/through-desktop-proxy")) << upstream.log();
    stopWithSIGTERM(program);
    EXPECT_EQ(gnomeProxySettings(), before);
}

TEST(HeadlessSystemProxy, TheNextStartPutsBackWhatAKilledRunLeft) {
    for (bool duringApply : {false, true}) {
        SCOPED_TRACE(duringApply ? "killed during apply, after the record was saved"
                                 : "killed while running");
        DesktopSettingsHome home;
        automaticConfiguration();
        const auto before = gnomeProxySettings();
        {
            GsettingsWrapper killer(/*killCallerOnFirstSet=*/duringApply);
            std::optional<ScopedEnvironment> path;
            if (duringApply) path.emplace("PATH", killer.searchPath());
            RunningProgram crashed(ORLINTH_APP_PATH, arguments);
            if (duringApply) {
                EXPECT_EQ(nextEvent(crashed)["event"], "listening");
                EXPECT_EQ(crashed.wait(std::chrono::seconds(60)), 128 + SIGKILL);
                // One value changed, the switch not yet.
                EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'");
                EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'auto'");
            } else {
                startPointingAtItself(crashed);
                crashed.sendSignal(SIGKILL);
                EXPECT_EQ(crashed.wait(std::chrono::seconds(60)), 128 + SIGKILL);
            }
            ASSERT_TRUE(recordPersisted());
            EXPECT_NE(gnomeProxySettings(), before);
        }

        RunningProgram next(ORLINTH_APP_PATH, arguments);
        startPointingAtItself(next, /*expectStaleRestored=*/true);
        // The record it now holds is of the user's settings, not of the
        // dead run's.
        SystemProxyController record(OrlinthDefaults::appDefaults(), {});
        ASSERT_EQ(record.snapshot().count("GNOME"), 1u);
        EXPECT_EQ(record.snapshot().at("GNOME").mode, "auto");
        EXPECT_EQ(record.snapshot().at("GNOME").webProxy.server, "");
        stopWithSIGTERM(next);
        EXPECT_EQ(gnomeProxySettings(), before);
    }
}

TEST(HeadlessSystemProxy, AFailedRestoreKeepsTheProxyRunningUntilTheNextSignal) {
    DesktopSettingsHome home;
    automaticConfiguration();
    const auto before = gnomeProxySettings();
    GsettingsWrapper tool;
    ScopedEnvironment path("PATH", tool.searchPath());
    RunningProgram program(ORLINTH_APP_PATH, arguments);
    auto port = startPointingAtItself(program);

    tool.failSetting("org.gnome.system.proxy", "mode");
    program.sendSignal(SIGTERM);
    EXPECT_EQ(nextEvent(program),
              (JSON{{"event", "failure"},
                    {"message",
                     "`gsettings set org.gnome.system.proxy mode 'auto'` 执行失败：simulated failure"}}));
    // Still serving what the desktop sends it (a tunnel whose upstream refuses).
    roundTrip(port, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(nextEvent(program)["event"], "tunnel");
    EXPECT_EQ(nextEvent(program)["event"], "failure");

    tool.failSetting("org.gnome.system.proxy", "mode", false);
    stopWithSIGTERM(program);
    EXPECT_EQ(gnomeProxySettings(), before);
}

TEST(HeadlessSystemProxy, AFailedApplyPutsBackWhatItChangedAndExits) {
    DesktopSettingsHome home;
    automaticConfiguration();
    const auto before = gnomeProxySettings();
    GsettingsWrapper tool;
    ScopedEnvironment path("PATH", tool.searchPath());
    tool.failSettingOnce("org.gnome.system.proxy.https", "host");
    RunningProgram program(ORLINTH_APP_PATH, arguments);
    EXPECT_EQ(nextEvent(program)["event"], "listening");
    EXPECT_EQ(
        nextEvent(program),
        (JSON{
            {"event", "failure"},
            {"message",
             "`gsettings set org.gnome.system.proxy.https host '127.0.0.1'` 执行失败：simulated failure"}}));
    EXPECT_EQ(nextEvent(program), (JSON{{"event", "stopped"}}));
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 1);
    EXPECT_EQ(gnomeProxySettings(), before);
    EXPECT_FALSE(recordPersisted());
}

TEST(HeadlessSystemProxy, WithoutASettingsStoreItSaysSoAndExits) {
    DesktopSettingsHome home;
    TemporaryDirectory noTools;
    ScopedEnvironment path("PATH", noTools.path().string());
    RunningProgram program(ORLINTH_APP_PATH, arguments);
    EXPECT_EQ(nextEvent(program)["event"], "listening");
    EXPECT_EQ(nextEvent(program), (JSON{{"event", "failure"}, {"message", "未找到可配置的网络服务。"}}));
    EXPECT_EQ(nextEvent(program), (JSON{{"event", "stopped"}}));
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 1);
    EXPECT_FALSE(fs::exists(home.kioslaverc()));
}

// orlinth as a desktop app process on a real X server (an Xvfb of the test's
// own): it starts with its window, cleans up what a killed run
// left, hands a second start over to itself, starts the proxy when its start
// button is clicked, records what a selected app sends through it for
// `orlinthctl traffic list`, on SIGTERM puts the desktop's proxy settings
// back before it exits, and listens on the same port when started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/model/JSON.hpp"

#include "core/configuration/OrlinthDefaults.hpp"
#include "services/system/SystemProxyController.hpp"
#include "support/DesktopSettings.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

TEST(DesktopApp, StartsOnceCleansUpAndQuitsOnSIGTERM) {
    DesktopSettingsHome home;
    TemporaryDirectory runtime;
    ScopedEnvironment runtimeDirectory("XDG_RUNTIME_DIR", runtime.path().string());
    // A display of its own: Xvfb picks a free display number and writes it.
    RunningProgram server("/usr/bin/Xvfb",
                          {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"});
    auto number = server.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
    ScopedEnvironment display("DISPLAY", ":" + *number);
    ScopedEnvironment platform("QT_QPA_PLATFORM", "xcb");
    // No OpenGL on a virtual X server: Qt Quick draws in software.
    ScopedEnvironment noOpenGL("QT_XCB_GL_INTEGRATION", "none");
    ScopedEnvironment softwareScene("QT_QUICK_BACKEND", "software");
    // In a sanitizer build: libxkbcommon-x11 hands strndup a length past its
    // buffer's end (it stops at the terminator), which strict string checks
    // report although nothing past the string is read.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    ScopedEnvironment lenientStrings(
        "ASAN_OPTIONS", sanitizerOptions ? std::optional<std::string>(std::string(sanitizerOptions) +
                                                                      ":strict_string_checks=0")
                                         : std::nullopt);
    gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
    const auto before = gnomeProxySettings();
    {
        // A run killed while the desktop pointed at it.
        SystemProxyController crashed(OrlinthDefaults::appDefaults(), desktopProxyServices());
        ASSERT_TRUE(crashed.apply(61877));
    }

    RunningProgram app(ORLINTH_APP_PATH, {});
    const auto instance = runtime.path() / ("com.tamblewick.orlinth." + std::to_string(::getuid()));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(instance); }, std::chrono::seconds(60)));
    // The view model's creation put the desktop back.
    EXPECT_EQ(gnomeProxySettings(), before);
    EXPECT_FALSE(OrlinthDefaults::appDefaults()->read().contains(SystemProxyController::snapshotKey));

    // A second start shows the first one's window and ends.
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto second = runProcess(ORLINTH_APP_PATH, {}, options);
    EXPECT_EQ(second.exitStatus, 0) << second.standardError;
    EXPECT_EQ(app.wait(std::chrono::milliseconds(500)), std::nullopt) << "the first one still runs";

    // The start button, clicked as a user does: the desktop then points at
    // the proxy.
    ProcessOptions quick;
    quick.timeout = std::chrono::seconds(60);
    auto pointsAtTheProxy = [] { return gsettings({"get", "org.gnome.system.proxy", "mode"}) == "'manual'"; };
    auto clickStart = [&] {
        auto window =
            runProcess("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Orlinth$"}, quick);
        EXPECT_EQ(window.exitStatus, 0) << window.standardError;
        const auto windowId = window.standardOutput.substr(0, window.standardOutput.find('\n'));
        // The button sits lower while the header shows the latest event (or
        // an error banner): each try goes a little further down, and none
        // clicks once the desktop points at the proxy (a click that started
        // the proxy on a busy machine gets its time, or the next would stop it).
        int attempt = 0;
        EXPECT_TRUE(waitUntil(
            [&] {
                // Clicked again only while the earlier click found no window or no button.
                if (!pointsAtTheProxy()) {
                    const auto y = std::to_string(106 + 18 * (attempt++ % 6));
                    runProcess("xdotool", {"mousemove", "--window", windowId, "380", y, "click", "1"}, quick);
                }
                return waitUntil(pointsAtTheProxy, std::chrono::seconds(30));
            },
            std::chrono::seconds(200)));
        EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'");
        return std::stoi(gsettings({"get", "org.gnome.system.proxy.http", "port"}));
    };
    const auto port = clickStart();
    ASSERT_GT(port, 0);
    {
        // The proxy serves on that port.
        RawConnection client(static_cast<std::uint16_t>(port));
        client.send("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(client.receiveUntil("\r\n\r\n").starts_with("HTTP/1.1 400"));
    }

    // Requests of a selected app (curl) are the rules' and are in the
    // traffic log the command-line tool reads.
    OriginServer origin(
        [](const OriginRequest& request) { return OriginReply::text("seen:" + request.target); });
    auto cli = [&](const std::vector<std::string>& arguments) {
        auto run = runProcess(ORLINTH_CLI_PATH, arguments, quick);
        EXPECT_EQ(run.exitStatus, 0) << run.standardError;
        return run.exitStatus == 0 ? JSON::parse(run.standardOutput) : JSON();
    };
    cli({"source-apps", "set", "--apps", "curl"});
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/from-curl";
    auto reply = runCurl(static_cast<std::uint16_t>(port), {"-sS", "--max-time", "60", "-D", "-"}, url);
    EXPECT_NE(reply.standardOutput.find("seen:/from-curl"), std::string::npos) << reply.standardOutput;
    JSON listed;
    EXPECT_TRUE(waitUntil([&] {
        listed = cli({"traffic", "list", "--url", "/from-curl"})["data"]["records"];
        return listed.is_array() && !listed.empty();
    }));
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed[0]["url"], url);
    EXPECT_EQ(listed[0]["status"], 200);
    EXPECT_EQ(listed[0]["app"], "curl");

    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(gnomeProxySettings(), before);
    EXPECT_FALSE(OrlinthDefaults::appDefaults()->read().contains(SystemProxyController::snapshotKey));

    // Started again, the app listens on the port of its last run.
    RunningProgram again(ORLINTH_APP_PATH, {});
    EXPECT_EQ(clickStart(), port);
    again.sendSignal(SIGTERM);
    EXPECT_EQ(again.wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(gnomeProxySettings(), before);
}

namespace {

// Listens on the local socket `path` as another user (nobody); prints
// "connected" for each connection, then "got:<bytes>" or "closed".
constexpr const char* impostorScript = R"(
import os, socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
server.listen(8)
print("ready", flush=True)
while True:
    connection, _ = server.accept()
    print("connected", flush=True)
    try:
        data = connection.recv(64)
    except OSError:
        data = b""
    print("got:" + data.decode(errors="replace").strip() if data else "closed", flush=True)
    connection.close()
)";

}  // namespace

// Another user who listens first where the app looks for its running copy
// never receives the hand-over: the app's socket lives in a folder of the
// user's own, and a socket of another user is not taken for the app's.
TEST(DesktopApp, TheSingleInstanceSocketIsOnlyTheUsersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's process needs root";
    DesktopSettingsHome home;
    TemporaryDirectory shared;  // a temporary folder every user may write to
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    ScopedEnvironment temporary("TMPDIR", shared.path().string());
    ScopedEnvironment noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    // The runtime folder Qt falls back to, taken by another user: no runtime folder.
    const auto qtRuntime = shared.path() / "runtime-root";
    fs::create_directory(qtRuntime);
    ASSERT_EQ(::chown(qtRuntime.c_str(), 65534, 65534), 0);
    const auto uid = std::to_string(::getuid());
    auto impostor = [](const fs::path& path) {
        auto program = std::make_unique<RunningProgram>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                     "-c", impostorScript, path.string()});
        EXPECT_EQ(program->readLine(std::chrono::seconds(60)), "ready");
        return program;
    };

    // Listening first in the shared folder itself.
    auto first = impostor(shared.path() / ("com.tamblewick.orlinth." + uid));
    const auto own = shared.path() / ("orlinth-" + uid) / ("com.tamblewick.orlinth." + uid);
    {
        RunningProgram app(ORLINTH_APP_PATH, {});
        ASSERT_TRUE(waitUntil([&] { return fs::exists(own); }, std::chrono::seconds(60)))
            << "the app started with its own socket";
        struct stat folder {};
        ASSERT_EQ(::stat(own.parent_path().c_str(), &folder), 0);
        EXPECT_EQ(folder.st_uid, ::getuid());
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        // A second start hands over to it and ends.
        ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        EXPECT_EQ(runProcess(ORLINTH_APP_PATH, {}, options).exitStatus, 0);
        EXPECT_EQ(app.wait(std::chrono::milliseconds(200)), std::nullopt) << "the first one still runs";
        app.sendSignal(SIGTERM);
        EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0);
    }
    first->sendSignal(SIGTERM);
    EXPECT_EQ(first->readLine(std::chrono::seconds(5)), std::nullopt) << "nothing came to the other user";

    // Another user's socket put where the app's own would be: the app does
    // not hand over to it (no "show"), and starts with a socket of its own.
    auto planted = shared.path() / "planted";
    auto second = impostor(planted);
    fs::rename(planted, own);
    RunningProgram app(ORLINTH_APP_PATH, {});
    EXPECT_EQ(second->readLine(std::chrono::seconds(60)), "connected");
    EXPECT_EQ(second->readLine(std::chrono::seconds(60)), "closed");
    ASSERT_TRUE(waitUntil(
        [&] {
            struct stat socket {};
            return ::lstat(own.c_str(), &socket) == 0 && socket.st_uid == ::getuid();
        },
        std::chrono::seconds(60)));
    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0);
    second->sendSignal(SIGTERM);
}

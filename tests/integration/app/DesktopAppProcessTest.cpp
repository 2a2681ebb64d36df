// orlinth as a desktop app process on a real X server (an Xvfb of the test's
// own): it starts with its window, cleans up what a killed run
// left, hands a second start over to itself, starts the proxy when its start
// button is clicked, and on SIGTERM puts the desktop's proxy settings back
// before it exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
    auto window = runProcess("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Orlinth$"}, quick);
    ASSERT_EQ(window.exitStatus, 0) << window.standardError;
    const auto windowId = window.standardOutput.substr(0, window.standardOutput.find('\n'));
    auto pointsAtTheProxy = [] { return gsettings({"get", "org.gnome.system.proxy", "mode"}) == "'manual'"; };
    ASSERT_TRUE(waitUntil(
        [&] {
            // Clicked again only while the first click found no window yet.
            if (!pointsAtTheProxy())
                runProcess("xdotool", {"mousemove", "--window", windowId, "380", "106", "click", "1"}, quick);
            return waitUntil(pointsAtTheProxy, std::chrono::seconds(10));
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'");
    const auto port = std::stoi(gsettings({"get", "org.gnome.system.proxy.http", "port"}));
    ASSERT_GT(port, 0);
    {
        // The proxy serves on that port.
        RawConnection client(static_cast<std::uint16_t>(port));
        client.send("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(client.receiveUntil("\r\n\r\n").starts_with("HTTP/1.1 400"));
    }

    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(gnomeProxySettings(), before);
    EXPECT_FALSE(OrlinthDefaults::appDefaults()->read().contains(SystemProxyController::snapshotKey));
}

// orlinth as a desktop app process (offscreen platform): it starts with its
// window, cleans up what a killed run left, hands a second start over to
// itself, and quits on SIGTERM.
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
    ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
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

    app.sendSignal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(60)), 0);
}

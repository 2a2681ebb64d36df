/*
 * Pins how a process is turned into the application name a person would recognise. The function
 * tests tidy helper names, read a sandbox identity out of cgroup text and read names from a proc
 * tree, partly the real one and partly a copy built in a temporary folder. The index test writes
 * .desktop files into two folders and checks which entry wins and when the folders are scanned
 * again.
 */
#include "services/attribution/ApplicationNames.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::ApplicationNames;
namespace fs = std::filesystem;

TEST(ApplicationNames, HelperProcessesTakeTheirApplicationsName) {
    // Matching ignores case, as "FIREFOX-ESR" and "firefox-bin" both give "Firefox". An unknown
    // name such as "curl" passes through unchanged, and only the empty name gives no result.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Google Chrome Helper (Renderer)", "Google Chrome"},
        {"Microsoft Edge Helper", "Microsoft Edge"},
        {"com.apple.WebKit.Networking", "Safari"},
        {"FIREFOX-ESR", "Firefox"},
        {"Firefox ESR", "Firefox"},
        {"Chromium", "Chromium"},
        {"firefox-bin", "Firefox"},
        {"curl", "curl"},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(normalizedHelperName(name), expected) << name;
}

TEST(ApplicationNames, SandboxedApplicationsAreKnownByTheirCgroup) {
    using Kind = SandboxApplication::Kind;
    // In "app-flatpak-org.mozilla.firefox-2345.scope" the id lies between the prefix and the last
    // dash. The app-gnome scope sits in the same app.slice but names no sandbox, so the slice
    // alone must not decide.
    const std::pair<const char*, std::optional<SandboxApplication>> cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-flatpak-org.mozilla.firefox-2345.scope\n",
         SandboxApplication{Kind::flatpak, "org.mozilla.firefox"}},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "snap.firefox.firefox-5b1a7ad8-2ee5-4f52-9a33-9bb1b6d1c1e2.scope\n",
         SandboxApplication{Kind::snap, "firefox"}},
        {"12:pids:/\n0::/user.slice/user-1000.slice/session-2.scope\n", std::nullopt},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-chromium-1234.scope\n",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [cgroup, expected] : cases) EXPECT_EQ(sandboxApplication(cgroup), expected) << cgroup;
}

TEST(ApplicationNames, ProcessNamesComeFromProc) {
    // This test program: its executable's basename, and its comm.
    auto self = fs::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(executableName(::getpid()), self);
    // Linux keeps at most 15 characters of a comm, so a binary called "orlinth_unit_tests" would
    // show as "orlinth_unit_te".
    EXPECT_EQ(processName(::getpid()), self.substr(0, 15));

    // A process whose executable was deleted, and one without a readable exe.
    test::TemporaryDirectory temp;
    fs::create_directories(temp.path() / "41");
    // The kernel adds " (deleted)" to the link target once the file is gone. The link may dangle,
    // since only its text is read. The comm below lacks the final "r", so "firefox-esr" can come
    // only from the link.
    fs::create_symlink("/opt/app/firefox-esr (deleted)", temp.path() / "41/exe");
    test::writeFile(temp.path() / "41/comm", "firefox-es\n");
    EXPECT_EQ(executableName(41, temp.path()), "firefox-esr");
    fs::create_directories(temp.path() / "42");
    test::writeFile(temp.path() / "42/comm", "kworker\n");
    // Without an exe link the comm is used, with its newline removed.
    EXPECT_EQ(executableName(42, temp.path()), "kworker");
    // A pid without a directory gives an empty name, not an error.
    EXPECT_EQ(executableName(43, temp.path()), "");
}

TEST(InstalledApplicationIndex, RescansOnlyAfterTheFoldersChanged) {
    test::TemporaryDirectory temp;
    // Fixes the locale so that the names found do not depend on the machine's settings.
    test::ScopedEnvironment locale("LC_ALL", "C");
    const fs::path system = temp.path() / "system";
    const fs::path user = temp.path() / "user/applications";  // made later
    test::writeFile(system / "chromium.desktop",
                    "[Desktop Entry]\nType=Application\nName=Chromium\nExec=/nonexistent/chromium %U\n");
    test::writeFile(system / "org.mozilla.firefox.desktop",
                    "[Desktop Entry]\nType=Application\nName=Firefox (Flatpak)\n"
                    "Exec=flatpak run org.mozilla.firefox\n");
    test::writeFile(system / "firefox_firefox.desktop",
                    "[Desktop Entry]\nType=Application\nName=Firefox (Snap)\nExec=/snap/bin/firefox\n");

    // The order is the precedence: the user folder comes first and hides system entries of the
    // same file name. It does not exist yet, and the index has to accept that.
    InstalledApplicationIndex index({user, system});
    index.refreshIfChanged();
    EXPECT_EQ(index.scanCount(), 1u);
    EXPECT_EQ(index.displayNameForExecutable("chromium"), "Chromium");
    EXPECT_EQ(index.displayNameForFlatpak("org.mozilla.firefox"), "Firefox (Flatpak)");
    EXPECT_EQ(index.displayNameForSnap("firefox"), "Firefox (Snap)");
    EXPECT_FALSE(index.displayNameForExecutable("editor"));

    index.refreshIfChanged();
    EXPECT_EQ(index.scanCount(), 1u);  // nothing changed: no scan

    // A user folder appears with an entry that shadows the system one.
    test::writeFile(user / "chromium.desktop",
                    "[Desktop Entry]\nType=Application\nName=My Chromium\nExec=/nonexistent/chromium\n");
    test::writeFile(user / "editor.desktop",
                    "[Desktop Entry]\nType=Application\nName=Editor\nExec=/nonexistent/editor\n");
    // Allows up to three refreshes for the new entries to show and stops at the first success. If
    // none succeeds, the expectations below fail.
    for (int i = 0; i < 3 && index.displayNameForExecutable("editor") != "Editor"; ++i)
        index.refreshIfChanged();
    EXPECT_EQ(index.displayNameForExecutable("chromium"), "My Chromium");
    EXPECT_EQ(index.displayNameForExecutable("editor"), "Editor");
}

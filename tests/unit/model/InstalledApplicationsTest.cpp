#include "core/model/SourceAppPolicy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TestSupport.hpp"

using namespace orlinth;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

void writeExecutable(const fs::path& path, const std::string& contents) {
    test::writeFile(path, contents);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void writeEntry(const fs::path& path, const std::string& body) {
    test::writeFile(
        path, "# comment\n[Desktop Entry]\nVersion=1.0\n" + body + "\n[Desktop Action new]\nExec=/x/other\n");
}

// A tree of desktop entries, programs, launcher scripts and links: two
// application directories (a user one that shadows a system one).
class InstalledApplicationsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path root = temp.path();
        user = root / "user/applications";
        system = root / "system/applications";
        bin = root / "bin";
        const std::string r = root.string();

        writeExecutable(root / "lib/firefox-esr/firefox-esr",
                        "\x7f"
                        "ELF binary");
        fs::create_directories(bin);
        fs::create_symlink("../lib/firefox-esr/firefox-esr", bin / "firefox");
        fs::create_symlink("../lib/firefox-esr/firefox-esr", bin / "firefox-esr");
        // Debian's chromium launcher: a script that execs the real binary.
        writeExecutable(root / "lib/chromium/chromium",
                        "\x7f"
                        "ELF binary");
        writeExecutable(bin / "chromium", "#!/bin/sh\n# launcher\nAPPNAME=chromium\nLIBDIR=" + r +
                                              "/lib/$APPNAME\nFLAGS=\"\"\nif [ -n \"$DEBUG\" ]; then\n"
                                              "  $GDB \"$LIBDIR/$APPNAME\"\nelse\n"
                                              "  exec $LIBDIR/$APPNAME $FLAGS \"$@\"\nfi\n");
        // A vendor launcher that execs a binary next to itself.
        writeExecutable(root / "opt/brave/brave",
                        "\x7f"
                        "ELF binary");
        writeExecutable(root / "opt/brave/brave-browser",
                        "#!/bin/bash\nHERE=\"`dirname \"$(readlink -f \"${BASH_SOURCE[0]}\")\"`\"\n"
                        "exec -a \"$0\" \"$HERE/brave\" \"$@\"\n");
        fs::create_symlink("../opt/brave/brave-browser", bin / "brave-browser");
        writeExecutable(bin / "editor",
                        "\x7f"
                        "ELF binary");
        writeExecutable(bin / "webapp",
                        "\x7f"
                        "ELF binary");
        writeExecutable(bin / "vivaldi-stable",
                        "\x7f"
                        "ELF binary");
        writeExecutable(bin / "opera-hidden",
                        "\x7f"
                        "ELF binary");
        writeExecutable(root / "my apps/Web Thing",
                        "\x7f"
                        "ELF binary");
        // The snap launcher: commands are links to it and keep their own names.
        writeExecutable(bin / "snap",
                        "\x7f"
                        "ELF binary");
        fs::create_directories(root / "snapbin");
        fs::create_symlink("../bin/snap", root / "snapbin/opera");

        writeEntry(user / "firefox-esr.desktop", "Type=Application\nName=Firefox ESR\nExec=" + r +
                                                     "/bin/firefox %u\nCategories=Network;WebBrowser;");
        writeEntry(system / "firefox-esr-dup.desktop",
                   "Type=Application\nName=Web\nExec=" + r + "/bin/firefox-esr\nCategories=WebBrowser");
        writeEntry(system / "chromium.desktop", "Type=Application\nName=Chromium Web Browser\nExec=" + r +
                                                    "/bin/chromium %U\nTryExec=chromium");
        writeEntry(system / "brave.desktop", "Type=Application\nName=Brave\nExec=brave-browser --incognito");
        writeEntry(user / "sub/org.example.Editor.desktop",
                   "Type=Application\nName=Editor\nExec=env FOO=1 -u BAR editor %F");
        writeEntry(system / "com.google.Chrome.desktop", "Type=Application\nName=Web\nExec=webapp");
        writeEntry(system / "tool.desktop", "Type=Application\nName=My Tool\nExec=vivaldi-stable");
        writeEntry(
            system / "quoted.desktop",
            "Type=Application\nName=Quoted\nCategories=WebBrowser;\nExec=\"" + r + "/my apps/Web Thing\" %u");
        writeEntry(system / "org.mozilla.firefox.desktop",
                   "Type=Application\nName=Firefox\nExec=/usr/bin/flatpak run --branch=stable --arch=x86_64 "
                   "--command=/app/bin/firefox --file-forwarding org.mozilla.firefox @@u %u @@");
        writeEntry(system / "com.example.Sea.desktop",
                   "Type=Application\nName=Sea\nCategories=WebBrowser\nExec=flatpak run com.example.Sea");
        writeEntry(
            system / "opera_opera.desktop",
            "Type=Application\nName=Opera\nExec=env BAMF_DESKTOP_FILE_HINT=/x " + r + "/snapbin/opera %U");
        writeEntry(system / "opera-beta.desktop",
                   "Type=Application\nName=Opera Beta\nExec=/nonexistent/opera-beta %U");

        // Entries that must not count.
        writeEntry(system / "nodisplay.desktop",
                   "Type=Application\nName=Opera\nNoDisplay=true\nExec=opera-hidden");
        writeEntry(user / "vivaldi.desktop",
                   "Type=Application\nName=Vivaldi\nHidden=true\nExec=vivaldi-stable");
        writeEntry(system / "vivaldi.desktop", "Type=Application\nName=Vivaldi\nExec=" + r + "/bin/webapp");
        writeEntry(system / "link.desktop", "Type=Link\nName=Chrome Help\nURL=https://example.com");
        writeEntry(
            system / "ghost.desktop",
            "Type=Application\nName=Ghost\nCategories=WebBrowser\nExec=webapp\nTryExec=ghost-not-installed");
        writeEntry(system / ".hidden.desktop", "Type=Application\nName=Chrome\nExec=hidden-file");
        writeEntry(system / ".cache/x.desktop", "Type=Application\nName=Chrome\nExec=hidden-folder");
        writeEntry(system / "empty-exec.desktop", "Type=Application\nName=Chrome\nExec=");
        static const char garbage[] = "\xff\xfe[Desktop Entry]\0Exec=\x80";
        test::writeFile(system / "garbage.desktop", std::string(garbage, sizeof garbage - 1));
        test::writeFile(system / "notes.txt", "[Desktop Entry]\nType=Application\nName=Chrome\nExec=notes");
        ASSERT_EQ(::mkfifo((system / "fifo.desktop").c_str(), 0600), 0);  // must not block the scan
    }

    test::TemporaryDirectory temp;
    fs::path user, system, bin;
};

}  // namespace

TEST_F(InstalledApplicationsFixture, FindsBrowsersByTheNamesOfTheirProcesses) {
    test::ScopedEnvironment path("PATH", bin.string() + ":/usr/bin:/bin");
    Names browsers = SourceAppPolicy::installedAppExecutables(true, {user, system});
    EXPECT_EQ(browsers, (Names{"brave", "chromium", "firefox", "firefox-esr", "opera", "opera-beta", "Sea",
                               "vivaldi-stable", "Web Thing", "webapp"}));
    EXPECT_EQ(
        SourceAppPolicy::defaultBrowserExecutableNames({user, system}),
        "brave\nchromium\nfirefox\nfirefox-esr\nopera\nopera-beta\nSea\nvivaldi-stable\nWeb Thing\nwebapp");

    Names all = SourceAppPolicy::installedAppExecutables(false, {user, system});
    EXPECT_EQ(all.size(), browsers.size() + 1);
    EXPECT_NE(std::find(all.begin(), all.end(), "editor"), all.end());
}

TEST_F(InstalledApplicationsFixture, UserEntriesShadowSystemEntriesOfTheSameID) {
    test::ScopedEnvironment path("PATH", bin.string());
    // Only the system directory: its vivaldi.desktop is no longer hidden by the user's.
    Names systemOnly = SourceAppPolicy::installedAppExecutables(true, {system});
    EXPECT_NE(std::find(systemOnly.begin(), systemOnly.end(), "webapp"), systemOnly.end());
    Names editorFirst = SourceAppPolicy::installedAppExecutables(false, {user});
    EXPECT_EQ(editorFirst, (Names{"editor", "firefox-esr"}));
    EXPECT_TRUE(SourceAppPolicy::installedAppExecutables(true, {temp.path() / "missing", bin}).empty());
    EXPECT_EQ(SourceAppPolicy::defaultBrowserExecutableNames({}), "");
}

TEST(InstalledApplications, DisplayNamesFollowTheMessagesLocale) {
    test::TemporaryDirectory temp;
    const fs::path directory = temp.path() / "applications";
    writeEntry(directory / "org.example.Viewer.desktop",
               "Type=Application\nName=Viewer\nName[de]=Betrachter\nName[de_AT]=Anzeiger\n"
               "Name[sr@latin]=Pregledac\nExec=/nonexistent/viewer %f");
    struct Case {
        const char* locale;
        const char* name;
    };
    for (const auto& c :
         {Case{"de_AT.UTF-8", "Anzeiger"}, Case{"de_CH.UTF-8", "Betrachter"},
          Case{"sr_RS.UTF-8@latin", "Pregledac"}, Case{"C.UTF-8", "Viewer"}, Case{"", "Viewer"}}) {
        test::ScopedEnvironment all("LC_ALL", c.locale);
        test::ScopedEnvironment lang("LANG", "");
        auto applications = SourceAppPolicy::installedApplications({directory});
        ASSERT_EQ(applications.size(), 1u);
        EXPECT_EQ(applications[0].displayName, c.name) << c.locale;
        EXPECT_EQ(applications[0].executableName, "viewer");
        EXPECT_EQ(applications[0].desktopId, "org.example.Viewer");
        EXPECT_FALSE(applications[0].isBrowser);
    }
}

TEST(InstalledApplications, DefaultDirectoriesFollowXDG) {
    test::TemporaryDirectory temp;
    test::ScopedEnvironment home("HOME", temp.path().string());
    test::ScopedEnvironment dataHome("XDG_DATA_HOME", (temp.path() / "data").string());
    test::ScopedEnvironment dataDirs(
        "XDG_DATA_DIRS", "/usr/share:" + temp.path().string() + "/.local/share/flatpak/exports/share");
    std::vector<fs::path> expected = {temp.path() / "data/applications", "/usr/share/applications",
                                      temp.path() / ".local/share/flatpak/exports/share/applications",
                                      "/var/lib/flatpak/exports/share/applications",
                                      "/var/lib/snapd/desktop/applications"};
    EXPECT_EQ(SourceAppPolicy::defaultApplicationDirectories(), expected);
}

TEST(InstalledApplications, DebianChromiumLauncherResolvesToItsBinary) {
    if (!fs::exists("/usr/share/applications/chromium.desktop") ||
        !fs::exists("/usr/lib/chromium/chromium")) {
        GTEST_SKIP() << "Chromium is not installed";
    }
    Names browsers = SourceAppPolicy::installedAppExecutables(true, {"/usr/share/applications"});
    EXPECT_NE(std::find(browsers.begin(), browsers.end(), "chromium"), browsers.end());
}

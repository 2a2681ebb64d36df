/*
 * Gives tests a throwaway desktop configuration and runs gsettings against it. The home object
 * redirects the environment first; gsettings then checks the backend variable and starts the real
 * program. The wrapper writes a shell script in front of that program which looks for marker files
 * in its own folder, so failures can be switched while the script stays unchanged.
 */
#include "support/DesktopSettings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "core/platform/ChildProcess.hpp"

namespace orlinth::test {
namespace fs = std::filesystem;

// directory_ is declared before the environment members, so its path exists when they are
// initialised; declaring it after them would break this.
DesktopSettingsHome::DesktopSettingsHome()
    : home_("HOME", directory_.path().string()),
      config_("XDG_CONFIG_HOME", (directory_.path() / "config").string()),
      data_("XDG_DATA_HOME", (directory_.path() / "data").string()),
      state_("XDG_STATE_HOME", (directory_.path() / "state").string()) {
    fs::create_directories(configHome());
}

fs::path DesktopSettingsHome::preferencesFile() const {
    return configHome() / "com.tamblewick.orlinth" / "preferences.json";
}

std::string gsettingsProgram() {
    for (const char* candidate : {"/usr/bin/gsettings", "/bin/gsettings"}) {
        if (fs::exists(candidate)) return candidate;
    }
    throw std::runtime_error("gsettings is not installed (libglib2.0-bin)");
}

std::string gsettings(const std::vector<std::string>& arguments) {
    // Never the user's dconf database, whatever the caller's environment says.
    const char* backend = std::getenv("GSETTINGS_BACKEND");
    // An unset variable is refused like a wrong one, before any child starts.
    if (!backend || (std::string(backend) != "keyfile" && std::string(backend) != "memory"))
        throw std::runtime_error("gsettings in a test needs GSETTINGS_BACKEND=keyfile");
    auto result = runProcess(gsettingsProgram(), arguments);
    EXPECT_TRUE(result.succeeded()) << result.standardError;
    auto output = result.standardOutput;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

GsettingsWrapper::GsettingsWrapper(bool killCallerOnFirstSet) {
    const auto here = folder_.path().string();
    // In the script $2 is the schema and $3 the key: `set org.gnome.system.proxy mode` looks for
    // fail-org.gnome.system.proxy-mode.
    std::string script =
        "#!/bin/sh\n"
        "if [ \"$1\" = set ] && [ -e \"" +
        here +
        "/fail-$2-$3\" ]; then\n"
        "  echo simulated failure >&2; exit 1\n"
        "fi\n"
        "if [ \"$1\" = set ] && [ -e \"" +
        here +
        "/fail-once-$2-$3\" ]; then\n"
        "  rm -f \"" +
        here +
        "/fail-once-$2-$3\"; echo simulated failure >&2; exit 1\n"
        "fi\n";
    if (killCallerOnFirstSet) {
        // The marker is made before the kill, so later sets find it and go on to the real program.
        // That program runs without exec here, because the shell must outlive it to kill its
        // parent.
        script += "if [ \"$1\" = set ] && [ ! -e \"" + here +
                  "/killed\" ]; then\n"
                  "  : > \"" +
                  here +
                  "/killed\"\n"
                  "  " +
                  gsettingsProgram() +
                  " \"$@\"\n"
                  "  kill -KILL $PPID\n"
                  "  exit 0\n"
                  "fi\n";
    }
    script += "exec " + gsettingsProgram() + " \"$@\"\n";
    writeFile(program(), script);
    fs::permissions(program(), fs::perms::owner_all);
}

// The script deletes this marker as it fails, so the following `set` passes.
void GsettingsWrapper::failSettingOnce(const std::string& schema, const std::string& key) {
    writeFile(folder_.path() / ("fail-once-" + schema + "-" + key), "");
}

void GsettingsWrapper::failSetting(const std::string& schema, const std::string& key, bool fail) {
    auto marker = folder_.path() / ("fail-" + schema + "-" + key);
    if (fail)
        writeFile(marker, "");
    else
        fs::remove(marker);
}

std::string GsettingsWrapper::searchPath() const {
    const char* path = std::getenv("PATH");
    return folder_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
}

std::string gnomeProxySettings() {
    return gsettings({"list-recursively", "org.gnome.system.proxy"});
}

}  // namespace orlinth::test

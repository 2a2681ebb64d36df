#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/PrivateSessionBus.hpp"
#include "support/TestSupport.hpp"

namespace orlinth::test {

// A desktop of its own for one test: HOME and the XDG folders in a temporary
// folder, GNOME's settings in the keyfile backend there (never dconf), no KDE
// session and no session bus. Child processes inherit all of it, so nothing
// reaches the real user's proxy settings.
class DesktopSettingsHome {
public:
    DesktopSettingsHome();

    const std::filesystem::path& root() const { return directory_.path(); }
    std::filesystem::path configHome() const { return directory_.path() / "config"; }
    std::filesystem::path kioslaverc() const { return configHome() / "kioslaverc"; }
    std::filesystem::path preferencesFile() const;

private:
    TemporaryDirectory directory_;
    ScopedEnvironment home_;
    ScopedEnvironment config_;
    ScopedEnvironment data_;
    ScopedEnvironment state_;
    ScopedEnvironment backend_{"GSETTINGS_BACKEND", "keyfile"};
    ScopedEnvironment desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
    ScopedEnvironment kdeSession_{"KDE_FULL_SESSION", std::nullopt};
    NoSessionBus noBus_;
};

// A gsettings in front of the real one, named "gsettings" in a folder of its
// own (pass `program`, or put `folder` first in PATH). It fails
// `set SCHEMA KEY …` with "simulated failure" while `failSetting` is on for
// that key; with `killCallerOnFirstSet`, its first `set` is carried out and
// then kills the process that ran it (SIGKILL), as a crash would.
class GsettingsWrapper {
public:
    explicit GsettingsWrapper(bool killCallerOnFirstSet = false);

    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path program() const { return folder_.path() / "gsettings"; }
    void failSetting(const std::string& schema, const std::string& key, bool fail = true);
    // Fails the next `set` of that key only.
    void failSettingOnce(const std::string& schema, const std::string& key);
    // PATH with this folder first.
    std::string searchPath() const;

private:
    TemporaryDirectory folder_;
};

// The real gsettings (absolute path); the test fails when it is missing.
std::string gsettingsProgram();
// Runs gsettings with the arguments; a failure fails the calling test.
// Returns standard output without its trailing line break.
std::string gsettings(const std::vector<std::string>& arguments);
// Every key of org.gnome.system.proxy and its children as gsettings prints
// them, one "schema key value" per line.
std::string gnomeProxySettings();

}  // namespace orlinth::test

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlinth::SourceAppPolicy {

std::vector<std::string> tokens(std::string_view selection);
// Whether `selection` names any app (`tokens` is not empty).
bool selectsAny(std::string_view selection);
bool allows(const std::optional<std::string>& sourceAppName, std::string_view selectedApps);
// The selection rule with both names the resolver reports for a process: the
// application is selected when its display name ("Firefox ESR") or its
// executable name ("firefox-esr") contains a token. When neither name is
// known the application counts as selected, as with `allows`.
bool allows(const std::optional<std::string>& sourceAppName, const std::optional<std::string>& executableName,
            std::string_view selectedApps);

// Where installed applications are looked for: XDG application directories
// (data home first, then the data directories) and the flatpak and snap exports.
std::vector<std::filesystem::path> defaultApplicationDirectories();

// One installed desktop application.
struct InstalledApplication {
    std::string desktopId;       // the desktop-file ID without ".desktop"
    std::string displayName;     // Name, localized for the user's messages locale
    std::string executableName;  // the name its running processes have
    bool isBrowser = false;

    friend bool operator==(const InstalledApplication&, const InstalledApplication&) = default;
};

// Every installed application of the directories, earlier directories
// shadowing later ones for the same desktop-file ID, in directory order.
std::vector<InstalledApplication> installedApplications(
    const std::vector<std::filesystem::path>& directories);

// Executable names of the installed applications (only browsers with the
// flag), without duplicates, in the file browsers' order.
std::vector<std::string> installedAppExecutables(bool includeOnlyBrowsers,
                                                 const std::vector<std::filesystem::path>& directories);
std::vector<std::string> installedAppExecutables(bool includeOnlyBrowsers);

// One application of the chooser: from its desktop entry.
struct InstalledApp {
    std::string displayName;
    std::string executableName;
    std::string desktopId;  // the entry's ID without ".desktop"
    std::string icon;       // the entry's Icon value (theme name or path)
    friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};
// Every application shown in the chooser, one per executable name (a later
// entry replaces an earlier one), sorted by display name.
std::vector<InstalledApp> installedApps(const std::vector<std::filesystem::path>& directories);

// The installed browsers' executable names joined with "\n".
std::string defaultBrowserExecutableNames();
std::string defaultBrowserExecutableNames(const std::vector<std::filesystem::path>& directories);

}  // namespace orlinth::SourceAppPolicy

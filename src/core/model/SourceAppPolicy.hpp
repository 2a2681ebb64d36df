#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlinth::SourceAppPolicy {

std::vector<std::string> tokens(std::string_view selection);
bool allows(const std::optional<std::string>& sourceAppName, std::string_view selectedApps);

// Where installed applications are looked for: XDG application directories
// (data home first, then the data directories) and the flatpak and snap exports.
std::vector<std::filesystem::path> defaultApplicationDirectories();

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

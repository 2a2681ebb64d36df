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

// The installed browsers' executable names joined with "\n".
std::string defaultBrowserExecutableNames();
std::string defaultBrowserExecutableNames(const std::vector<std::filesystem::path>& directories);

}  // namespace orlinth::SourceAppPolicy

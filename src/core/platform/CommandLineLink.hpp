#pragma once

#include <filesystem>
#include <string_view>

// Where the command-line tool is linked into the user's command path, shared
// by the tool's own `cli` command and the application's installer.
namespace orlinth::CommandLineLink {

inline constexpr std::string_view defaultLinkPath = "/usr/local/bin/orlinthctl";
inline constexpr std::string_view linkFileName = "orlinthctl";

// Names another directory for the link (an absolute path; anything else is
// ignored). Meant for tests and for installations without /usr/local/bin.
inline constexpr const char* linkDirectoryVariable = "ORLINTH_CLI_LINK_DIR";

// "/usr/local/bin/orlinthctl", or "$ORLINTH_CLI_LINK_DIR/orlinthctl".
std::filesystem::path linkPath();

// Whether a file exists at `path`, following symbolic links: a link whose
// target is gone counts as absent.
bool existsFollowingLinks(const std::filesystem::path& path);

// The running program's executable with every symbolic link resolved
// (/proc/self/exe); empty when the system does not report it or the file has
// been deleted since the program started.
std::filesystem::path runningExecutable();

}  // namespace orlinth::CommandLineLink

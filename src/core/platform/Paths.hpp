#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orlinth::paths {

// The user's home folder: $HOME when it is an absolute path, else the password
// database's entry of this user when that is absolute, else empty (no home).
std::filesystem::path homeDirectory();
// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config; empty when
// there is no absolute home.
std::filesystem::path configHome();
// $XDG_DATA_HOME when set to an absolute path, else ~/.local/share; empty when
// there is no absolute home.
std::filesystem::path dataHome();
// $XDG_STATE_HOME when set to an absolute path, else ~/.local/state; empty
// when there is no absolute home.
std::filesystem::path stateHome();
// $XDG_DATA_DIRS split at ":" (absolute entries only), else /usr/local/share and /usr/share.
std::vector<std::filesystem::path> dataDirectories();

// What callers report when configHome() or dataHome() is empty: the user's
// folders cannot be found, so nothing is read from or written to a relative
// (or temporary) place in their stead.
std::string missingHomeDescription();

}  // namespace orlinth::paths

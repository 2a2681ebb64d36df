#pragma once

#include <filesystem>
#include <vector>

namespace orlinth::paths {

// The user's home folder: $HOME, else the password database entry.
std::filesystem::path homeDirectory();
// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
std::filesystem::path configHome();
// $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_STATE_HOME when set to an absolute path, else ~/.local/state.
std::filesystem::path stateHome();
// $XDG_DATA_DIRS split at ":" (absolute entries only), else /usr/local/share and /usr/share.
std::vector<std::filesystem::path> dataDirectories();

}  // namespace orlinth::paths

#include "core/platform/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orlinth::paths {
namespace {

std::filesystem::path absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value && value[0] == '/') return std::filesystem::path(value);
    return {};
}

}  // namespace

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::filesystem::path configHome() {
    auto fromEnvironment = absoluteFromEnvironment("XDG_CONFIG_HOME");
    return fromEnvironment.empty() ? homeDirectory() / ".config" : fromEnvironment;
}

std::filesystem::path dataHome() {
    auto fromEnvironment = absoluteFromEnvironment("XDG_DATA_HOME");
    return fromEnvironment.empty() ? homeDirectory() / ".local" / "share" : fromEnvironment;
}

std::filesystem::path stateHome() {
    auto fromEnvironment = absoluteFromEnvironment("XDG_STATE_HOME");
    return fromEnvironment.empty() ? homeDirectory() / ".local" / "state" : fromEnvironment;
}

std::vector<std::filesystem::path> dataDirectories() {
    std::vector<std::filesystem::path> result;
    if (const char* value = std::getenv("XDG_DATA_DIRS"); value && value[0] != '\0') {
        std::string text(value);
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find(':', start);
            if (end == std::string::npos) end = text.size();
            auto piece = text.substr(start, end - start);
            if (!piece.empty() && piece[0] == '/') result.emplace_back(piece);
            start = end + 1;
        }
    }
    if (result.empty()) result = {"/usr/local/share", "/usr/share"};
    return result;
}

}  // namespace orlinth::paths

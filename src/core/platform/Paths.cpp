/*
 * Works out the user's base folders from environment variables, with fixed fallbacks below the
 * home folder. Only absolute values count; a relative one is treated like a missing one. An empty
 * path means that no folder could be determined, and callers have to test for it before appending
 * anything.
 */
#include "core/platform/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace orlinth::paths {
namespace {

std::filesystem::path absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value && value[0] == '/') return std::filesystem::path(value);
    return {};
}

}  // namespace

std::filesystem::path homeDirectory() {
    if (auto home = absoluteFromEnvironment("HOME"); !home.empty()) return home;
    // A relative or missing $HOME: the password database knows the real one.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, so a fixed size stands in.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 even when the user has no entry, so found is tested too. pw_dir points
    // into buffer and is copied into the path before that is freed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return {};
}

std::filesystem::path configHome() {
    if (auto fromEnvironment = absoluteFromEnvironment("XDG_CONFIG_HOME"); !fromEnvironment.empty())
        return fromEnvironment;
    auto home = homeDirectory();
    // Appending to an empty home would give the relative path ".config", so the empty path is
    // passed on.
    return home.empty() ? home : home / ".config";
}

std::filesystem::path dataHome() {
    if (auto fromEnvironment = absoluteFromEnvironment("XDG_DATA_HOME"); !fromEnvironment.empty())
        return fromEnvironment;
    auto home = homeDirectory();
    return home.empty() ? home : home / ".local" / "share";
}

std::string missingHomeDescription() {
    return "无法确定用户目录：HOME 不是绝对路径，系统用户数据库中也没有当前用户的主目录。";
}

std::filesystem::path stateHome() {
    if (auto fromEnvironment = absoluteFromEnvironment("XDG_STATE_HOME"); !fromEnvironment.empty())
        return fromEnvironment;
    auto home = homeDirectory();
    return home.empty() ? home : home / ".local" / "state";
}

std::vector<std::filesystem::path> dataDirectories() {
    std::vector<std::filesystem::path> result;
    if (const char* value = std::getenv("XDG_DATA_DIRS"); value && value[0] != '\0') {
        std::string text(value);
        std::size_t start = 0;
        // Empty and relative pieces are dropped: "/a::b:/c" gives "/a" and "/c". A trailing colon
        // yields one last empty piece, after which start exceeds the size and the loop ends.
        while (start <= text.size()) {
            auto end = text.find(':', start);
            if (end == std::string::npos) end = text.size();
            auto piece = text.substr(start, end - start);
            if (!piece.empty() && piece[0] == '/') result.emplace_back(piece);
            start = end + 1;
        }
    }
    // Also applies when the variable is set but holds no absolute path, so the result is never
    // empty.
    if (result.empty()) result = {"/usr/local/share", "/usr/share"};
    return result;
}

}  // namespace orlinth::paths

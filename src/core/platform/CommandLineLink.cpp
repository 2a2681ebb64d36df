#include "core/platform/CommandLineLink.hpp"

#include <cstdlib>
#include <system_error>

namespace orlinth::CommandLineLink {

std::filesystem::path linkPath() {
    if (const char* directory = std::getenv(linkDirectoryVariable); directory && directory[0] == '/')
        return (std::filesystem::path(directory) / linkFileName).lexically_normal();
    return std::filesystem::path(defaultLinkPath);
}

bool existsFollowingLinks(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::filesystem::path runningExecutable() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.is_absolute()) return {};
    if (!std::filesystem::exists(executable, error)) return {};  // " (deleted)"
    return executable;
}

}  // namespace orlinth::CommandLineLink

#include "core/model/SourceAppPolicy.hpp"

namespace orlinth::SourceAppPolicy {

// The desktop-entry scan comes next; until then no application is found.
std::vector<std::filesystem::path> defaultApplicationDirectories() {
    return {};
}

std::vector<std::string> installedAppExecutables(bool, const std::vector<std::filesystem::path>&) {
    return {};
}

}  // namespace orlinth::SourceAppPolicy

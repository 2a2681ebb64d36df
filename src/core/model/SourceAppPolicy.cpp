#include "core/model/SourceAppPolicy.hpp"

#include "core/model/Text.hpp"

namespace orlinth::SourceAppPolicy {

std::vector<std::string> tokens(std::string_view selection) {
    return text::listTokens(selection);
}

namespace {

// The tokens of the selection last asked about on this thread: every request
// asks about the same selection until the configuration changes.
const std::vector<std::string>& cachedTokens(std::string_view selection) {
    thread_local std::string text;
    thread_local std::vector<std::string> cached;  // the tokens of "", to begin with
    if (selection != text) {
        cached = tokens(selection);
        text.assign(selection);
    }
    return cached;
}

}  // namespace

bool selectsAny(std::string_view selection) {
    return !cachedTokens(selection).empty();
}

bool allows(const std::optional<std::string>& sourceAppName, std::string_view selectedApps) {
    const auto& selected = cachedTokens(selectedApps);
    if (selected.empty()) return true;
    if (!sourceAppName || sourceAppName->empty()) return true;
    for (const auto& token : selected) {
        if (text::containsIgnoringCase(*sourceAppName, token)) return true;
    }
    return false;
}

bool allows(const std::optional<std::string>& sourceAppName, const std::optional<std::string>& executableName,
            std::string_view selectedApps) {
    const bool hasName = sourceAppName && !sourceAppName->empty();
    const bool hasExecutable = executableName && !executableName->empty();
    if (!hasName && !hasExecutable) return allows(std::nullopt, selectedApps);
    if (hasName && allows(sourceAppName, selectedApps)) return true;
    return hasExecutable && allows(executableName, selectedApps);
}

std::string defaultBrowserExecutableNames() {
    return defaultBrowserExecutableNames(defaultApplicationDirectories());
}

std::string defaultBrowserExecutableNames(const std::vector<std::filesystem::path>& directories) {
    std::string out;
    for (const auto& name : installedAppExecutables(true, directories)) {
        if (!out.empty()) out += '\n';
        out += name;
    }
    return out;
}

std::vector<std::string> installedAppExecutables(bool includeOnlyBrowsers) {
    return installedAppExecutables(includeOnlyBrowsers, defaultApplicationDirectories());
}

}  // namespace orlinth::SourceAppPolicy

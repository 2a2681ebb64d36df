#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/SourceAppPolicy.hpp"

// Names of running processes and of the applications they belong to.
namespace orlinth {

namespace ApplicationNames {

// Helper processes named after their application: "Google Chrome Helper
// (Renderer)" -> "Google Chrome", any name containing "firefox" -> "Firefox".
// Other names stay as they are; an empty name gives none.
std::optional<std::string> normalizedHelperName(std::string_view name);

// The process's executable name: the basename of /proc/<pid>/exe without a
// trailing " (deleted)", else its `comm`. Empty when the process is gone.
std::string executableName(pid_t pid, const std::filesystem::path& procRoot = "/proc");
// The process's `comm` (at most 15 bytes on Linux); empty when it is gone.
std::string processName(pid_t pid, const std::filesystem::path& procRoot = "/proc");

// The sandboxed application a process belongs to, from its cgroup path: a
// flatpak application ID ("app-flatpak-org.mozilla.firefox-1234.scope") or a
// snap name ("snap.firefox.firefox-<uuid>.scope").
struct SandboxApplication {
    enum class Kind { flatpak, snap };
    Kind kind;
    std::string id;

    friend bool operator==(const SandboxApplication&, const SandboxApplication&) = default;
};
std::optional<SandboxApplication> sandboxApplication(std::string_view cgroupText);

}  // namespace ApplicationNames

// The installed desktop applications by executable name and by desktop-file
// ID, shared by every resolution. The scan runs on first use and again only
// after the application folders changed (inotify), never per request.
// Thread-safe.
class InstalledApplicationIndex {
public:
    explicit InstalledApplicationIndex(std::vector<std::filesystem::path> directories);
    ~InstalledApplicationIndex();
    InstalledApplicationIndex(const InstalledApplicationIndex&) = delete;
    InstalledApplicationIndex& operator=(const InstalledApplicationIndex&) = delete;

    // The process-wide index of the default application folders.
    static std::shared_ptr<InstalledApplicationIndex> shared();

    // Rescans when a watched folder changed since the last look (one
    // non-blocking read when nothing did).
    void refreshIfChanged();

    // The display name of the first installed application with that
    // executable name / desktop-file ID (a snap's ID is "<snap>_<app>").
    std::optional<std::string> displayNameForExecutable(const std::string& executableName);
    std::optional<std::string> displayNameForFlatpak(const std::string& applicationId);
    std::optional<std::string> displayNameForSnap(const std::string& snapName);

    std::size_t scanCount() const;

private:
    void rescanLocked();
    void watchLocked();

    const std::vector<std::filesystem::path> directories_;
    mutable std::mutex lock_;
    bool scanned_ = false;
    int inotify_ = -1;
    std::size_t scans_ = 0;
    std::vector<SourceAppPolicy::InstalledApplication> applications_;
    std::unordered_map<std::string, std::string> byExecutable_;
    std::unordered_map<std::string, std::string> byDesktopId_;
};

}  // namespace orlinth

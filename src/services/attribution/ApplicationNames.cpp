/*
 * Finds names for processes and the applications behind them. The free functions work on a process
 * name, on /proc entries or on cgroup text and keep no state. The index maps executable names and
 * desktop ids to display names from a scan of the application folders, with inotify telling it
 * when that scan is out of date. Lookups do not refresh by themselves: they answer from the last
 * scan, and find nothing before the first refreshIfChanged(). One mutex guards the tables, and the
 * methods ending in Locked expect it to be held.
 */
#include "services/attribution/ApplicationNames.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <set>

#include "core/model/Text.hpp"

namespace orlinth {

namespace fs = std::filesystem;

namespace ApplicationNames {

// Maps helper processes to the browser they belong to: "Google Chrome Helper (Renderer)" gives
// "Google Chrome". Fragments are searched in the lowered name, so table entries must be lower
// case, and the first match wins. Other names come back unchanged, an empty one as nothing.
std::optional<std::string> normalizedHelperName(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> helpers{{
        {"webkit.networking", "Safari"},
        {"google chrome helper", "Google Chrome"},
        {"microsoft edge helper", "Microsoft Edge"},
        {"firefox", "Firefox"},
    }};
    std::string lower = text::lowercased(name);
    for (const auto& [fragment, result] : helpers) {
        if (lower.find(fragment) != std::string::npos) return std::string(result);
    }
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

namespace {

// Reads up to 4096 bytes instead of asking for the size first, as files under /proc report a size
// of 0. A short read sets the stream's fail state, but gcount() still tells how much arrived.
std::string readSmallFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return {};
    std::string contents(4096, '\0');
    stream.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    contents.resize(static_cast<std::size_t>(stream.gcount()));
    return contents;
}

}  // namespace

std::string processName(pid_t pid, const fs::path& procRoot) {
    std::string comm = readSmallFile(procRoot / std::to_string(pid) / "comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return comm;
}

// Prefers the link's target because the kernel cuts "comm" to 15 characters. When the link cannot
// be read, processName() is the fallback, and its result may be empty.
std::string executableName(pid_t pid, const fs::path& procRoot) {
    std::array<char, 4096> buffer{};
    auto link = procRoot / std::to_string(pid) / "exe";
    // readlink() adds no terminating zero, so the returned length marks the end of the path.
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (length > 0) {
        std::string_view path(buffer.data(), static_cast<std::size_t>(length));
        constexpr std::string_view deleted = " (deleted)";
        // The kernel adds this suffix once the running file has been removed or replaced:
        // "/usr/bin/foo (deleted)" gives "foo".
        if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
        auto slash = path.rfind('/');
        std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!base.empty()) return std::string(base);
    }
    return processName(pid, procRoot);
}

// Looks at each path segment of each line and returns the first that names a Flatpak or Snap unit.
// "0::/user.slice/app-flatpak-org.example.App-4242.scope" gives the Flatpak "org.example.App"; a
// segment "snap.foo.bar.service" gives the snap "foo".
std::optional<SandboxApplication> sandboxApplication(std::string_view cgroupText) {
    for (const auto& line : text::splitLinesDroppingEmpty(cgroupText)) {
        std::string_view path = line;
        std::size_t start = 0;
        while (start < path.size()) {
            std::size_t end = path.find('/', start);
            if (end == std::string_view::npos) end = path.size();
            std::string_view unit = path.substr(start, end - start);
            start = end + 1;
            constexpr std::string_view flatpak = "app-flatpak-";
            if (unit.starts_with(flatpak) && unit.ends_with(".scope")) {
                // The 6 is the length of ".scope". Prefix and suffix cannot overlap, so the
                // subtraction does not go below zero. The last dash is taken because the id may
                // contain dashes itself.
                std::string_view rest = unit.substr(flatpak.size(), unit.size() - flatpak.size() - 6);
                auto dash = rest.rfind('-');
                if (dash != std::string_view::npos && dash > 0) {
                    return SandboxApplication{SandboxApplication::Kind::flatpak,
                                              std::string(rest.substr(0, dash))};
                }
            }
            constexpr std::string_view snap = "snap.";
            if (unit.starts_with(snap)) {
                std::string_view rest = unit.substr(snap.size());
                auto dot = rest.find('.');
                if (dot != std::string_view::npos && dot > 0) {
                    return SandboxApplication{SandboxApplication::Kind::snap,
                                              std::string(rest.substr(0, dot))};
                }
            }
        }
    }
    return std::nullopt;
}

}  // namespace ApplicationNames

InstalledApplicationIndex::InstalledApplicationIndex(std::vector<fs::path> directories)
    : directories_(std::move(directories)) {}

InstalledApplicationIndex::~InstalledApplicationIndex() {
    if (inotify_ >= 0) ::close(inotify_);
}

std::shared_ptr<InstalledApplicationIndex> InstalledApplicationIndex::shared() {
    static const auto index =
        std::make_shared<InstalledApplicationIndex>(SourceAppPolicy::defaultApplicationDirectories());
    return index;
}

void InstalledApplicationIndex::watchLocked() {
    // A fresh descriptor drops the old watches and their unread events together, so folders that
    // are gone need no separate cleanup.
    if (inotify_ >= 0) ::close(inotify_);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) return;
    constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    std::set<std::string> watched;
    auto watch = [&](const fs::path& directory) {
        // inotify does not descend into subfolders, so each gets its own watch; the set skips
        // paths already handled.
        if (watched.insert(directory.string()).second) ::inotify_add_watch(inotify_, directory.c_str(), mask);
    };
    for (const auto& directory : directories_) {
        std::error_code error;
        if (fs::is_directory(directory, error)) {
            watch(directory);
            fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied,
                                                error);
            for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
                if (it->is_directory(error)) watch(it->path());
                // A failed check of one entry must not end the walk, whose condition tests the
                // same variable. An error from the increment that follows does end it.
                error.clear();
            }
        } else {
            // A folder made later (a first user entry) is seen through its
            // nearest existing parent.
            for (fs::path parent = directory.parent_path(); !parent.empty(); parent = parent.parent_path()) {
                if (fs::is_directory(parent, error)) {
                    watch(parent);
                    break;
                }
                if (parent == parent.root_path()) break;
            }
        }
    }
}

void InstalledApplicationIndex::rescanLocked() {
    // Watch first, so a change during the scan triggers another one.
    watchLocked();
    applications_ = SourceAppPolicy::installedApplications(directories_);
    byExecutable_.clear();
    byDesktopId_.clear();
    for (const auto& application : applications_) {
        if (application.displayName.empty()) continue;
        // try_emplace keeps the first entry, so when two applications share an executable or
        // desktop id, the earlier one in the list gives the name.
        byExecutable_.try_emplace(application.executableName, application.displayName);
        byDesktopId_.try_emplace(application.desktopId, application.displayName);
    }
    scanned_ = true;
    ++scans_;
}

// The first call scans; later calls rescan only when inotify has reported something. Events are
// drained without looking at them, so many changes cost one scan. When inotify could not be set
// up, the last scan stays in use.
void InstalledApplicationIndex::refreshIfChanged() {
    std::lock_guard guard(lock_);
    if (!scanned_) {
        rescanLocked();
        return;
    }
    if (inotify_ < 0) return;
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    while (::read(inotify_, buffer, sizeof buffer) > 0) changed = true;
    if (changed) rescanLocked();
}

std::optional<std::string> InstalledApplicationIndex::displayNameForExecutable(
    const std::string& executableName) {
    std::lock_guard guard(lock_);
    if (auto found = byExecutable_.find(executableName); found != byExecutable_.end()) return found->second;
    return std::nullopt;
}

std::optional<std::string> InstalledApplicationIndex::displayNameForFlatpak(
    const std::string& applicationId) {
    std::lock_guard guard(lock_);
    if (auto found = byDesktopId_.find(applicationId); found != byDesktopId_.end()) return found->second;
    return std::nullopt;
}

std::optional<std::string> InstalledApplicationIndex::displayNameForSnap(const std::string& snapName) {
    std::lock_guard guard(lock_);
    // Snap desktop files are "<snap>_<app>.desktop"; the app named like the
    // snap comes first.
    if (auto found = byDesktopId_.find(snapName + "_" + snapName); found != byDesktopId_.end())
        return found->second;
    // Falls back to the first named application of the snap: without "foo_foo", "foo" may find
    // "foo_bar". The underscore keeps it from matching "foobar_x".
    for (const auto& application : applications_) {
        if (application.desktopId.starts_with(snapName + "_") && !application.displayName.empty())
            return application.displayName;
    }
    return std::nullopt;
}

std::size_t InstalledApplicationIndex::scanCount() const {
    std::lock_guard guard(lock_);
    return scans_;
}

}  // namespace orlinth

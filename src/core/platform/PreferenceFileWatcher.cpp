/*
 * Turns inotify events for one file's folder into handler calls. start() makes the folders and
 * descriptors, has arm() place the watches and only then starts the thread; from there on run()
 * alone changes the watch numbers, so they need no lock. run() sorts events into two flags:
 * `changed` leads to the handler, `rearm` sends it through arm() again. The destructor signals an
 * eventfd that run() polls beside inotify.
 */
#include "core/platform/PreferenceFileWatcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace orlinth {

namespace {

// IN_CLOSE_WRITE reports an in-place rewrite once the writer closes the file, IN_MOVED_TO a rename
// over it. IN_ONLYDIR makes the watch fail when something other than a directory has the folder's
// name.
constexpr std::uint32_t folderMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MOVE_SELF | IN_ONLYDIR;
// Whatever may bring the folder (or a missing folder on its way) back.
constexpr std::uint32_t ancestorMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

PreferenceFileWatcher::PreferenceFileWatcher(std::filesystem::path file, Handler handler, int inotify,
                                             int stopEvent)
    : folder_(file.parent_path()),
      fileName_(file.filename().string()),
      handler_(std::move(handler)),
      inotify_(inotify),
      stopEvent_(stopEvent) {}

Result<std::unique_ptr<PreferenceFileWatcher>, std::string> PreferenceFileWatcher::start(
    const std::filesystem::path& file, Handler handler) {
    auto directory = file.parent_path();
    if (directory.empty() || !file.has_filename() || !file.is_absolute())
        return std::string("invalid file path");
    // Missing folders are created user-only, like the store creates them.
    std::error_code ignored;
    if (!std::filesystem::is_directory(directory, ignored)) {
        std::filesystem::path partial;
        // Walks down from the root: for /a/b it tries /, /a and /a/b. Existing levels answer
        // EEXIST and are passed over.
        for (const auto& element : directory) {
            partial /= element;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                return "mkdir " + partial.string() + ": " + std::strerror(errno);
        }
    }
    int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify < 0) return std::string("inotify: ") + std::strerror(errno);
    int stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        // Built before close(), which may overwrite errno.
        std::string error = std::string("eventfd: ") + std::strerror(errno);
        ::close(inotify);
        return error;
    }
    // The watcher owns both descriptors from here, so an early return closes them through its
    // destructor.
    std::unique_ptr<PreferenceFileWatcher> watcher(
        new PreferenceFileWatcher(file, std::move(handler), inotify, stopEvent));
    watcher->arm();
    if (watcher->folderWatch_ < 0) return "inotify watch " + directory.string() + ": " + std::strerror(errno);
    watcher->thread_ = std::thread([raw = watcher.get()] { raw->run(); });
    return watcher;
}

bool PreferenceFileWatcher::arm() {
    bool rearmed = false;
    if (folderWatch_ < 0) {
        folderWatch_ = ::inotify_add_watch(inotify_, folder_.c_str(), folderMask);
        rearmed = folderWatch_ >= 0;
    }
    // The parent while it exists, else the nearest ancestor that does.
    auto ancestor = folder_.parent_path();
    // With /a/b/c/d as the folder and /a/b missing, this climbs from /a/b/c over /a/b to /a. The
    // root is its own parent, so the root test is what guarantees an end.
    for (;;) {
        std::error_code error;
        if (std::filesystem::is_directory(ancestor, error) || ancestor == ancestor.root_path() ||
            ancestor.empty())
            break;
        ancestor = ancestor.parent_path();
    }
    if (ancestor != ancestor_ || ancestorWatch_ < 0) {
        if (ancestorWatch_ >= 0) ::inotify_rm_watch(inotify_, ancestorWatch_);
        ancestorWatch_ = ::inotify_add_watch(inotify_, ancestor.c_str(), ancestorMask);
        ancestor_ = ancestor;
    }
    return rearmed;
}

void PreferenceFileWatcher::run() {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + 256)];
    for (;;) {
        pollfd descriptors[2] = {{inotify_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the events, so after a stop request pending changes start no further
        // handler call.
        if (descriptors[1].revents & POLLIN) return;
        bool changed = false;
        bool rearm = false;
        // Drains the non-blocking queue, so a burst of events ends in one handler call.
        for (;;) {
            ssize_t length = ::read(inotify_, buffer, sizeof buffer);
            if (length <= 0) break;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // Must come before the watch comparisons: an overflow event carries wd -1, the
                // value folderWatch_ has while the folder is missing.
                if (event->mask & IN_Q_OVERFLOW) {
                    // Events were lost: the file may have changed meanwhile.
                    changed = true;
                    rearm = true;
                    continue;
                }
                if (event->wd == folderWatch_) {
                    if (event->len > 0 && fileName_ == event->name) changed = true;
                    if (event->mask & IN_MOVE_SELF) {
                        // Moved away: what comes to its place is the folder now.
                        ::inotify_rm_watch(inotify_, folderWatch_);
                        // The removed watch still yields an IN_IGNORED event with its old number,
                        // which no longer matches and is skipped.
                        folderWatch_ = -1;
                        rearm = true;
                        changed = true;
                    } else if (event->mask & IN_IGNORED) {
                        folderWatch_ = -1;  // the folder is gone
                        rearm = true;
                    }
                } else if (event->wd == ancestorWatch_) {
                    if (event->mask & IN_IGNORED) ancestorWatch_ = -1;
                    rearm = true;
                }
            }
        }
        if (rearm && arm()) changed = true;  // the folder is back: its file may be new
        if (changed) {
            try {
                handler_();
            } catch (...) {
                // The handler's failure must not end the watch.
            }
        }
    }
}

PreferenceFileWatcher::~PreferenceFileWatcher() {
    // Nothing reads the eventfd, so it stays readable and run() finds it even if it is inside the
    // handler now. The handler must not destroy the watcher: the thread would then join itself.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopEvent_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(stopEvent_);
    ::close(inotify_);
}

}  // namespace orlinth

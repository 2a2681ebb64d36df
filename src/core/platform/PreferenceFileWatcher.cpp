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

PreferenceFileWatcher::PreferenceFileWatcher(std::string fileName, Handler handler, int inotify,
                                             int stopEvent)
    : fileName_(std::move(fileName)),
      handler_(std::move(handler)),
      inotify_(inotify),
      stopEvent_(stopEvent) {}

Result<std::unique_ptr<PreferenceFileWatcher>, std::string> PreferenceFileWatcher::start(
    const std::filesystem::path& file, Handler handler) {
    auto directory = file.parent_path();
    if (directory.empty() || !file.has_filename()) return std::string("invalid file path");
    // Missing folders are created user-only, like the store creates them.
    std::error_code ignored;
    if (!std::filesystem::is_directory(directory, ignored)) {
        std::filesystem::path partial;
        for (const auto& element : directory) {
            partial /= element;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                return "mkdir " + partial.string() + ": " + std::strerror(errno);
        }
    }
    int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify < 0) return std::string("inotify: ") + std::strerror(errno);
    constexpr std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
    if (::inotify_add_watch(inotify, directory.c_str(), mask) < 0) {
        std::string error = "inotify watch " + directory.string() + ": " + std::strerror(errno);
        ::close(inotify);
        return error;
    }
    int stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        std::string error = std::string("eventfd: ") + std::strerror(errno);
        ::close(inotify);
        return error;
    }
    std::unique_ptr<PreferenceFileWatcher> watcher(
        new PreferenceFileWatcher(file.filename().string(), std::move(handler), inotify, stopEvent));
    watcher->thread_ = std::thread([raw = watcher.get()] { raw->run(); });
    return watcher;
}

void PreferenceFileWatcher::run() {
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + 256)];
    for (;;) {
        pollfd descriptors[2] = {{inotify_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (descriptors[1].revents & POLLIN) return;
        bool changed = false;
        bool folderGone = false;
        for (;;) {
            ssize_t length = ::read(inotify_, buffer, sizeof buffer);
            if (length <= 0) break;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if (event->len > 0 && fileName_ == event->name) changed = true;
                if (event->mask & IN_IGNORED) folderGone = true;
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (changed) {
            try {
                handler_();
            } catch (...) {
                // The handler's failure must not end the watch.
            }
        }
        if (folderGone) return;
    }
}

PreferenceFileWatcher::~PreferenceFileWatcher() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopEvent_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(stopEvent_);
    ::close(inotify_);
}

}  // namespace orlinth

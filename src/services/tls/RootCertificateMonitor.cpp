#include "services/tls/RootCertificateMonitor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/RootCertificateStatus.hpp"

namespace orlinth {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t parentMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
constexpr std::uint32_t folderMask =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

std::string rootDER(const CertificateAuthority& authority) {
    auto root = RootCertificateDetails::read(authority.caCertificatePath());
    return root ? root->der : std::string();
}

}  // namespace

RootCertificateMonitor::RootCertificateMonitor(CertificateAuthority& authority, ChangeHandler changed)
    : authority_(authority), changed_(std::move(changed)) {}

Result<std::unique_ptr<RootCertificateMonitor>, std::string> RootCertificateMonitor::start(
    CertificateAuthority& authority, ChangeHandler changed) {
    auto folder = authority.settings().rootDirectory;
    auto parent = folder.parent_path();
    if (parent.empty()) return std::string("invalid certificate folder: ") + folder.string();
    // Missing folders are created user-only, as the authority creates them.
    std::error_code ignored;
    if (!fs::is_directory(parent, ignored)) {
        fs::path partial;
        for (const auto& element : parent) {
            partial /= element;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                return "mkdir " + partial.string() + ": " + std::strerror(errno);
        }
    }

    std::unique_ptr<RootCertificateMonitor> monitor(
        new RootCertificateMonitor(authority, std::move(changed)));
    monitor->inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (monitor->inotify_ < 0) return std::string("inotify: ") + std::strerror(errno);
    monitor->stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (monitor->stopEvent_ < 0) return std::string("eventfd: ") + std::strerror(errno);
    monitor->parentWatch_ = ::inotify_add_watch(monitor->inotify_, parent.c_str(), parentMask);
    if (monitor->parentWatch_ < 0) return "inotify watch " + parent.string() + ": " + std::strerror(errno);
    monitor->watchFolder();
    // The root there is now, read after the watches are in place so that no
    // change falls between the two.
    monitor->rootDER_ = rootDER(authority);
    monitor->thread_ = std::thread([raw = monitor.get()] { raw->run(); });
    return monitor;
}

void RootCertificateMonitor::watchFolder() {
    int watch = ::inotify_add_watch(inotify_, authority_.settings().rootDirectory.c_str(), folderMask);
    folderWatch_ = watch >= 0 ? watch : -1;
}

bool RootCertificateMonitor::check() {
    std::lock_guard guard(lock_);
    auto current = rootDER(authority_);
    if (current == rootDER_) return false;
    bool hadRoot = !rootDER_.empty();
    rootDER_ = std::move(current);
    // A root where there was none (installed by another process): no leaf
    // was issued meanwhile, since issuance makes no root, but the hosts it
    // failed for are remembered for a while; they are forgotten so that the
    // next connection is intercepted with the new root at once.
    if (!hadRoot) {
        authority_.forgetLoadedCertificates();
        return false;
    }
    std::string error;
    if (rootDER_.empty()) {
        // Removed: the process removing it is deleting the folder right now,
        // so only memory is touched (the leaf files went with the folder).
        authority_.forgetLoadedCertificates();
    } else {
        // Replaced: leaf files of the old root must not be reused either.
        auto cleared = authority_.clearGeneratedCertificates();
        if (!cleared) error = cleared.error().description();
    }
    if (changed_) changed_(error);
    return true;
}

void RootCertificateMonitor::run() {
    const auto folderName = authority_.settings().rootDirectory.filename().string();
    const auto rootName = authority_.caCertificatePath().filename().string();
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + 256)];
    for (;;) {
        pollfd descriptors[2] = {{inotify_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (descriptors[1].revents & POLLIN) return;
        bool relevant = false;
        bool folderAppeared = false;
        for (;;) {
            ssize_t length = ::read(inotify_, buffer, sizeof buffer);
            if (length <= 0) break;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
                if (event->wd == parentWatch_ && name == folderName) {
                    relevant = true;
                    if (event->mask & (IN_CREATE | IN_MOVED_TO)) folderAppeared = true;
                } else if (folderWatch_ >= 0 && event->wd == folderWatch_) {
                    if (event->mask & IN_IGNORED) {
                        folderWatch_ = -1;
                        relevant = true;
                    } else if (name == rootName || (event->mask & IN_DELETE_SELF)) {
                        relevant = true;
                    }
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // A new folder: watch it before looking, so that a root written into
        // it afterwards is seen too.
        if (folderAppeared || folderWatch_ < 0) watchFolder();
        if (!relevant) continue;
        try {
            check();
        } catch (...) {
            // A failing handler must not end the watch.
        }
    }
}

RootCertificateMonitor::~RootCertificateMonitor() {
    if (stopEvent_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopEvent_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (stopEvent_ >= 0) ::close(stopEvent_);
    if (inotify_ >= 0) ::close(inotify_);
}

}  // namespace orlinth

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/model/Result.hpp"

namespace orlinth {

// Watches one file for replacement, rewrite or removal. It watches the file's
// folder, not the file itself, because a store replaces the file by renaming a
// new one over it, and the folder's parent (or, while that is missing, its
// nearest existing ancestor) so that a folder removed and created again is
// watched again, with one handler call once it is back. A lost event queue
// (overflow) also calls the handler. Runs its own thread; the handler is
// called there, once for each batch of changes that arrive together.
class PreferenceFileWatcher {
public:
    using Handler = std::function<void()>;

    // Creates the folder (user-only) when missing. On success the watch is in
    // place when this returns.
    static Result<std::unique_ptr<PreferenceFileWatcher>, std::string> start(
        const std::filesystem::path& file, Handler handler);

    // Stops the thread; no handler call is running or starts afterwards.
    ~PreferenceFileWatcher();
    PreferenceFileWatcher(const PreferenceFileWatcher&) = delete;
    PreferenceFileWatcher& operator=(const PreferenceFileWatcher&) = delete;

private:
    PreferenceFileWatcher(std::filesystem::path file, Handler handler, int inotify, int stopEvent);
    void run();
    // Puts the folder's and the ancestor's watches in place as far as the
    // folders exist. True when the folder's watch was missing and is back.
    bool arm();

    std::filesystem::path folder_;
    std::string fileName_;
    Handler handler_;
    int inotify_;
    int stopEvent_;
    int folderWatch_ = -1;
    int ancestorWatch_ = -1;
    std::filesystem::path ancestor_;
    std::thread thread_;
};

}  // namespace orlinth

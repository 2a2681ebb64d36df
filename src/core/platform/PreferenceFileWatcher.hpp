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
// new one over it. Runs its own thread; the handler is called there, once for
// each batch of changes that arrive together.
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
    PreferenceFileWatcher(std::string fileName, Handler handler, int inotify, int stopEvent);
    void run();

    std::string fileName_;
    Handler handler_;
    int inotify_;
    int stopEvent_;
    std::thread thread_;
};

}  // namespace orlinth

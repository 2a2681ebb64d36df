#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlinth {

// How a child process is started. The environment is the caller's, with the
// removals applied first and the overrides after.
struct ProcessOptions {
    std::optional<std::string> workingDirectory;
    std::vector<std::pair<std::string, std::string>> environmentOverrides;
    std::vector<std::string> environmentRemovals;
    std::string standardInput;
    // Past this the child is killed (SIGKILL) and `timedOut` is set.
    std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessResult {
    // False when the program could not be started at all; `launchError` says why.
    bool launched = false;
    std::string launchError;
    // The exit code when the child exited, 128 + the signal number when a
    // signal ended it.
    int exitStatus = -1;
    bool timedOut = false;
    std::string standardOutput;
    std::string standardError;

    bool succeeded() const { return launched && !timedOut && exitStatus == 0; }
};

// Runs `program` with `arguments` (no shell; a program without "/" is looked up
// in PATH), feeds it `standardInput`, collects both output streams without
// deadlock and waits for it. The child inherits no descriptor above 2.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// Starts `program` detached from this process (own session, standard streams on
// /dev/null, no other descriptor inherited) and returns without waiting for it. Returns false with `error`
// set when it could not be started.
bool startDetachedProcess(const std::string& program, const std::vector<std::string>& arguments,
                          std::string& error);

}  // namespace orlinth

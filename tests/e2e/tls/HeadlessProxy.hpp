/*
 * Starts the proxy program as a child process and turns the lines it prints into JSON events. The
 * constructor connects the child's standard output to a pipe, `nextEvent` waits on that pipe, and
 * `eventsUntil` calls it repeatedly. Bytes read beyond a line's end stay in a shared buffer for
 * the next call, so events come out once and in the order printed. Changes to the environment must
 * be made before construction, when the child gets its copy.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace orlinth::test {

// `orlinth --headless --port 0` with this process's environment; its event
// lines are collected as they come.
class HeadlessProxy {
public:
    HeadlessProxy() {
        int fds[2];
        // Both ends close in the child on exec; the copy on descriptor 1 stays open because dup2
        // doesn't carry the flag over.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> argv{ORLINTH_APP_PATH, "--headless", "--port", "0"};
        std::vector<char*> pointers;
        for (auto& argument : argv) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        int error = ::posix_spawn(&pid_, ORLINTH_APP_PATH, &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        output_ = fds[0];
        if (error != 0) throw std::runtime_error("cannot start orlinth");
    }
    ~HeadlessProxy() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(output_);
    }

    // The next event line, as JSON; null when none came within `limit`.
    nlohmann::json nextEvent(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // One read can bring several lines, so buffered ones are handed out before the pipe is
            // polled.
            if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
                auto line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return nlohmann::json::parse(line, nullptr, false);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return nullptr;
            pollfd descriptor{output_, POLLIN, 0};
            // After a timeout or an interruption the loop computes the time left again and returns
            // null there once it is used up.
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            auto n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Events until one of `name` arrives (included); empty when none did.
    std::vector<nlohmann::json> eventsUntil(const std::string& name) {
        std::vector<nlohmann::json> seen;
        for (;;) {
            auto event = nextEvent();
            // Events seen so far are dropped here. The 60-second limit applies to each event, not
            // to the whole wait.
            if (event.is_null() || event.is_discarded()) return {};
            seen.push_back(event);
            if (event["event"] == name) return seen;
        }
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

}  // namespace orlinth::test

/*
 * Runs a dbus-daemon of its own for a test and points DBUS_SESSION_BUS_ADDRESS at it, or points
 * the session at a socket path where this code starts no daemon. The constructor spawns the
 * daemon, waits on a pipe for the address it prints, and only then changes the environment. The
 * destructor undoes this in reverse: the variable first, then the process.
 */
#include "support/PrivateSessionBus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace orlinth::test {
namespace {

const char* const daemonCandidates[] = {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"};

// Returns the first candidate that may be executed, or an empty string, which available() and the
// constructor take as not installed.
std::string daemonPath() {
    for (const char* candidate : daemonCandidates)
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

}  // namespace

bool PrivateSessionBus::available() {
    return !daemonPath().empty();
}

PrivateSessionBus::PrivateSessionBus() {
    auto program = daemonPath();
    if (program.empty()) throw std::runtime_error("dbus-daemon is not installed");
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> arguments = {program,
                                          "--session",
                                          "--nofork",
                                          "--nopidfile",
                                          "--address=unix:path=" + (directory_.path() / "bus").string(),
                                          "--print-address=3"};
    // These pointers refer into `arguments`, which must stay unchanged until the spawn returns.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 3 matches --print-address=3. The duplicate does not inherit close-on-exec, so it
    // stays open in the daemon while both original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    // The daemon's own complaints (resource limits it may not raise) go to a log.
    auto log = (directory_.path() / "daemon.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (result != 0) {
        ::close(pipeFds[0]);
        pid_ = -1;
        throw std::runtime_error("dbus-daemon could not be started");
    }

    // The daemon prints its address once it listens.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd descriptor{pipeFds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes round again, so the deadline is checked about
        // every 200 ms.
        if (::poll(&descriptor, 1, 200) <= 0) continue;
        char buffer[512];
        ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
        // The parent has closed its write end, so a daemon that exits early gives end of file
        // here, not a 20 second wait.
        if (count <= 0) break;
        line.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeFds[0]);
    auto end = line.find('\n');
    // The destructor does not run when a constructor throws, so the child is killed and reaped
    // here.
    if (end == std::string::npos) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("dbus-daemon did not report its address: " +
                                 readFile(directory_.path() / "daemon.log"));
    }
    address_ = line.substr(0, end);
    environment_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateSessionBus::~PrivateSessionBus() {
    environment_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Allows about 5 seconds (100 tries of 50 ms) for a normal exit before SIGKILL; either way
        // the child is reaped.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
}

// The runtime folder is redirected too, since D-Bus clients may look for a bus at
// $XDG_RUNTIME_DIR/bus.
NoSessionBus::NoSessionBus()
    : address_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_.path() / "no-bus").string()),
      runtimeDirectory_("XDG_RUNTIME_DIR", runtime_.path().string()) {}

}  // namespace orlinth::test

#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/TestSupport.hpp"

namespace orlinth::test {

// A private session bus for one test: a `dbus-daemon --session` listening on a
// socket in a temporary folder, a direct child of the test. While the object
// lives, DBUS_SESSION_BUS_ADDRESS points at it (child processes inherit it),
// so no test reaches the user's real session bus.
class PrivateSessionBus {
public:
    // Whether dbus-daemon is installed.
    static bool available();

    // Throws std::runtime_error when the daemon does not start.
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }

private:
    TemporaryDirectory directory_;
    pid_t pid_ = -1;
    std::string address_;
    std::optional<ScopedEnvironment> environment_;
};

// Points DBUS_SESSION_BUS_ADDRESS at nothing and XDG_RUNTIME_DIR at an empty
// folder, so that no session bus can be found.
class NoSessionBus {
public:
    NoSessionBus();

private:
    TemporaryDirectory runtime_;
    ScopedEnvironment address_;
    ScopedEnvironment runtimeDirectory_;
};

}  // namespace orlinth::test

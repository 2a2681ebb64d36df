#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/ChildProcess.hpp"

namespace orlinth::test {

// Runs this test program again as a helper process that performs `action`
// (see PersistenceHelpers.cpp) and exits, instead of running tests. The
// helper inherits the environment (XDG_CONFIG_HOME, DBUS_SESSION_BUS_ADDRESS)
// with `environment` added.
ProcessResult runHelper(const std::string& action,
                        std::vector<std::pair<std::string, std::string>> environment = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The argument list and environment of the same helper, for callers that
// start it themselves (to kill it at a chosen moment).
std::string helperProgram();
std::vector<std::pair<std::string, std::string>> helperEnvironment(
    const std::string& action, std::vector<std::pair<std::string, std::string>> environment);

}  // namespace orlinth::test

#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/JSON.hpp"
#include "core/platform/ChildProcess.hpp"
#include "support/TestSupport.hpp"

namespace orlinth::test {

// One run of orlinthctl as a child process.
struct CLIRun {
    int status = -1;
    std::string out;
    std::string err;

    // The single JSON document on stdout (or stderr for a failure).
    JSON json() const;
    JSON errorJSON() const;
    // The upper-case identifier of `data.id`.
    std::string dataId() const { return json()["data"]["id"].get<std::string>(); }
};

// Runs the built tool with its own HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_DATA_DIRS, link directory, working directory and no reachable session
// bus (unless a test provides one), so nothing touches the real user's files.
class CLIFixture : public ::testing::Test {
protected:
    CLIFixture();

    CLIRun run(const std::vector<std::string>& arguments) const {
        return runProgram(ORLINTH_CLI_PATH, arguments);
    }
    // With the lines of `standardInput` on the tool's standard input.
    CLIRun runWithInput(const std::vector<std::string>& arguments, const std::string& standardInput) const {
        return runProgram(ORLINTH_CLI_PATH, arguments, {}, standardInput);
    }
    CLIRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::vector<std::pair<std::string, std::string>>& environment = {},
                      const std::string& standardInput = {}) const;
    // Runs and expects success; returns stdout's document.
    JSON ok(const std::vector<std::string>& arguments) const;

    std::filesystem::path preferencesPath() const;
    std::string storedBytes() const;

    // The stand-in for pkexec that every run uses (ORLINTH_PKEXEC): it
    // records its arguments and exits with `setPkexecStatus`'s status (0
    // unless set), without running anything.
    std::vector<std::vector<std::string>> pkexecCalls() const;
    void setPkexecStatus(int status) const;

    TemporaryDirectory root;
    std::filesystem::path home, configHome, dataHome, dataDirs, linkDirectory, work, pkexec;
    // Left unset while a test's private bus provides DBUS_SESSION_BUS_ADDRESS.
    bool isolateFromSessionBus = true;
};

}  // namespace orlinth::test

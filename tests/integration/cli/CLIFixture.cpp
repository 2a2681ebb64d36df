/*
 * Gives each test a private directory tree and runs programs in it as child processes, handing
 * back exit status, stdout and stderr as a CLIRun. The constructor lays out the tree and writes a
 * shell script that takes the place of pkexec; runProgram points the child at both through
 * environment variables. Script and fixture talk through two files under root: the script appends
 * its arguments to pkexec.log, which pkexecCalls parses, and takes its exit status from
 * pkexec.status, which setPkexecStatus writes.
 */
#include "CLIFixture.hpp"

#include <sstream>

namespace orlinth::test {
namespace fs = std::filesystem;

JSON CLIRun::json() const {
    // With exceptions turned off, bad input gives a discarded value, so the test records a failure
    // and carries on with a null JSON instead of stopping on a parse exception.
    auto parsed = JSON::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "stdout is not JSON: " << out << "\nstderr: " << err;
    return parsed.is_discarded() ? JSON() : parsed;
}

JSON CLIRun::errorJSON() const {
    auto parsed = JSON::parse(err, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "stderr is not JSON: " << err;
    return parsed.is_discarded() ? JSON() : parsed;
}

CLIFixture::CLIFixture()
    : home(root.path() / "home"),
      configHome(root.path() / "config"),
      dataHome(root.path() / "data"),
      dataDirs(root.path() / "data-dirs"),
      linkDirectory(root.path() / "link-bin"),
      work(root.path() / "work"),
      pkexec(root.path() / "pkexec-stand-in") {
    // linkDirectory is left out, so it does not exist until something else creates it.
    for (const auto& directory : {home, configHome, dataHome, dataDirs, work})
        fs::create_directories(directory);
    // One argument a line, a line "--" after each call.
    writeFile(pkexec, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                          (root.path() / "pkexec.log").string() + "'\necho -- >> '" +
                          (root.path() / "pkexec.log").string() + "'\nexit $(cat '" +
                          (root.path() / "pkexec.status").string() + "' 2>/dev/null || echo 0)\n");
    // Launching the script by its path needs the execute bit.
    fs::permissions(pkexec, fs::perms::owner_all);
}

std::vector<std::vector<std::string>> CLIFixture::pkexecCalls() const {
    std::vector<std::vector<std::string>> calls;
    auto log = root.path() / "pkexec.log";
    // The script creates the log on its first call, so a missing file means no calls.
    if (!fs::exists(log)) return calls;
    std::istringstream lines(readFile(log));
    std::vector<std::string> call;
    for (std::string line; std::getline(lines, line);) {
        if (line == "--") {
            calls.push_back(std::move(call));
            // Puts the moved-from vector into a known empty state before the next call is
            // collected.
            call.clear();
        } else {
            call.push_back(line);
        }
    }
    return calls;
}

void CLIFixture::setPkexecStatus(int status) const {
    writeFile(root.path() / "pkexec.status", std::to_string(status) + "\n");
}

CLIRun CLIFixture::runProgram(const fs::path& program, const std::vector<std::string>& arguments,
                              const std::vector<std::pair<std::string, std::string>>& environment,
                              const std::string& standardInput) const {
    ProcessOptions options;
    options.standardInput = standardInput;
    options.workingDirectory = work.string();
    // A hang guard only: a sanitizer build on a busy machine, with other
    // commands holding the writers' lock, can take its time.
    options.timeout = std::chrono::seconds(180);
    options.environmentOverrides = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", configHome.string()},
        {"XDG_DATA_HOME", dataHome.string()},
        {"XDG_DATA_DIRS", dataDirs.string()},
        {"ORLINTH_CLI_LINK_DIR", linkDirectory.string()},
        {"ORLINTH_PKEXEC", pkexec.string()},
        {"GSETTINGS_BACKEND", "keyfile"},
    };
    options.environmentRemovals = {"XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION"};
    // The constructor creates neither of these paths, so a client finds no bus socket there.
    if (isolateFromSessionBus) {
        options.environmentOverrides.emplace_back("DBUS_SESSION_BUS_ADDRESS",
                                                  "unix:path=" + (root.path() / "no-bus").string());
        options.environmentOverrides.emplace_back("XDG_RUNTIME_DIR", (root.path() / "no-runtime").string());
    }
    for (const auto& pair : environment) options.environmentOverrides.push_back(pair);
    auto result = runProcess(program.string(), arguments, options);
    // ASSERT_* cannot be used in a function that returns a value, so a failed launch or a timeout
    // is recorded and a CLIRun is still returned.
    EXPECT_TRUE(result.launched) << result.launchError;
    EXPECT_FALSE(result.timedOut);
    return CLIRun{result.exitStatus, result.standardOutput, result.standardError};
}

JSON CLIFixture::ok(const std::vector<std::string>& arguments) const {
    auto result = run(arguments);
    std::string line;
    for (const auto& argument : arguments) line += argument + " ";
    EXPECT_EQ(result.status, 0) << line << "\nstderr: " << result.err;
    EXPECT_EQ(result.err, "") << line;
    auto json = result.json();
    // If stdout was not JSON, json is null here; the non-const lookup then adds a null member, and
    // the comparison fails as an ordinary expectation.
    EXPECT_EQ(json["ok"], true) << line;
    return json;
}

fs::path CLIFixture::preferencesPath() const {
    return configHome / "com.tamblewick.orlinth" / "preferences.json";
}

std::string CLIFixture::storedBytes() const {
    return readFile(preferencesPath());
}

}  // namespace orlinth::test

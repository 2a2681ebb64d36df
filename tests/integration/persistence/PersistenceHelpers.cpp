#include "PersistenceHelpers.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/platform/DBusNotificationCenter.hpp"
#include "core/platform/FilePreferenceStore.hpp"

namespace orlinth::test {
namespace {

constexpr const char* actionVariable = "ORLINTH_PERSISTENCE_HELPER";

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The payload of the n-th commit of a writer: its sizes vary so that a torn
// or interleaved write would show.
std::string payload(const std::string& name, long n) {
    std::string text;
    std::size_t size = 1000 + static_cast<std::size_t>(n * 7919 % 20000);
    while (text.size() < size) text += name + "-" + std::to_string(n) + ";";
    return text;
}

int commitLoop() {
    FilePreferenceStore store(environmentValue("ORLINTH_HELPER_DIR"));
    auto name = environmentValue("ORLINTH_HELPER_NAME");
    long count = std::atol(environmentValue("ORLINTH_HELPER_COUNT").c_str());
    for (long i = 0; count == 0 || i < count; ++i) {
        PreferenceTransaction transaction;
        transaction.set("writer-" + name, PreferenceValue::integer(i))
            .set("shared", PreferenceValue::string(name + "-" + std::to_string(i)))
            .set("payload", PreferenceValue::bytes(payload(name, i)));
        auto status = store.commit(transaction);
        if (!status) {
            std::fprintf(stderr, "%s\n", status.error().description().c_str());
            return 2;
        }
    }
    return 0;
}

int crashBeforeRename() {
    FilePreferenceStore store(environmentValue("ORLINTH_HELPER_DIR"));
    store.setBeforeRenameHookForTesting([](const std::filesystem::path&) { ::raise(SIGKILL); });
    store.set("shared", PreferenceValue::string("never stored"));
    return 0;
}

int post() {
    DBusNotificationCenter center;
    return center.send(environmentValue("ORLINTH_HELPER_NOTIFICATION"),
                       environmentValue("ORLINTH_HELPER_OBJECT"))
               ? 0
               : 3;
}

int runAction(const std::string& action) {
    if (action == "commit-loop") return commitLoop();
    if (action == "crash-before-rename") return crashBeforeRename();
    if (action == "post") return post();
    std::fprintf(stderr, "unknown helper action %s\n", action.c_str());
    return 64;
}

// A helper process runs its action before any test and exits.
[[maybe_unused]] const bool helperDispatched = [] {
    const char* action = std::getenv(actionVariable);
    if (!action) return false;
    int code = runAction(action);
    std::fflush(nullptr);
    std::_Exit(code);
}();

}  // namespace

std::string helperProgram() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::vector<std::pair<std::string, std::string>> helperEnvironment(
    const std::string& action, std::vector<std::pair<std::string, std::string>> environment) {
    environment.emplace_back(actionVariable, action);
    return environment;
}

ProcessResult runHelper(const std::string& action,
                        std::vector<std::pair<std::string, std::string>> environment,
                        std::chrono::milliseconds timeout) {
    ProcessOptions options;
    options.environmentOverrides = helperEnvironment(action, std::move(environment));
    options.timeout = timeout;
    return runProcess(helperProgram(), {}, options);
}

}  // namespace orlinth::test

#include "PersistenceHelpers.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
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

// The snapshot a repository writer saves in its n-th round: every collection
// names the writer and the round, so a mix of two saves would show.
OrlinthConfigurationSnapshot writerSnapshot(const std::string& name, long n) {
    auto tag = name + "-" + std::to_string(n);
    OrlinthConfigurationSnapshot snapshot;
    auto group = ForwardRuleGroup::make(Uuid::random(), tag, "", std::nullopt, true);
    group.rules.push_back(
        ForwardRuleEntry{Uuid::random(), "/" + tag, "http://127.0.0.1:3000/" + tag, "", ""});
    snapshot.forwardRuleGroups = {group};
    snapshot.headerRules = {HTTPHeader::make(Uuid::random(), "X-Writer", tag, std::nullopt,
                                             HeaderInjectionStage::request, true, {})};
    snapshot.corsRules = {CORSRule{Uuid::random(), "/" + tag, true}};
    snapshot.mockRules = {MockRule{Uuid::random(), "/" + tag, "", "200", payload(name, n), true}};
    snapshot.sourceApps = tag;
    return snapshot;
}

// Saves through the application's own wiring: the domain under
// XDG_CONFIG_HOME and the session bus.
int repositorySave() {
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    auto name = environmentValue("ORLINTH_HELPER_NAME");
    long count = std::atol(environmentValue("ORLINTH_HELPER_COUNT").c_str());
    bool notify = environmentValue("ORLINTH_HELPER_NOTIFY") == "1";
    for (long i = 0; i < std::max(count, 1L); ++i) {
        auto saved = repository.saveSnapshot(writerSnapshot(name, i), notify);
        if (!saved) {
            std::fprintf(stderr, "%s\n", saved.error().description().c_str());
            return 2;
        }
    }
    return 0;
}

int runAction(const std::string& action) {
    if (action == "commit-loop") return commitLoop();
    if (action == "crash-before-rename") return crashBeforeRename();
    if (action == "post") return post();
    if (action == "repository-save") return repositorySave();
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

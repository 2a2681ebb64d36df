#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "PersistenceHelpers.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/configuration/OrlinthNotificationNames.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "core/platform/DBusNotificationObserver.hpp"
#include "core/platform/FilePreferenceStore.hpp"
#include "core/platform/PreferenceFileWatcher.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

// The configuration of the user of these tests lives in a temporary folder.
class RepositoryAcrossProcessesTest : public ::testing::Test {
protected:
    TemporaryDirectory home;
    ScopedEnvironment config{"XDG_CONFIG_HOME", home.path().string()};

    OrlinthConfigurationRepository repository() const {
        return OrlinthConfigurationRepository(OrlinthDefaults::appDefaults(), nullptr);
    }
    ProcessResult save(const std::string& name, int count, bool notify) const {
        return runHelper("repository-save", {{"ORLINTH_HELPER_NAME", name},
                                             {"ORLINTH_HELPER_COUNT", std::to_string(count)},
                                             {"ORLINTH_HELPER_NOTIFY", notify ? "1" : "0"}});
    }
};

// Records what a handler saw, on whichever thread it runs.
class Observations {
public:
    void record(std::string value) {
        std::lock_guard guard(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, std::chrono::seconds(30), [&] { return values_.size() >= count; });
        return values_;
    }
    std::vector<std::string> now() {
        std::lock_guard guard(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> values_;
};

}  // namespace

TEST_F(RepositoryAcrossProcessesTest, ConcurrentSavesLeaveOneWholeSaveAndForeignKeys) {
    constexpr int saves = 200;
    auto store = OrlinthDefaults::appDefaults();
    ASSERT_TRUE(store->set("systemProxySnapshot", PreferenceValue::bytes(R"({"Wired":{}})")));

    auto first = std::async(std::launch::async, [&] { return save("A", saves, false); });
    auto second = std::async(std::launch::async, [&] { return save("B", saves, false); });
    auto firstResult = first.get();
    auto secondResult = second.get();
    ASSERT_TRUE(firstResult.succeeded()) << firstResult.standardError;
    ASSERT_TRUE(secondResult.succeeded()) << secondResult.standardError;

    auto snapshot = repository().loadSnapshot();
    auto tag = snapshot.sourceApps;
    EXPECT_TRUE(tag == "A-" + std::to_string(saves - 1) || tag == "B-" + std::to_string(saves - 1)) << tag;
    // Every collection comes from the same save.
    ASSERT_EQ(snapshot.forwardRuleGroups.size(), 1u);
    EXPECT_EQ(snapshot.forwardRuleGroups[0].name, tag);
    ASSERT_EQ(snapshot.headerRules.size(), 1u);
    EXPECT_EQ(snapshot.headerRules[0].value, tag);
    ASSERT_EQ(snapshot.corsRules.size(), 1u);
    EXPECT_EQ(snapshot.corsRules[0].urlContains, "/" + tag);
    ASSERT_EQ(snapshot.mockRules.size(), 1u);
    EXPECT_EQ(snapshot.mockRules[0].urlContains, "/" + tag);
    EXPECT_TRUE(snapshot.mockRules[0].responseBody.starts_with(tag + ";"));
    EXPECT_EQ(store->bytes("systemProxySnapshot"), R"({"Wired":{}})");
}

TEST_F(RepositoryAcrossProcessesTest, AnotherProcessesNotifyingSaveIsObservedOnceAfterItsWrite) {
    if (!PrivateSessionBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateSessionBus bus;

    // What the application does on the notification: reload.
    Observations notified;
    auto observer = DBusNotificationObserver::start(
        OrlinthNotificationNames::configurationChanged, OrlinthDefaults::appIdentifier,
        [&] { notified.record(repository().loadSnapshot().sourceApps); });
    ASSERT_TRUE(observer) << observer.error();
    Observations watched;
    auto watcher =
        PreferenceFileWatcher::start(FilePreferenceStore::domainDirectory(OrlinthDefaults::appIdentifier) /
                                         FilePreferenceStore::documentName,
                                     [&] { watched.record(""); });
    ASSERT_TRUE(watcher) << watcher.error();

    auto quiet = save("quiet", 1, false);
    ASSERT_TRUE(quiet.succeeded()) << quiet.standardError;
    EXPECT_GE(watched.waitFor(1).size(), 1u) << "the file watcher sees every save";

    auto loud = save("loud", 1, true);
    ASSERT_TRUE(loud.succeeded()) << loud.standardError;
    // The bus delivers the second process's signal after anything the first
    // one could have sent, so one observation proves the quiet save posted
    // nothing.
    EXPECT_EQ(notified.waitFor(1), (std::vector<std::string>{"loud-0"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(notified.now(), (std::vector<std::string>{"loud-0"}));
}

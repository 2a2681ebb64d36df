#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "PersistenceHelpers.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "core/platform/DBusNotificationObserver.hpp"
#include "core/platform/FilePreferenceStore.hpp"
#include "core/platform/PreferenceFileWatcher.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

constexpr const char* notificationName = "com.tamblewick.orlinth.configurationChanged";
constexpr const char* notificationObject = "com.tamblewick.orlinth";

// Counts handler calls made on another thread.
class CallCounter {
public:
    void operator()() {
        std::lock_guard guard(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Waits (as a hang guard only) until at least `expected` calls arrived.
    int waitFor(int expected, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, limit, [&] { return count_ >= expected; });
        return count_;
    }
    int count() {
        std::lock_guard guard(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

ProcessResult postFromAnotherProcess(const std::string& object) {
    return runHelper("post",
                     {{"ORLINTH_HELPER_NOTIFICATION", notificationName}, {"ORLINTH_HELPER_OBJECT", object}});
}

class SessionBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateSessionBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        bus.emplace();
    }
    std::optional<PrivateSessionBus> bus;
};

}  // namespace

TEST(DBusSignalAddress, NotificationNameMapsToPathInterfaceAndMember) {
    auto address = DBusSignalAddress::fromNotificationName(notificationName);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->path, "/com/tamblewick/orlinth");
    EXPECT_EQ(address->interface, "com.tamblewick.orlinth");
    EXPECT_EQ(address->member, "configurationChanged");
    EXPECT_EQ(address->matchRule("it's"),
              "type='signal',path='/com/tamblewick/orlinth',interface='com.tamblewick.orlinth',"
              "member='configurationChanged',arg0='it'\\''s'");
    for (const char* invalid :
         {"", "noDots", "one.member", "com..x.y", "com.tamblewick.9lives.x", "com.a.b-c", "com.a.b."})
        EXPECT_FALSE(DBusSignalAddress::fromNotificationName(invalid)) << invalid;
}

TEST_F(SessionBusTest, NotificationFromAnotherProcessArrivesExactlyOnce) {
    CallCounter calls;
    auto observer = DBusNotificationObserver::start(notificationName, notificationObject, [&] { calls(); });
    ASSERT_TRUE(observer) << observer.error();

    auto result = postFromAnotherProcess(notificationObject);
    ASSERT_TRUE(result.succeeded()) << result.exitStatus << result.standardError;
    EXPECT_EQ(calls.waitFor(1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.count(), 1);
    EXPECT_TRUE((*observer)->isConnected());
}

TEST_F(SessionBusTest, ObserverIgnoresOtherObjects) {
    CallCounter calls;
    auto observer = DBusNotificationObserver::start(notificationName, notificationObject, [&] { calls(); });
    ASSERT_TRUE(observer) << observer.error();

    ASSERT_TRUE(postFromAnotherProcess("com.example.other").succeeded());
    // The bus routes the second process's signal after the first process's.
    ASSERT_TRUE(postFromAnotherProcess(notificationObject).succeeded());
    EXPECT_EQ(calls.waitFor(1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls.count(), 1);
}

TEST_F(SessionBusTest, EveryObserverIsCalledAndStoppingOneIsClean) {
    CallCounter first, second;
    auto a = DBusNotificationObserver::start(notificationName, notificationObject, [&] { first(); });
    auto b = DBusNotificationObserver::start(notificationName, notificationObject, [&] { second(); });
    ASSERT_TRUE(a && b);
    DBusNotificationCenter center;
    EXPECT_TRUE(center.send(notificationName, notificationObject));
    EXPECT_EQ(first.waitFor(1), 1);
    EXPECT_EQ(second.waitFor(1), 1);
    (*a).reset();
    EXPECT_TRUE(center.send(notificationName, notificationObject));
    EXPECT_EQ(second.waitFor(2), 2);
    EXPECT_EQ(first.count(), 1);
}

TEST_F(SessionBusTest, ObserverNoticesWhenTheBusGoesAway) {
    CallCounter calls;
    auto observer = DBusNotificationObserver::start(notificationName, notificationObject, [&] { calls(); });
    ASSERT_TRUE(observer);
    bus.reset();
    for (int i = 0; i < 600 && (*observer)->isConnected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE((*observer)->isConnected());
}

TEST(NoSessionBusTest, PostingDoesNothingAndObservingReportsUnavailable) {
    NoSessionBus none;
    DBusNotificationCenter center;
    EXPECT_FALSE(center.send(notificationName, notificationObject));
    center.post(notificationName, notificationObject);  // no error, no crash

    auto result = postFromAnotherProcess(notificationObject);
    ASSERT_TRUE(result.launched);
    EXPECT_EQ(result.exitStatus, 3);

    auto observer = DBusNotificationObserver::start(notificationName, notificationObject, [] {});
    ASSERT_FALSE(observer);
    EXPECT_NE(observer.error().find("unavailable"), std::string::npos) << observer.error();
}

TEST(PreferenceFileWatcherTest, ReportsReplacementOfTheFileOnly) {
    TemporaryDirectory home;
    auto directory = home.path() / "config" / "com.tamblewick.orlinth";
    FilePreferenceStore store(directory);
    CallCounter calls;
    auto watcher = PreferenceFileWatcher::start(store.documentPath(), [&] { calls(); });
    ASSERT_TRUE(watcher) << watcher.error();
    EXPECT_TRUE(std::filesystem::is_directory(directory)) << "the folder is created to be watched";

    writeFile(directory / "unrelated.json", "{}");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls.count(), 0);
    ASSERT_TRUE(store.set("k", PreferenceValue::string("v")));  // a rename over the file
    EXPECT_GE(calls.waitFor(1), 1);

    int before = calls.waitFor(1);
    std::filesystem::remove(store.documentPath());
    EXPECT_GT(calls.waitFor(before + 1), before);
}

namespace {

// The values a watcher's handler read from the store, each time it was called.
class SeenValues {
public:
    void add(std::string value) {
        std::lock_guard guard(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    // Waits (as a hang guard only) until `value` was seen.
    bool waitFor(const std::string& value, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(
            guard, limit, [&] { return std::find(values_.begin(), values_.end(), value) != values_.end(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> values_;
};

std::string storedValue(const FilePreferenceStore& store) {
    return store.string("k").value_or("");
}

}  // namespace

TEST(PreferenceFileWatcherTest, KeepsWatchingWhenTheFolderIsRemovedAndCreatedAgain) {
    TemporaryDirectory home;
    auto directory = home.path() / "config" / "com.tamblewick.orlinth";
    FilePreferenceStore store(directory);
    SeenValues seen;
    auto watcher = PreferenceFileWatcher::start(store.documentPath(), [&] { seen.add(storedValue(store)); });
    ASSERT_TRUE(watcher) << watcher.error();

    // Removed (settings reset), then created again by the next save.
    std::filesystem::remove_all(directory);
    ASSERT_TRUE(store.set("k", PreferenceValue::string("first")));
    EXPECT_TRUE(seen.waitFor("first"));
    // Later changes in the new folder still arrive.
    ASSERT_TRUE(store.set("k", PreferenceValue::string("second")));
    EXPECT_TRUE(seen.waitFor("second"));

    // The same when the parent goes too.
    std::filesystem::remove_all(directory.parent_path());
    ASSERT_TRUE(store.set("k", PreferenceValue::string("third")));
    EXPECT_TRUE(seen.waitFor("third"));
    ASSERT_TRUE(store.set("k", PreferenceValue::string("fourth")));
    EXPECT_TRUE(seen.waitFor("fourth"));
}

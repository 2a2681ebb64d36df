// Every saving command posts exactly one configuration-changed signal on the
// session bus; read-only and failing commands post none.
#include <condition_variable>
#include <mutex>

#include "CLIFixture.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/configuration/OrlinthNotificationNames.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "core/platform/DBusNotificationObserver.hpp"
#include "support/PrivateSessionBus.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

class Counter {
public:
    void increment() {
        std::lock_guard guard(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Waits (a hang guard only) until at least `expected` signals arrived.
    int waitFor(int expected) {
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, std::chrono::seconds(30), [&] { return count_ >= expected; });
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class Notifications : public CLIFixture {
protected:
    void SetUp() override {
        if (!PrivateSessionBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        bus.emplace();
        isolateFromSessionBus = false;
        auto observer =
            DBusNotificationObserver::start(OrlinthNotificationNames::configurationChanged,
                                            OrlinthDefaults::appIdentifier, [this] { counter.increment(); });
        ASSERT_TRUE(observer.ok()) << observer.error();
        this->observer = std::move(observer.value());
    }

    // The number of signals that arrived for the commands run so far: a
    // marker signal posted afterwards arrives after all of them.
    int signalsSoFar() {
        ++markers;
        DBusNotificationCenter().post(OrlinthNotificationNames::configurationChanged,
                                      OrlinthDefaults::appIdentifier);
        return counter.waitFor(expectedTotal + markers) - markers;
    }

    std::optional<PrivateSessionBus> bus;
    Counter counter;
    std::unique_ptr<DBusNotificationObserver> observer;
    int markers = 0;
    int expectedTotal = 0;
};

}  // namespace

TEST_F(Notifications, OneSignalPerSavingCommandAndNoneOtherwise) {
    std::string groupId =
        ok({"forward", "add", "--name", "n", "--match", "m", "--target", "http://127.0.0.1:1"})["data"]["id"];
    ok({"config", "export", "--file", "backup.json"});
    const std::vector<std::vector<std::string>> saving = {
        {"forward", "disable", "--id", groupId},
        {"forward", "remove", "--id", "00000000-0000-4000-8000-000000000000"},
        {"header", "add", "--name", "X-A", "--value", "1"},
        {"cors", "add", "--url-contains", "/api"},
        {"mock", "add", "--url-contains", "/m"},
        {"source-apps", "set", "--apps", "curl"},
        {"source-apps", "clear"},
        {"config", "reset", "--yes"},
        {"config", "import", "--file", "backup.json"},
        {"config", "import", "--file", "backup.json", "--merge"},
    };
    expectedTotal = 1;  // forward add
    for (const auto& arguments : saving) {
        ok(arguments);
        ++expectedTotal;
        EXPECT_EQ(signalsSoFar(), expectedTotal) << arguments[0] << " " << arguments[1];
    }

    const std::vector<std::vector<std::string>> quiet = {
        {"forward", "list"},
        {"header", "list"},
        {"cors", "list"},
        {"mock", "list"},
        {"config", "get"},
        {"config", "export"},
        {"source-apps", "get"},
        {"doctor"},
        {"version"},
        {"ai", "manifest"},
        {"cli", "path"},
        // Failures.
        {"config", "reset"},
        {"mock", "add", "--url-contains", "/x", "--status", "700"},
        {"forward", "enable", "--id", "00000000-0000-4000-8000-000000000000"},
    };
    for (const auto& arguments : quiet) run(arguments);
    EXPECT_EQ(signalsSoFar(), expectedTotal);
}

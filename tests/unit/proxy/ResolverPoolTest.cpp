#include "services/proxy/ResolverPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/HeldLookup.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

// What the pool delivered, by the asker's label (thread-safe).
class Deliveries {
public:
    ResolverPool::Delivery to(const std::string& label) {
        return [this, label](const ResolverPool::Result& result) {
            std::lock_guard guard(mutex_);
            results_[label].push_back(result);
            changed_.notify_all();
        };
    }
    bool waitFor(const std::string& label) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !results_[label].empty(); });
    }
    std::vector<ResolverPool::Result> of(const std::string& label) {
        std::lock_guard guard(mutex_);
        return results_[label];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<ResolverPool::Result>> results_;
};

bool hasLoopbackAddress(const ResolverPool::Result& result) {
    return std::any_of(result.addresses.begin(), result.addresses.end(), [](const auto& endpoint) {
        return endpoint.address() == boost::asio::ip::make_address("127.0.0.1") && endpoint.port() == 0;
    });
}

}  // namespace

TEST(ResolverPool, ASlowNameHoldsUpOnlyItsOwnAskers) {
    Deliveries deliveries;
    HeldNames names({"slow.test"});
    auto first = names.pool->resolve("slow.test", deliveries.to("first"));
    ASSERT_TRUE(names.lookup.waitStarted("slow.test"));
    auto second = names.pool->resolve("slow.test", deliveries.to("second"));

    // Another name is resolved while the slow one is still blocked.
    auto fast = names.pool->resolve("fast.test", deliveries.to("fast"));
    ASSERT_TRUE(deliveries.waitFor("fast"));
    ASSERT_EQ(deliveries.of("fast").size(), 1u);
    EXPECT_FALSE(deliveries.of("fast")[0].error);
    EXPECT_TRUE(hasLoopbackAddress(deliveries.of("fast")[0]));
    EXPECT_TRUE(deliveries.of("first").empty());

    // Both askers of the slow name shared one lookup.
    names.lookup.release();
    ASSERT_TRUE(deliveries.waitFor("first"));
    ASSERT_TRUE(deliveries.waitFor("second"));
    EXPECT_EQ(deliveries.of("first")[0].error, boost::asio::error::host_not_found);
    EXPECT_EQ(deliveries.of("second")[0].error, boost::asio::error::host_not_found);
    EXPECT_EQ(names.lookup.started("slow.test"), 1u);
    EXPECT_LE(names.pool->threadCount(), 4u);
}

TEST(ResolverPool, WithdrawnAskersGetNothing) {
    Deliveries deliveries;
    HeldNames names({"slow.test"}, 1);
    auto kept = names.pool->resolve("slow.test", deliveries.to("kept"));
    auto withdrawn = names.pool->resolve("slow.test", deliveries.to("withdrawn"));
    ASSERT_TRUE(names.lookup.waitStarted("slow.test"));
    // The only thread is busy, so this one waits in the queue, and is
    // dropped there once its only asker is gone.
    auto queued = names.pool->resolve("queued.test", deliveries.to("queued"));
    withdrawn->withdraw();
    queued->withdraw();

    names.lookup.release();
    ASSERT_TRUE(deliveries.waitFor("kept"));
    auto fast = names.pool->resolve("fast.test", deliveries.to("fast"));
    ASSERT_TRUE(deliveries.waitFor("fast"));
    EXPECT_TRUE(deliveries.of("withdrawn").empty());
    EXPECT_TRUE(deliveries.of("queued").empty());
    EXPECT_EQ(names.lookup.started("queued.test"), 0u);
    EXPECT_EQ(names.pool->threadCount(), 1u);
}

TEST(ResolverPool, AStoppedPoolAnswersAtOnce) {
    Deliveries deliveries;
    HeldNames names({});
    names.pool->stop();
    names.pool->resolve("fast.test", deliveries.to("late"));
    ASSERT_EQ(deliveries.of("late").size(), 1u);
    EXPECT_EQ(deliveries.of("late")[0].error, boost::asio::error::operation_aborted);
    EXPECT_EQ(names.lookup.started("fast.test"), 0u);
}

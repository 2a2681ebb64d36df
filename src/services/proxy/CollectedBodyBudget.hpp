#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace orlinth {

// The bytes of request bodies that all connections of a server hold in memory
// at once, bounded: a body that would take the total past the limit is
// refused at once (a body announced by its length, before any of it is read).
class CollectedBodyBudget {
public:
    static constexpr std::uint64_t defaultLimit = std::uint64_t{512} * 1024 * 1024;

    explicit CollectedBodyBudget(std::uint64_t limit = defaultLimit) : limit_(limit) {}

    std::uint64_t limit() const { return limit_; }
    std::uint64_t inUse() const { return used_.load(std::memory_order_relaxed); }

    // False (and nothing taken) when the total would pass the limit.
    bool take(std::uint64_t bytes) {
        auto used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ || used > limit_ - bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

// The share of a budget that one collected body holds; given back when the
// charge is dropped. Without a budget every charge succeeds.
class BodyCharge {
public:
    BodyCharge() = default;
    explicit BodyCharge(std::shared_ptr<CollectedBodyBudget> budget) : budget_(std::move(budget)) {}
    BodyCharge(BodyCharge&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    BodyCharge& operator=(BodyCharge&& other) noexcept {
        if (this != &other) {
            release();
            budget_ = std::move(other.budget_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~BodyCharge() { release(); }

    bool grow(std::uint64_t bytes) {
        if (!budget_) return true;
        if (!budget_->take(bytes)) return false;
        bytes_ += bytes;
        return true;
    }
    void release() {
        if (budget_ && bytes_ > 0) budget_->give(bytes_);
        bytes_ = 0;
    }

private:
    std::shared_ptr<CollectedBodyBudget> budget_;
    std::uint64_t bytes_ = 0;
};

}  // namespace orlinth

#include "services/proxy/Throttle.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace orlinth {

void RateLine::setRate(std::int64_t kibPerSecond) {
    std::lock_guard guard(lock_);
    bytesPerSecond_ = static_cast<double>(std::max<std::int64_t>(kibPerSecond, 1)) * 1024.0;
}

double RateLine::bytesPerSecond() const {
    std::lock_guard guard(lock_);
    return bytesPerSecond_;
}

std::size_t RateLine::pieceSize() const {
    const double piece = bytesPerSecond() / 20.0;
    return static_cast<std::size_t>(std::clamp(piece, 1024.0, 64.0 * 1024.0));
}

std::chrono::steady_clock::time_point RateLine::reserve(std::size_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    const auto start = std::max(now, nextFree_);
    const auto duration = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / bytesPerSecond_));
    nextFree_ = start + duration;
    return nextFree_;
}

namespace {

// The rate lines of every rule, by rule and direction; a line lives while a
// connection or the registry's next look-up holds it.
struct LineRegistry {
    std::mutex lock;
    std::map<std::pair<Uuid, bool>, std::weak_ptr<RateLine>> lines;

    std::shared_ptr<RateLine> line(const Uuid& rule, bool download, std::int64_t kibPerSecond) {
        std::lock_guard guard(lock);
        auto& slot = lines[{rule, download}];
        auto existing = slot.lock();
        if (existing) {
            existing->setRate(kibPerSecond);
            return existing;
        }
        // Lines no connection holds any more are forgotten.
        std::erase_if(lines, [](const auto& entry) { return entry.second.expired(); });
        auto created = std::make_shared<RateLine>(kibPerSecond);
        lines[{rule, download}] = created;
        return created;
    }
};

LineRegistry& registry() {
    static LineRegistry instance;
    return instance;
}

}  // namespace

ThrottlePlan ThrottlePlan::of(const ThrottleRule& rule) {
    ThrottlePlan plan;
    plan.latency = std::chrono::milliseconds(
        std::clamp<std::int64_t>(rule.latencyMs, 0, ThrottleRule::maximumLatencyMs));
    if (rule.downloadKiBps > 0) plan.download = registry().line(rule.id, true, rule.downloadKiBps);
    if (rule.uploadKiBps > 0) plan.upload = registry().line(rule.id, false, rule.uploadKiBps);
    return plan;
}

namespace {

Awaitable<bool> waitUntil(ClientChannel& channel, std::chrono::steady_clock::time_point when) {
    if (!channel.isActive()) co_return false;
    if (when <= std::chrono::steady_clock::now()) co_return true;
    boost::asio::steady_timer timer(channel.executor(), when);
    // A closing connection does not wait out the timer.
    auto hook = channel.onClose([&timer] { timer.cancel(); });
    co_await timer.async_wait(useTuple);
    co_return channel.isActive();
}

}  // namespace

Awaitable<bool> waitForTurn(ClientChannel& channel, RateLine& line, std::size_t bytes) {
    return waitUntil(channel, line.reserve(bytes));
}

Awaitable<bool> pause(ClientChannel& channel, std::chrono::milliseconds duration) {
    return waitUntil(channel, std::chrono::steady_clock::now() + duration);
}

}  // namespace orlinth

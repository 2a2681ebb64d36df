#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/model/ThrottleRule.hpp"
#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Coroutines.hpp"

namespace orlinth {

// The bytes one direction of a throttle rule may move: a time line shared by
// every connection the rule paces, on any event loop. Each piece reserves
// the time it takes at the rule's rate, after the pieces reserved before it,
// and goes when its time has passed; an idle line gives no credit for the
// time it was idle, so a rate holds from the first byte.
class RateLine {
public:
    explicit RateLine(std::int64_t kibPerSecond) { setRate(kibPerSecond); }
    void setRate(std::int64_t kibPerSecond);
    double bytesPerSecond() const;
    // The largest piece to pass at once: about 50 ms at the rate (1 KiB to
    // 64 KiB), so that the bytes flow evenly.
    std::size_t pieceSize() const;
    // Reserves `bytes` and tells when they may go.
    std::chrono::steady_clock::time_point reserve(std::size_t bytes);

private:
    mutable std::mutex lock_;
    double bytesPerSecond_ = 0;
    std::chrono::steady_clock::time_point nextFree_{};
};

// What a matched throttle rule does to one exchange or tunnel.
struct ThrottlePlan {
    std::chrono::milliseconds latency{0};
    std::shared_ptr<RateLine> download;  // towards the client; null: unlimited
    std::shared_ptr<RateLine> upload;    // towards the upstream; null: unlimited

    bool empty() const { return latency.count() == 0 && !download && !upload; }
    // The plan of `rule`: its rate lines are the rule's own (by its id, one
    // per direction, for every connection), at the rule's current rates.
    static ThrottlePlan of(const ThrottleRule& rule);
};

// Waits on the channel's loop (a timer, never a sleeping thread) until
// `bytes` may go on `line`; false when the channel closed meanwhile (the
// wait then ends at once).
Awaitable<bool> waitForTurn(ClientChannel& channel, RateLine& line, std::size_t bytes);
// Waits `duration` on the channel's loop; false when the channel closed.
Awaitable<bool> pause(ClientChannel& channel, std::chrono::milliseconds duration);

}  // namespace orlinth

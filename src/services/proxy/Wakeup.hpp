#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "services/proxy/Coroutines.hpp"
#include "services/proxy/PendingCompletion.hpp"

namespace orlinth {

// Wakes the one coroutine that waits on it, on its loop; a wake-up while
// nobody waits is kept for the next wait. (No timer: a wake-up posts the
// waiter and nothing else.)
class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& executor) : executor_(executor) {}
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    // A waiter goes on.
    ~Wakeup() { waiter_.complete({}, 0); }

    void notify() {
        pending_ = true;
        waiter_.complete({}, 0);
    }
    Awaitable<void> wait() {
        if (!pending_) {
            co_await boost::asio::async_initiate<decltype(useTuple),
                                                 void(boost::system::error_code, std::size_t)>(
                [this](auto handler) {
                    // One waiter at a time: an earlier one goes on.
                    waiter_.complete({}, 0);
                    waiter_ = PendingCompletion(std::move(handler), executor_);
                },
                useTuple);
        }
        pending_ = false;
    }

private:
    boost::asio::any_io_executor executor_;
    PendingCompletion waiter_;
    bool pending_ = false;
};

// Before a write of `out` (frames already in it): lets whatever else is
// ready on the loop go first, turn after turn while `takeMore` still adds
// to `out` (it appends and says whether it did), at most 16 turns or until
// `out` holds `limit` bytes, so that the frames of many streams leave in one
// write.
inline Awaitable<void> gatherFrames(const boost::asio::any_io_executor& executor, std::string& out,
                                    std::size_t limit, const std::function<bool()>& takeMore) {
    constexpr int rounds = 16;
    for (int round = 0; !out.empty() && round < rounds && out.size() < limit; ++round) {
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        if (!takeMore()) break;
    }
}

}  // namespace orlinth

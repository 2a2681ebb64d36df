#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "services/proxy/Coroutines.hpp"

namespace orlinth {

// Wakes the one coroutine that waits on it, on its loop; a wake-up while
// nobody waits is kept for the next wait.
class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}
    void notify() {
        pending_ = true;
        timer_.cancel();
    }
    Awaitable<void> wait() {
        if (!pending_) co_await timer_.async_wait(useTuple);
        pending_ = false;
    }

private:
    boost::asio::steady_timer timer_;
    bool pending_ = false;
};

}  // namespace orlinth

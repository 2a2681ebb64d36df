#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace orlinth {

// One event loop: an io_context run by exactly one thread.
class EventLoop : public boost::asio::io_context {
public:
    EventLoop() : boost::asio::io_context(1) {}
    // Destroys every pending handler (and what it owns) while the services of
    // every loop of the group still exist.
    using boost::asio::execution_context::shutdown;
};

// N event loops with one thread each. Connections are handed to the loops in
// turn and stay on theirs for good.
class EventLoopGroup {
public:
    // `threadCount` 0 means one loop per online processor core.
    explicit EventLoopGroup(std::size_t threadCount = 0);
    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    std::size_t size() const { return loops_.size(); }
    EventLoop& loop(std::size_t index) { return *loops_.at(index); }
    // The next loop in turn (safe from any thread).
    EventLoop& next();
    // Whether the calling thread is one of the group's threads.
    bool isLoopThread() const;
    bool isShutDown() const { return shutDown_; }

    // Stops every loop, joins the threads, then destroys every pending handler
    // and the loops themselves, releasing their descriptors. Must not be
    // called on a loop thread. The group cannot be used afterwards.
    void shutdownGracefully();

    static std::size_t onlineProcessorCount();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::vector<WorkGuard> workGuards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> nextIndex_{0};
    bool shutDown_ = false;
};

}  // namespace orlinth

#include "services/proxy/EventLoopGroup.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace orlinth {

std::size_t EventLoopGroup::onlineProcessorCount() {
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1) count = static_cast<long>(std::thread::hardware_concurrency());
    return static_cast<std::size_t>(std::max(1L, count));
}

EventLoopGroup::EventLoopGroup(std::size_t threadCount) {
    if (threadCount == 0) threadCount = onlineProcessorCount();
    loops_.reserve(threadCount);
    for (std::size_t i = 0; i < threadCount; ++i) {
        loops_.push_back(std::make_unique<EventLoop>());
        workGuards_.push_back(boost::asio::make_work_guard(*loops_.back()));
    }
    threads_.reserve(threadCount);
    for (auto& loop : loops_) {
        threads_.emplace_back([context = loop.get()] {
            // Writes into a connection the peer has reset raise SIGPIPE where
            // the system call cannot be told not to (splice). Blocked on the
            // loop threads, the signal stays pending there and the call
            // fails with EPIPE instead of ending the process.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            // A handler that throws must not end the loop.
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (...) {
                }
            }
        });
    }
}

EventLoopGroup::~EventLoopGroup() {
    shutdownGracefully();
}

EventLoop& EventLoopGroup::next() {
    auto index = nextIndex_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return *loops_[index];
}

bool EventLoopGroup::isLoopThread() const {
    auto self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(),
                       [&](const std::thread& t) { return t.get_id() == self; });
}

void EventLoopGroup::shutdownGracefully() {
    if (shutDown_) return;
    shutDown_ = true;
    workGuards_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
    // First destroy the handlers of every loop (sockets they own may belong
    // to another loop), then the loops.
    for (auto& loop : loops_) loop->shutdown();
    loops_.clear();
}

}  // namespace orlinth

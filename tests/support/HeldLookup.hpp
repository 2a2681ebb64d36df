#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/error.hpp>

#include "services/proxy/ResolverPool.hpp"

namespace orlinth::test {

// A name lookup the test controls, for a `ResolverPool`: a name in `held`
// blocks until `release` (then it is not found); "fast.test" resolves as
// "localhost" does (from /etc/hosts); every other name is not found. No name
// ever reaches a DNS server.
class HeldLookup {
public:
    explicit HeldLookup(std::set<std::string> held) : held_(std::move(held)) {}

    ResolverPool::LookupFunction function() {
        return [this](const std::string& host) { return lookup(host); };
    }

    // Waits (a hang guard) until `count` lookups of `host` have started.
    bool waitStarted(const std::string& host, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_[host] >= count; });
    }
    std::size_t started(const std::string& host) {
        std::lock_guard guard(mutex_);
        return started_[host];
    }
    void release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    ResolverPool::Result lookup(const std::string& host) {
        std::unique_lock lock(mutex_);
        ++started_[host];
        changed_.notify_all();
        if (held_.count(host)) {
            changed_.wait(lock, [this] { return released_; });
            return {boost::asio::error::host_not_found, {}};
        }
        lock.unlock();
        if (host == "fast.test") return ResolverPool::systemLookup("localhost");
        return {boost::asio::error::host_not_found, {}};
    }

    const std::set<std::string> held_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::size_t> started_;
    bool released_ = false;
};

// A resolver pool on a `HeldLookup`; the held names are released at the end,
// before the pool waits for its threads.
struct HeldNames {
    explicit HeldNames(std::set<std::string> held, std::size_t threads = 4)
        : lookup(std::move(held)), pool(std::make_shared<ResolverPool>(threads, lookup.function())) {}
    ~HeldNames() { lookup.release(); }

    HeldLookup lookup;
    std::shared_ptr<ResolverPool> pool;
};

}  // namespace orlinth::test

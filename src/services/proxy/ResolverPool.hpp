#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace orlinth {

// Resolves host names with the blocking `getaddrinfo` on a few threads of its
// own, so that a slow name holds up only its own lookup, never the event
// loops or the lookups of other names. Threads are started as lookups come
// (at most `maximumThreads`); a lookup of a name that is already being
// resolved shares that lookup instead of taking another thread.
//
// An asker gets a `Ticket`; the result is handed to its delivery function on a
// pool thread unless the ticket was withdrawn first. A lookup cannot be
// interrupted: an asker that stops waiting withdraws its ticket, and the
// thread drops the result when it finishes.
class ResolverPool {
public:
    struct Result {
        boost::system::error_code error;
        // In the order `getaddrinfo` gave them; port 0.
        std::vector<boost::asio::ip::tcp::endpoint> addresses;
    };
    // Resolves one host name, blocking. Tests put a function of their own here
    // (one that blocks for a name they choose).
    using LookupFunction = std::function<Result(const std::string& host)>;
    using Delivery = std::function<void(const Result&)>;

    class Ticket {
    public:
        // Afterwards the delivery function neither runs nor will run (waits
        // for a delivery in progress). Safe from any thread, more than once.
        void withdraw();

    private:
        friend class ResolverPool;
        bool withdrawn();
        void deliver(const Result& result);

        std::mutex mutex_;
        Delivery delivery_;
    };

    explicit ResolverPool(std::size_t maximumThreads = 6, LookupFunction lookup = systemLookup);
    // Stops the pool and waits for every thread, lookups in progress included.
    ~ResolverPool();
    ResolverPool(const ResolverPool&) = delete;
    ResolverPool& operator=(const ResolverPool&) = delete;

    // The process-wide pool: created on first use and never destroyed; its
    // threads are stopped at exit.
    static ResolverPool& shared();

    // Starts resolving `host`; `delivery` runs on a pool thread with the result
    // (immediately on the calling thread when the pool has stopped).
    std::shared_ptr<Ticket> resolve(const std::string& host, Delivery delivery);

    // Ends the pool: queued lookups are dropped and no result is delivered any
    // more. Idle threads are joined; a thread still in a lookup is waited for
    // up to `grace` (without limit when absent) and then left to finish on its
    // own, which is only safe for a pool that is never destroyed.
    void stop(std::optional<std::chrono::milliseconds> grace = std::nullopt);

    // Threads started so far (for tests).
    std::size_t threadCount() const;

    // `getaddrinfo` for TCP over IPv4 and IPv6, with the error codes Asio's
    // resolver reports.
    static Result systemLookup(const std::string& host);

private:
    struct Lookup {
        std::string host;
        std::vector<std::shared_ptr<Ticket>> tickets;
    };
    struct Worker {
        std::thread thread;
        bool finished = false;
    };

    void run(Worker& worker);

    const std::size_t maximumThreads_;
    const LookupFunction lookup_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    // Lookups queued or in progress, by host name.
    std::map<std::string, std::shared_ptr<Lookup>> lookups_;
    std::deque<std::shared_ptr<Lookup>> queue_;
    std::list<Worker> workers_;
    std::size_t idleThreads_ = 0;
    std::size_t runningThreads_ = 0;
    bool stopping_ = false;
};

}  // namespace orlinth

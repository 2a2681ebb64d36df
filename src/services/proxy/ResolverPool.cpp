#include "services/proxy/ResolverPool.hpp"

#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <boost/asio/error.hpp>

namespace orlinth {

namespace asio = boost::asio;
using asio::ip::tcp;

// ----- tickets --------------------------------------------------------------

void ResolverPool::Ticket::withdraw() {
    std::lock_guard guard(mutex_);
    delivery_ = nullptr;
}

bool ResolverPool::Ticket::withdrawn() {
    std::lock_guard guard(mutex_);
    return !delivery_;
}

void ResolverPool::Ticket::deliver(const Result& result) {
    // Under the lock, so that `withdraw` returns only once no delivery runs.
    std::lock_guard guard(mutex_);
    if (!delivery_) return;
    auto delivery = std::move(delivery_);
    delivery_ = nullptr;
    delivery(result);
}

// ----- the pool -------------------------------------------------------------

ResolverPool::ResolverPool(std::size_t maximumThreads, LookupFunction lookup)
    : maximumThreads_(maximumThreads < 1 ? 1 : maximumThreads), lookup_(std::move(lookup)) {}

ResolverPool::~ResolverPool() {
    stop();
}

namespace {
ResolverPool* sharedPool = nullptr;
}

ResolverPool& ResolverPool::shared() {
    // Never destroyed: event loops may still ask while the process exits, and
    // a thread stuck in a lookup at exit is left to finish on its own, which
    // then still finds the pool. Its threads are stopped at exit (a lookup in
    // progress gets a second to finish); stopping only takes the pool's own
    // lock, so it is safe whatever else exit has torn down by then.
    static ResolverPool* instance = [] {
        sharedPool = new ResolverPool();
        std::atexit([] { sharedPool->stop(std::chrono::seconds(1)); });
        return sharedPool;
    }();
    return *instance;
}

std::shared_ptr<ResolverPool::Ticket> ResolverPool::resolve(const std::string& host, Delivery delivery) {
    auto ticket = std::make_shared<Ticket>();
    ticket->delivery_ = std::move(delivery);

    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        ticket->deliver(Result{asio::error::operation_aborted, {}});
        return ticket;
    }
    auto& lookup = lookups_[host];
    if (lookup) {
        // The same name is already queued or being resolved: share it.
        lookup->tickets.push_back(ticket);
        return ticket;
    }
    lookup = std::make_shared<Lookup>(Lookup{host, {ticket}});
    queue_.push_back(lookup);
    if (queue_.size() > idleThreads_ && workers_.size() < maximumThreads_) {
        auto& worker = workers_.emplace_back();
        try {
            worker.thread = std::thread([this, &worker] { run(worker); });
            ++runningThreads_;
        } catch (const std::system_error&) {
            workers_.pop_back();
            if (workers_.empty()) {
                // No thread at all to run it on.
                queue_.pop_back();
                lookups_.erase(host);
                lock.unlock();
                ticket->deliver(Result{asio::error::no_memory, {}});
                return ticket;
            }
        }
    }
    wake_.notify_one();
    return ticket;
}

void ResolverPool::run(Worker& worker) {
    // Signals are for the other threads; the name is for debuggers.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "orlinth-resolve");

    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleThreads_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idleThreads_;
        if (stopping_) break;
        auto lookup = std::move(queue_.front());
        queue_.pop_front();

        bool wanted = false;
        for (const auto& ticket : lookup->tickets) wanted = wanted || !ticket->withdrawn();
        if (!wanted) {
            // Everyone who asked has stopped waiting before it started.
            lookups_.erase(lookup->host);
            continue;
        }

        lock.unlock();
        Result result;
        try {
            result = lookup_(lookup->host);
        } catch (...) {
            result = Result{asio::error::no_recovery, {}};
        }
        lock.lock();
        // From now on, an asker starts a lookup of its own.
        if (auto found = lookups_.find(lookup->host); found != lookups_.end() && found->second == lookup) {
            lookups_.erase(found);
        }
        if (stopping_) break;
        auto tickets = std::move(lookup->tickets);
        lock.unlock();
        for (const auto& ticket : tickets) ticket->deliver(result);
        lock.lock();
    }
    worker.finished = true;
    --runningThreads_;
    finished_.notify_all();
}

void ResolverPool::stop(std::optional<std::chrono::milliseconds> grace) {
    std::vector<std::thread> finishedThreads;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        queue_.clear();
        lookups_.clear();
        wake_.notify_all();
        auto allFinished = [this] { return runningThreads_ == 0; };
        if (grace) {
            finished_.wait_for(lock, *grace, allFinished);
        } else {
            finished_.wait(lock, allFinished);
        }
        for (auto& worker : workers_) {
            if (!worker.thread.joinable()) continue;
            if (worker.finished) {
                finishedThreads.push_back(std::move(worker.thread));
            } else {
                worker.thread.detach();  // still in a lookup; it ends when that returns
            }
        }
    }
    for (auto& thread : finishedThreads) thread.join();
}

std::size_t ResolverPool::threadCount() const {
    std::lock_guard guard(mutex_);
    return workers_.size();
}

// ----- getaddrinfo ----------------------------------------------------------

namespace {

// As Asio's resolver reports them, so that messages stay the same.
boost::system::error_code addrinfoError(int status, int savedErrno) {
    switch (status) {
        case 0:
            return {};
        case EAI_AGAIN:
            return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS:
            return asio::error::invalid_argument;
        case EAI_FAIL:
            return asio::error::no_recovery;
        case EAI_FAMILY:
            return asio::error::address_family_not_supported;
        case EAI_MEMORY:
            return asio::error::no_memory;
        case EAI_NONAME:
#if defined(EAI_ADDRFAMILY)
        case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && (EAI_NODATA != EAI_NONAME)
        case EAI_NODATA:
#endif
            return asio::error::host_not_found;
        case EAI_SERVICE:
            return asio::error::service_not_found;
        case EAI_SOCKTYPE:
            return asio::error::socket_type_not_supported;
        default:  // EAI_SYSTEM
            return {savedErrno, asio::error::get_system_category()};
    }
}

}  // namespace

ResolverPool::Result ResolverPool::systemLookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    errno = 0;
    const int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), nullptr, &hints, &list);
    Result result{addrinfoError(status, errno), {}};
    if (status != 0) return result;
    for (auto* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        result.addresses.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    if (result.addresses.empty()) result.error = asio::error::host_not_found;
    return result;
}

}  // namespace orlinth

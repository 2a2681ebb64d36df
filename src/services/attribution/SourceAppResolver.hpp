#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "services/attribution/ApplicationNames.hpp"
#include "services/attribution/ConnectionOwnerLookup.hpp"
#include "services/attribution/SourceAppCache.hpp"
#include "services/proxy/SourceAppResolving.hpp"

namespace orlinth {

struct SourceAppResolverSettings {
    // The socket-table stage; off, only `lsof` is asked.
    bool firstStageEnabled = true;
    ConnectionOwnerLookup::SocketTable socketTable = ConnectionOwnerLookup::SocketTable::automatic;
    // `lsof`; absent: found on PATH, else /usr/bin/lsof. Each run is killed
    // after `lsofTimeout`, so a hung tool cannot stall the queue.
    std::optional<std::filesystem::path> lsofProgram;
    std::chrono::milliseconds lsofTimeout{3000};
    // How long a request waits for its resolution before it goes on
    // unresolved ("resolver=timeout"), and how many misses may wait in the
    // queue (more are answered unresolved at once, "resolver=busy").
    std::chrono::milliseconds answerWait{5000};
    std::size_t queueLimit = 1024;
    // The wall clock of the cache; absent: the system clock.
    std::function<SourceAppCache::Instant()> clock;
    // The installed applications that give display names; absent: the shared index.
    std::shared_ptr<InstalledApplicationIndex> applications;
};

// Finds which local application opened a client connection of the proxy and
// how (the diagnostics), with a 2-second cache per (client port, proxy port).
//
// Cache lookups run on the caller's thread. Misses go to one serial queue
// (thread "com.orlinth.source-app-resolver", at most `queueLimit` waiting),
// which takes every miss waiting at once: one socket-table pass and at most
// one /proc walk answer them all, then one `lsof` run answers every
// connection that is still without an owner and still open. Results are
// completed on the event loop the caller named, always with a value, and at
// the latest after `answerWait`. The queue holds the resolver weakly: misses
// still waiting when it is destroyed complete with "resolver=deallocated".
class SourceAppResolver : public SourceAppResolving {
public:
    static constexpr const char* queueLabel = "com.orlinth.source-app-resolver";

    explicit SourceAppResolver(SourceAppResolverSettings settings = {});
    ~SourceAppResolver() override;
    SourceAppResolver(const SourceAppResolver&) = delete;
    SourceAppResolver& operator=(const SourceAppResolver&) = delete;

    // The process-wide resolver, created on first use and never destroyed.
    static std::shared_ptr<SourceAppResolver> shared();

    using Completion = boost::asio::any_completion_handler<void(SourceAppResolution)>;

    // Completes `completion` on `eventLoop`. Without a peer address: no name
    // and "clientPort=missing" at once, with no queue work; a cache hit is
    // answered without queue work too.
    void resolveAsync(std::optional<boost::asio::ip::tcp::endpoint> peerAddress,
                      std::optional<boost::asio::ip::tcp::endpoint> proxyAddress,
                      boost::asio::any_io_executor eventLoop, Completion completion);

    // The engine's hook: resolveAsync on the awaiting coroutine's executor.
    boost::asio::awaitable<SourceAppResolution> resolve(
        std::optional<boost::asio::ip::tcp::endpoint> peerAddress,
        std::optional<boost::asio::ip::tcp::endpoint> proxyAddress) override;

    // Misses handed to the queue, and batches the queue ran (for tests and
    // benchmarks).
    std::size_t queuedResolutions() const;
    std::size_t queueBatches() const;

    struct Core;
    class Queue;

private:
    std::shared_ptr<Core> core_;
    std::unique_ptr<Queue> queue_;
};

}  // namespace orlinth

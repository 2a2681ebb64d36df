#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orlinth {

class ClientChannel;
class CloseSignal;

// The open client connections of one server, so that stopping the server can
// close them all. The lock guards only the map and the flag; no channel is
// ever closed while it is held.
class ActiveChannelRegistry : public std::enable_shared_from_this<ActiveChannelRegistry> {
public:
    // Registers a channel (on the channel's loop). The channel leaves the
    // registry when its close completes. A channel registered after
    // `beginShutdown` is closed at once.
    void insert(const std::shared_ptr<ClientChannel>& channel);
    void remove(std::uint64_t identity);

    // Marks the registry as shutting down and asks every channel to close,
    // without waiting.
    void beginShutdown();
    // Asks every channel to close, then waits for each close to complete.
    // `limit` bounds the whole wait; it only guards against a handler that
    // does not let go of its channel.
    void closeAllAndWait(std::chrono::milliseconds limit = std::chrono::seconds(10));

    std::size_t count() const;
    bool isShuttingDown() const;

private:
    struct Entry {
        std::weak_ptr<ClientChannel> channel;
        std::shared_ptr<CloseSignal> closed;
    };
    mutable std::mutex lock_;
    std::unordered_map<std::uint64_t, Entry> channels_;
    bool isShuttingDown_ = false;
};

}  // namespace orlinth

#include "services/proxy/ActiveChannelRegistry.hpp"

#include <vector>

#include "services/proxy/ClientChannel.hpp"

namespace orlinth {

void ActiveChannelRegistry::insert(const std::shared_ptr<ClientChannel>& channel) {
    bool shuttingDown;
    {
        std::lock_guard guard(lock_);
        channels_[channel->identity()] = Entry{channel, channel->closeSignal()};
        shuttingDown = isShuttingDown_;
    }
    channel->setRegistry(weak_from_this());
    if (shuttingDown) channel->close();
}

void ActiveChannelRegistry::remove(std::uint64_t identity) {
    std::lock_guard guard(lock_);
    channels_.erase(identity);
}

void ActiveChannelRegistry::beginShutdown() {
    std::vector<std::weak_ptr<ClientChannel>> channels;
    {
        std::lock_guard guard(lock_);
        isShuttingDown_ = true;
        for (auto& [identity, entry] : channels_) channels.push_back(entry.channel);
    }
    for (auto& weak : channels) {
        if (auto channel = weak.lock()) channel->requestClose();
    }
}

void ActiveChannelRegistry::closeAllAndWait(std::chrono::milliseconds limit) {
    std::vector<Entry> entries;
    {
        std::lock_guard guard(lock_);
        for (auto& [identity, entry] : channels_) entries.push_back(entry);
    }
    for (auto& entry : entries) {
        if (auto channel = entry.channel.lock()) channel->requestClose();
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& entry : entries) entry.closed->waitUntil(deadline);
}

std::size_t ActiveChannelRegistry::count() const {
    std::lock_guard guard(lock_);
    return channels_.size();
}

bool ActiveChannelRegistry::isShuttingDown() const {
    std::lock_guard guard(lock_);
    return isShuttingDown_;
}

}  // namespace orlinth

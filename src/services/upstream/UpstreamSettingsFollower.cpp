#include "services/upstream/UpstreamSettingsFollower.hpp"

namespace orlinth {

UpstreamSettingsFollower::UpstreamSettingsFollower(std::shared_ptr<UpstreamRouter> router,
                                                   UpstreamSettingsStore store)
    : router_(std::move(router)), store_(std::move(store)), changes_(store_) {}

UpstreamSettingsFollower::~UpstreamSettingsFollower() {
    // No refresh runs once the watcher is gone.
    watcher_.reset();
}

Result<std::unique_ptr<UpstreamSettingsFollower>, std::string> UpstreamSettingsFollower::start(
    std::shared_ptr<UpstreamRouter> router, UpstreamSettingsStore store) {
    if (store.file().empty()) return std::string("no settings folder (no home folder)");
    std::unique_ptr<UpstreamSettingsFollower> follower(
        new UpstreamSettingsFollower(std::move(router), std::move(store)));
    auto* self = follower.get();
    auto watching = PreferenceFileWatcher::start(self->store_.file(), [self] {
        if (self->changes_.changed()) self->router_->refresh();
    });
    if (!watching) return watching.error();
    follower->watcher_ = std::move(watching).value();
    return follower;
}

}  // namespace orlinth

#include "services/upstream/UpstreamSettingsFollower.hpp"

#include <filesystem>

#include "core/platform/Paths.hpp"

namespace orlinth {

UpstreamSettingsFollower::UpstreamSettingsFollower(std::shared_ptr<UpstreamRouter> router,
                                                   UpstreamSettingsStore store)
    : router_(std::move(router)), store_(std::move(store)), changes_(store_) {}

UpstreamSettingsFollower::~UpstreamSettingsFollower() {
    // No refresh runs once the watchers are gone.
    desktopWatchers_.clear();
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
    // The desktop's stores, where their folders exist (nothing is made for
    // them); a store that cannot be watched is only not followed.
    const auto config = paths::configHome();
    if (!config.empty()) {
        for (const auto& file : {config / "dconf" / "user", config / "glib-2.0" / "settings" / "keyfile",
                                 config / "kioslaverc"}) {
            std::error_code error;
            if (!std::filesystem::is_directory(file.parent_path(), error)) continue;
            auto desktop =
                PreferenceFileWatcher::start(file, [self] { self->router_->desktopSettingsChanged(); });
            if (desktop) self->desktopWatchers_.push_back(std::move(desktop).value());
        }
    }
    return follower;
}

}  // namespace orlinth

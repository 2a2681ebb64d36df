#pragma once

#include <memory>
#include <string>

#include "core/model/Result.hpp"
#include "core/platform/PreferenceFileWatcher.hpp"
#include "services/upstream/UpstreamRouter.hpp"
#include "services/upstream/UpstreamSettings.hpp"

namespace orlinth {

// Keeps a running proxy's router in step with the explicit upstream setting:
// watches the setting's file (in the settings folder) and, when it was
// written, replaced or removed, refreshes the router on the watcher's own
// thread (off the event loops). Stops watching when destroyed.
class UpstreamSettingsFollower {
public:
    static Result<std::unique_ptr<UpstreamSettingsFollower>, std::string> start(
        std::shared_ptr<UpstreamRouter> router, UpstreamSettingsStore store = UpstreamSettingsStore());
    ~UpstreamSettingsFollower();

private:
    UpstreamSettingsFollower(std::shared_ptr<UpstreamRouter> router, UpstreamSettingsStore store);

    std::shared_ptr<UpstreamRouter> router_;
    UpstreamSettingsStore store_;
    UpstreamSettingsChanges changes_;
    std::unique_ptr<PreferenceFileWatcher> watcher_;
};

}  // namespace orlinth

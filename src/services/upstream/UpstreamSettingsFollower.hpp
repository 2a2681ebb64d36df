#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/model/Result.hpp"
#include "core/platform/PreferenceFileWatcher.hpp"
#include "services/upstream/UpstreamRouter.hpp"
#include "services/upstream/UpstreamSettings.hpp"

namespace orlinth {

// Keeps a running proxy's router in step with the explicit upstream setting:
// watches the setting's file (in the settings folder) and, when it was
// written, replaced or removed, refreshes the router on the watcher's own
// thread (off the event loops). It also watches where the desktop keeps its
// proxy settings (dconf's database, GSettings' keyfile, KDE's kioslaverc,
// each where its folder exists) and lets the router read them again after a
// change (`UpstreamRouter::desktopSettingsChanged`: a new automatic
// configuration script is fetched when the policy changed). Stops watching
// when destroyed.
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
    std::vector<std::unique_ptr<PreferenceFileWatcher>> desktopWatchers_;
};

}  // namespace orlinth

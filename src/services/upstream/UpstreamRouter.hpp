#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/platform/PreferenceStore.hpp"
#include "services/upstream/PacScript.hpp"
#include "services/upstream/UpstreamPolicy.hpp"
#include "services/upstream/UpstreamSettings.hpp"

namespace orlinth {

// Where the running proxy sends each request next: the upstream proxy
// setting that applies (explicit, environment, desktop manual or automatic
// configuration) and, for automatic configuration, the loaded script with its
// answers kept per URL for a short while.
//
// `refresh` reads every source again (it runs `gsettings` and may fetch the
// script, so call it off the event loops: at start, when the settings folder
// changes, when the desktop's proxy setting changes). `route` is safe from
// any thread; it is immediate except for a script's first answer for a host,
// which runs the script (bounded by `Options::pacTimeLimit`).
class UpstreamRouter {
public:
    struct Options {
        // The proxy's own listening port (a proxy at it on loopback is
        // Orlinth itself and is never used).
        std::uint16_t listenPort = 0;
        // A headless run that leaves the desktop alone: the environment's
        // http_proxy / https_proxy / no_proxy come before the desktop.
        bool consultEnvironment = false;
        std::chrono::milliseconds pacTimeLimit{1000};
        std::chrono::milliseconds pacFetchTimeout{10000};
        std::chrono::milliseconds pacAnswerLifetime{30000};
        // Called once when a script cannot be fetched or loaded (during the
        // refresh) or fails when it runs (at the first such request), with
        // the text of the failure: requests then go direct. Again only after a
        // refresh fetched the script anew. Also called when the explicit
        // setting's file cannot be read.
        std::function<void(const std::string&)> onFailure;
        // The script's clock and resolver (tests); see PacScript::Options.
        PacScript::Options scriptOptions;
    };

    // `defaults`: the application's preference store (the system proxy
    // controller's record); `store`: the explicit setting.
    UpstreamRouter(Options options, std::shared_ptr<PreferenceStore> defaults, UpstreamSettingsStore store);
    ~UpstreamRouter();

    // Reads the explicit setting, the environment (when consulted) and the
    // desktops, and chooses the policy. The script is fetched and loaded
    // when its address is new or `refetchScript` is set.
    void refresh(bool refetchScript = false);
    // The same with inputs read elsewhere.
    void refresh(const UpstreamInputs& inputs, bool refetchScript = false);
    // After a change of the desktop's settings store: reads everything again
    // and, when the policy it gives is not the one in use, refreshes with the
    // script fetched anew. True when it refreshed.
    bool desktopSettingsChanged();

    // Where a request for `target` goes next.
    UpstreamRoute route(const RouteTarget& target);

    UpstreamPolicy policy() const;

private:
    PacAnswer answerFromScript(const RouteTarget& target);
    void reportFailure(const std::string& text);

    Options options_;
    std::shared_ptr<PreferenceStore> defaults_;
    UpstreamSettingsStore store_;

    mutable std::mutex mutex_;
    std::shared_ptr<const UpstreamPolicy> policy_ = std::make_shared<UpstreamPolicy>();
    std::shared_ptr<PacScript> script_;
    std::string scriptURL_;
    std::string scriptError_;
    bool failureReported_ = false;
    struct CachedAnswer {
        PacAnswer answer;
        std::chrono::steady_clock::time_point expires;
    };
    std::map<std::string, CachedAnswer> answers_;
};

}  // namespace orlinth

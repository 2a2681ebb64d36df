#pragma once

#include <memory>
#include <mutex>

#include "core/model/ProxyConfiguration.hpp"

namespace orlinth {

// The shared holder of the current configuration. A snapshot is a shared
// immutable value: taking one copies a pointer, never the rule lists. Its
// forward rules are compiled once, when it is stored, not for each request.
class ProxyConfigurationStore {
public:
    explicit ProxyConfigurationStore(ProxyConfiguration configuration)
        : configuration_(published(std::move(configuration))) {}

    std::shared_ptr<const ProxyConfiguration> snapshot() const {
        std::lock_guard guard(lock_);
        return configuration_;
    }

    void update(ProxyConfiguration configuration) {
        auto replacement = published(std::move(configuration));
        std::lock_guard guard(lock_);
        configuration_.swap(replacement);
        // The old value (now in `replacement`) is released after the lock.
    }

private:
    static std::shared_ptr<const ProxyConfiguration> published(ProxyConfiguration configuration) {
        // Compiled in place: a copy or move would leave it empty.
        auto stored = std::make_shared<ProxyConfiguration>(std::move(configuration));
        stored->compiledForwardRules.compile(stored->forwardRuleGroups);
        return stored;
    }

    mutable std::mutex lock_;
    std::shared_ptr<const ProxyConfiguration> configuration_;
};

}  // namespace orlinth

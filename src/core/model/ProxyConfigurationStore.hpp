#pragma once

#include <memory>
#include <mutex>

#include "core/model/ProxyConfiguration.hpp"

namespace orlinth {

// The shared holder of the current configuration. A snapshot is a shared
// immutable value: taking one copies a pointer, never the rule lists.
class ProxyConfigurationStore {
public:
    explicit ProxyConfigurationStore(ProxyConfiguration configuration)
        : configuration_(std::make_shared<const ProxyConfiguration>(std::move(configuration))) {}

    std::shared_ptr<const ProxyConfiguration> snapshot() const {
        std::lock_guard guard(lock_);
        return configuration_;
    }

    void update(ProxyConfiguration configuration) {
        auto replacement = std::make_shared<const ProxyConfiguration>(std::move(configuration));
        std::lock_guard guard(lock_);
        configuration_.swap(replacement);
        // The old value (now in `replacement`) is released after the lock.
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<const ProxyConfiguration> configuration_;
};

}  // namespace orlinth

#pragma once

#include <memory>

#include "core/model/ProxyConfigurationStore.hpp"
#include "services/proxy/ProxyEvent.hpp"
#include "services/proxy/SourceAppResolving.hpp"
#include "services/proxy/TimeLimits.hpp"
#include "services/proxy/UpstreamTLSContext.hpp"

namespace orlinth {

// What every handler of one server shares: the live configuration, the event
// sink, the source-app hook and the upstream TLS settings.
struct EngineEnvironment {
    std::shared_ptr<ProxyConfigurationStore> configurationStore;
    ProxyEventHandler onEvent;
    std::shared_ptr<SourceAppResolving> sourceAppResolver;
    std::shared_ptr<UpstreamTLSContext> upstreamTLS;
    TimeLimits timeLimits;
    // Client connections open at once; more are closed as they come.
    std::size_t maximumClientConnections = 4096;

    void emit(const ProxyEvent& event) const {
        if (onEvent) onEvent(event);
    }
};

}  // namespace orlinth

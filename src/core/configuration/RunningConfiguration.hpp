#pragma once

#include <optional>
#include <string>

#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/model/ProxyConfiguration.hpp"

namespace orlinth {

// The stored configuration as the proxy runs it: loaded, then normalized by
// the validator. A stored configuration that no longer passes the validator
// is run as stored (the repository already dropped what it could not read);
// `warning` then receives the validator's message.
ProxyConfiguration runningConfiguration(const OrlinthConfigurationRepository& repository,
                                        std::string* warning = nullptr);

}  // namespace orlinth

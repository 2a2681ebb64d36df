/*
 * Loads the repository's configuration and returns the validator's normalized result, or the
 * loaded value when validation fails; with a null `warning` the validator's message is dropped.
 */
#include "core/configuration/RunningConfiguration.hpp"

#include "core/configuration/OrlinthConfigurationValidator.hpp"

namespace orlinth {

ProxyConfiguration runningConfiguration(const OrlinthConfigurationRepository& repository,
                                        std::string* warning) {
    auto loaded = repository.loadConfiguration();
    auto normalized = OrlinthConfigurationValidator::normalizedConfiguration(loaded);
    if (normalized) return std::move(normalized).value();
    if (warning) *warning = normalized.error().description();
    return loaded;
}

}  // namespace orlinth

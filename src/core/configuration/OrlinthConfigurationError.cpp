/*
 * Turns whichever cause the error holds into its text; the encoding error keeps its description as
 * a field, the other causes compute it.
 */
#include "core/configuration/OrlinthConfigurationError.hpp"

#include <type_traits>

namespace orlinth {

std::string OrlinthConfigurationError::description() const {
    return std::visit(
        [](const auto& error) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(error)>, OrlinthJSONEncodingError>)
                return error.description;
            else
                return error.description();
        },
        cause_);
}

}  // namespace orlinth

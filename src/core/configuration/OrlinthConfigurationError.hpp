#pragma once

#include <string>
#include <variant>

#include "core/configuration/OrlinthConfigurationSnapshot.hpp"
#include "core/configuration/OrlinthConfigurationValidationError.hpp"
#include "core/configuration/OrlinthJSONOutput.hpp"
#include "core/model/HTTPHeader.hpp"
#include "core/platform/PreferenceStore.hpp"

namespace orlinth {

// Why a configuration operation failed: the validator rejected the
// configuration, an enabled header rule's text did not parse, imported bytes
// were not a complete snapshot, the preference store could not write, or (in
// principle) the export could not be encoded.
// Callers forward `description()` unchanged; only a validation error counts
// as "the configuration failed validation".
class OrlinthConfigurationError {
public:
    using Cause = std::variant<OrlinthConfigurationValidationError, HeaderParserError,
                               OrlinthSnapshotDecodingError, PreferenceStoreError, OrlinthJSONEncodingError>;

    OrlinthConfigurationError(OrlinthConfigurationValidationError error) : cause_(std::move(error)) {}
    OrlinthConfigurationError(HeaderParserError error) : cause_(std::move(error)) {}
    OrlinthConfigurationError(OrlinthSnapshotDecodingError error) : cause_(std::move(error)) {}
    OrlinthConfigurationError(PreferenceStoreError error) : cause_(std::move(error)) {}
    OrlinthConfigurationError(OrlinthJSONEncodingError error) : cause_(std::move(error)) {}

    const Cause& cause() const { return cause_; }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&cause_);
    }
    const OrlinthConfigurationValidationError* validationError() const {
        return as<OrlinthConfigurationValidationError>();
    }

    std::string description() const;

private:
    Cause cause_;
};

}  // namespace orlinth

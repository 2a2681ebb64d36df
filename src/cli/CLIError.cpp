#include "cli/CLIError.hpp"

#include "core/configuration/OrlinthErrorResponse.hpp"

namespace orlinth {

std::string_view CLIError::code() const {
    switch (kind_) {
        case Kind::invalidArgument:
            return OrlinthErrorCode::invalidArgument;
        case Kind::validation:
            return OrlinthErrorCode::validationFailed;
        case Kind::fileIO:
            return OrlinthErrorCode::fileIOFailed;
        case Kind::installation:
            return OrlinthErrorCode::installationFailed;
        case Kind::commandFailed:
            return OrlinthErrorCode::commandFailed;
    }
    return OrlinthErrorCode::commandFailed;
}

int CLIError::exitStatus() const {
    switch (kind_) {
        case Kind::invalidArgument:
            return 2;
        case Kind::validation:
            return 3;
        case Kind::fileIO:
            return 4;
        case Kind::installation:
            return 5;
        case Kind::commandFailed:
            return 1;
    }
    return 1;
}

std::string_view errorCode(const std::exception& error) {
    if (auto* cliError = dynamic_cast<const CLIError*>(&error)) return cliError->code();
    return OrlinthErrorCode::commandFailed;
}

int exitStatus(const std::exception& error) {
    if (auto* cliError = dynamic_cast<const CLIError*>(&error)) return cliError->exitStatus();
    return 1;
}

}  // namespace orlinth

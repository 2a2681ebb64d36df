#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/model/JSON.hpp"

namespace orlinth {

// The stable machine-readable codes of the error envelope.
namespace OrlinthErrorCode {
inline constexpr std::string_view invalidArgument = "invalid_argument";
inline constexpr std::string_view validationFailed = "validation_failed";
inline constexpr std::string_view fileIOFailed = "file_io_failed";
inline constexpr std::string_view installationFailed = "installation_failed";
inline constexpr std::string_view commandFailed = "command_failed";
}  // namespace OrlinthErrorCode

// The error envelope: {"ok":false,"error":{"code":…,"message":…,"details":{…}}}.
struct OrlinthErrorResponse {
    struct ErrorBody {
        std::string code;
        std::string message;
        std::map<std::string, std::string> details;  // always written, `{}` when empty

        JSON toJSON() const;
    };

    bool ok = false;
    ErrorBody error;

    OrlinthErrorResponse(std::string code, std::string message,
                         std::map<std::string, std::string> details = {});

    JSON toJSON() const;

    // What is printed when even the error envelope cannot be encoded: plain
    // concatenation, no escaping.
    static std::string fallbackText(std::string_view code, std::string_view message);
};

}  // namespace orlinth

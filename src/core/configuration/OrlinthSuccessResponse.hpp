/*
 * Carries a payload and an optional message and turns them into a JSON object; `T` needs a
 * matching `toJSONValue`, which encodes the payload.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/configuration/OrlinthJSONOutput.hpp"
#include "core/model/JSON.hpp"

namespace orlinth {

// The success envelope: {"ok":true,"data":…,"message":…}; `message` is left out
// when absent.
template <class T>
struct OrlinthSuccessResponse {
    bool ok = true;
    T data;
    std::optional<std::string> message;

    OrlinthSuccessResponse(T data, std::optional<std::string> message)
        : data(std::move(data)), message(std::move(message)) {}

    JSON toJSON() const {
        JSON json = JSON::object();
        json["ok"] = ok;
        json["data"] = toJSONValue(data);
        // A present but empty string is still written; only an absent message leaves the key out.
        if (message) json["message"] = *message;
        return json;
    }
};

}  // namespace orlinth

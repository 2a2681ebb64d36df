#include "core/configuration/OrlinthErrorResponse.hpp"

#include <utility>

namespace orlinth {

JSON OrlinthErrorResponse::ErrorBody::toJSON() const {
    JSON json = JSON::object();
    json["code"] = code;
    json["message"] = message;
    JSON detailsJSON = JSON::object();
    for (const auto& [key, value] : details) detailsJSON[key] = value;
    json["details"] = std::move(detailsJSON);
    return json;
}

OrlinthErrorResponse::OrlinthErrorResponse(std::string code, std::string message,
                                           std::map<std::string, std::string> details)
    : error{std::move(code), std::move(message), std::move(details)} {}

JSON OrlinthErrorResponse::toJSON() const {
    JSON json = JSON::object();
    json["ok"] = ok;
    json["error"] = error.toJSON();
    return json;
}

std::string OrlinthErrorResponse::fallbackText(std::string_view code, std::string_view message) {
    std::string text = "{\"ok\":false,\"error\":{\"code\":\"";
    text.append(code);
    text.append("\",\"message\":\"");
    text.append(message);
    text.append("\",\"details\":{}}}");
    return text;
}

}  // namespace orlinth

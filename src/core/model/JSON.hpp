#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/model/Result.hpp"

namespace orlinth {

// JSON values keep their members in insertion order, so records are written in
// field order.
using JSON = nlohmann::ordered_json;

// A JSON array of records, each written with its `toJSON`.
template <class T>
JSON encodeArray(const std::vector<T>& values) {
    JSON array = JSON::array();
    for (const auto& value : values) array.push_back(value.toJSON());
    return array;
}

// Reads a JSON array of records with `T::fromJSON`; fails when the value is
// not an array or any element fails (the error names the element's index).
template <class T>
Result<std::vector<T>, std::string> decodeArray(const JSON& json) {
    if (!json.is_array()) return std::string("expected a JSON array");
    std::vector<T> values;
    values.reserve(json.size());
    std::size_t index = 0;
    for (const auto& element : json) {
        auto decoded = T::fromJSON(element);
        if (!decoded) return "element " + std::to_string(index) + ": " + decoded.error();
        values.push_back(std::move(decoded).value());
        ++index;
    }
    return values;
}

}  // namespace orlinth

#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/model/JSON.hpp"
#include "core/model/Result.hpp"

namespace orlinth {

// A value that cannot be written as JSON (for example a non-finite number).
struct OrlinthJSONEncodingError {
    std::string description;
};

// Converts a value into a JSON document: records through their `toJSON()`,
// lists element by element, everything else through nlohmann's conversions
// (strings, numbers, booleans, string maps).
template <class T>
JSON toJSONValue(const T& value);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
JSON toJSONValue(const T& value) {
    if constexpr (std::is_same_v<T, JSON>) {
        return value;
    } else if constexpr (requires {
                             { value.toJSON() } -> std::convertible_to<JSON>;
                         }) {
        return value.toJSON();
    } else if constexpr (detail::IsVector<T>::value && !std::is_same_v<T, std::vector<std::uint8_t>>) {
        JSON array = JSON::array();
        for (const auto& element : value) array.push_back(toJSONValue(element));
        return array;
    } else if constexpr (detail::IsOptional<T>::value) {
        return value ? toJSONValue(*value) : JSON(nullptr);
    } else {
        return JSON(value);
    }
}

// The one JSON writer of everything the tool prints and of the exported files.
//
// Compact form: no white space, members in the order the document holds them.
// Pretty form: two-space indentation, `"key" : value`, members of every object
// sorted by key (byte-wise). In both forms non-ASCII text is written as UTF-8
// (invalid sequences become U+FFFD), every "/" is written as "\/", and there is
// no trailing line feed.
namespace OrlinthJSONOutput {

Result<std::string, OrlinthJSONEncodingError> encode(const JSON& value, bool pretty);

// The bytes with every sequence that is not well-formed UTF-8 replaced by
// U+FFFD (one per offending byte).
std::string replacingInvalidUTF8(std::string_view bytes);

template <class T>
requires(!std::is_same_v<T, JSON>) Result<std::string, OrlinthJSONEncodingError> encode(const T& value,
                                                                                        bool pretty) {
    return encode(toJSONValue(value), pretty);
}

}  // namespace OrlinthJSONOutput

}  // namespace orlinth

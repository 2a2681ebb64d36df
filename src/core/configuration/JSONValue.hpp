#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/model/JSON.hpp"

namespace orlinth {

// One JSON scalar: a string, a 64-bit integer, a boolean or null.
class JSONValue {
public:
    enum class Kind { string, int_, bool_, null };

    JSONValue() = default;  // null
    static JSONValue string(std::string text) { return JSONValue(Storage(std::move(text))); }
    static JSONValue integer(std::int64_t number) { return JSONValue(Storage(number)); }
    static JSONValue boolean(bool flag) { return JSONValue(Storage(flag)); }
    static JSONValue null() { return JSONValue(); }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    const std::string* stringValue() const { return std::get_if<std::string>(&storage_); }
    const std::int64_t* intValue() const { return std::get_if<std::int64_t>(&storage_); }
    const bool* boolValue() const { return std::get_if<bool>(&storage_); }
    bool isNull() const { return kind() == Kind::null; }

    // The bare scalar, or JSON null.
    JSON toJSON() const;
    // null, a string, an integer, a boolean; anything else (a fractional
    // number, an array, an object) reads as null, never as an error.
    static JSONValue fromJSON(const JSON& json);

    friend bool operator==(const JSONValue&, const JSONValue&) = default;

private:
    using Storage = std::variant<std::string, std::int64_t, bool, std::monostate>;
    explicit JSONValue(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_{std::monostate{}};
};

}  // namespace orlinth

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/JSON.hpp"
#include "core/model/Uuid.hpp"

namespace orlinth::detail {

// Strict reading of one JSON object's members: every read member must be
// present with the right type. The first failure is kept in `error` and makes
// every later read fail too, so reads can be chained with &&.
class StrictObjectReader {
public:
    StrictObjectReader(const JSON& json, std::string_view typeName) : json_(json), typeName_(typeName) {
        if (!json_.is_object()) fail("expected a JSON object");
    }

    bool ok() const { return error.empty(); }

    bool string(const char* key, std::string& out) {
        const JSON* value = member(key);
        if (!value) return false;
        if (!value->is_string()) return fail(std::string("\"") + key + "\" must be a string");
        out = value->get_ref<const std::string&>();
        return true;
    }

    bool boolean(const char* key, bool& out) {
        const JSON* value = member(key);
        if (!value) return false;
        if (!value->is_boolean()) return fail(std::string("\"") + key + "\" must be a boolean");
        out = value->get<bool>();
        return true;
    }

    // A whole number (a fraction part of zero counts) that fits 64 bits.
    bool integer(const char* key, std::int64_t& out) {
        const JSON* value = member(key);
        if (!value) return false;
        if (value->is_number_integer() &&
            !(value->is_number_unsigned() &&
              value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
            out = value->get<std::int64_t>();
            return true;
        }
        if (value->is_number_float()) {
            const double number = value->get<double>();
            if (number == static_cast<double>(static_cast<std::int64_t>(number)) && number > -9.0e18 &&
                number < 9.0e18) {
                out = static_cast<std::int64_t>(number);
                return true;
            }
        }
        return fail(std::string("\"") + key + "\" must be an integer");
    }

    bool uuid(const char* key, Uuid& out) {
        const JSON* value = member(key);
        if (!value) return false;
        if (value->is_string()) {
            if (auto parsed = Uuid::parse(value->get_ref<const std::string&>())) {
                out = *parsed;
                return true;
            }
        }
        return fail(std::string("\"") + key + "\" must be a UUID string");
    }

    // The member, or null with the error set when it is missing.
    const JSON* member(const char* key) {
        if (!ok()) return nullptr;
        auto it = json_.find(key);
        if (it == json_.end()) {
            fail(std::string("\"") + key + "\" is missing");
            return nullptr;
        }
        return &*it;
    }

    // The member when present and not null; never fails.
    const JSON* optionalMember(const char* key) const {
        if (!ok()) return nullptr;
        auto it = json_.find(key);
        if (it == json_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    bool fail(const std::string& what) {
        if (ok()) error = std::string(typeName_) + ": " + what;
        return false;
    }

    std::string error;

private:
    const JSON& json_;
    std::string_view typeName_;
};

}  // namespace orlinth::detail

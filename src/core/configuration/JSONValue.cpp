/*
 * Converts between the scalar variant and JSON values. Reading never fails: whatever the variant
 * cannot hold becomes null.
 */
#include "core/configuration/JSONValue.hpp"

#include <limits>

namespace orlinth {

JSON JSONValue::toJSON() const {
    switch (kind()) {
        case Kind::string:
            return JSON(*stringValue());
        case Kind::int_:
            return JSON(*intValue());
        case Kind::bool_:
            return JSON(*boolValue());
        case Kind::null:
            break;
    }
    return JSON(nullptr);
}

JSONValue JSONValue::fromJSON(const JSON& json) {
    if (json.is_null()) return null();
    if (json.is_string()) return string(json.get<std::string>());
    if (json.is_number_integer()) {
        if (json.is_number_unsigned()) {
            auto number = json.get<std::uint64_t>();
            // Above 9223372036854775807 the cast to a signed integer could not keep the value, so
            // such a number reads as null; 9223372036854775807 itself is still kept.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return null();
            return integer(static_cast<std::int64_t>(number));
        }
        return integer(json.get<std::int64_t>());
    }
    if (json.is_boolean()) return boolean(json.get<bool>());
    return null();
}

}  // namespace orlinth

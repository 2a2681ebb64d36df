#pragma once

#include <nlohmann/json.hpp>

namespace orlinth {

// JSON values keep their members in insertion order, so records are written in
// field order.
using JSON = nlohmann::ordered_json;

}  // namespace orlinth

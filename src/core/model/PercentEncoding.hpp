#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlinth::percent {

// "%XX" (two hex digits, either case) becomes that byte; nothing when a "%"
// is not followed by two hex digits.
std::optional<std::string> decoded(std::string_view text);
// The same, keeping a "%" that is not followed by two hex digits as it is.
std::string decodedLeniently(std::string_view text);

}  // namespace orlinth::percent

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Result.hpp"

namespace orlinth {

// The ports whose CONNECT requests are decrypted ("443, 8443, 3000-3999"):
// single ports and inclusive ranges, separated by commas (ASCII or
// full-width), blanks or line breaks. Every other CONNECT is a tunnel.
struct InterceptPorts {
    struct Range {
        std::uint16_t first = 0;
        std::uint16_t last = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    std::vector<Range> ranges;

    // The stored default: only the HTTPS port.
    static constexpr std::string_view defaultText = "443";

    // Fails with the user-facing text naming the first bad item: not a
    // number, a port outside 1-65535, a range whose end is below its start,
    // or an empty list.
    static Result<InterceptPorts, std::string> parse(std::string_view text);

    bool contains(std::uint16_t port) const;
    // The list in its normal form: items in the order written, joined by
    // ", " ("443, 8443, 3000-3999").
    std::string text() const;

    friend bool operator==(const InterceptPorts&, const InterceptPorts&) = default;
};

}  // namespace orlinth

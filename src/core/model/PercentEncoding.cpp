#include "core/model/PercentEncoding.hpp"

namespace orlinth::percent {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes `text`; a malformed escape is kept (`strict` false) or ends the
// decoding with false.
bool decodeInto(std::string_view text, bool strict, std::string& out) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            const int high = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
            if (strict) return false;
        }
        out += text[i];
    }
    return true;
}

}  // namespace

std::optional<std::string> decoded(std::string_view text) {
    std::string out;
    if (!decodeInto(text, true, out)) return std::nullopt;
    return out;
}

std::string decodedLeniently(std::string_view text) {
    std::string out;
    decodeInto(text, false, out);
    return out;
}

}  // namespace orlinth::percent

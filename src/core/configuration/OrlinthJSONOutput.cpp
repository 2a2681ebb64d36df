#include "core/configuration/OrlinthJSONOutput.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace orlinth::OrlinthJSONOutput {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0 when the bytes
// there do not start one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t remaining = text.size() - i;
    auto continuation = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return remaining >= 2 && continuation(i + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (remaining < 3 || !continuation(i + 1) || !continuation(i + 2)) return 0;
        unsigned char second = byte(i + 1);
        if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
        if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (remaining < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
        unsigned char second = byte(i + 1);
        if (lead == 0xF0 && second < 0x90) return 0;   // overlong
        if (lead == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

void writeString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                out.append(replacementCharacter);
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '/':
                out.append("\\/");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0x0F]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    std::optional<OrlinthJSONEncodingError> write(const JSON& value, int depth) {
        switch (value.type()) {
            case JSON::value_t::null:
                out.append("null");
                return std::nullopt;
            case JSON::value_t::boolean:
                out.append(value.get<bool>() ? "true" : "false");
                return std::nullopt;
            case JSON::value_t::number_integer:
                out.append(std::to_string(value.get<std::int64_t>()));
                return std::nullopt;
            case JSON::value_t::number_unsigned:
                out.append(std::to_string(value.get<std::uint64_t>()));
                return std::nullopt;
            case JSON::value_t::number_float: {
                double number = value.get<double>();
                if (!std::isfinite(number))
                    return OrlinthJSONEncodingError{"无法编码为 JSON 的数值：" + std::to_string(number) +
                                                    "。"};
                out.append(value.dump());
                return std::nullopt;
            }
            case JSON::value_t::string:
                writeString(out, value.get_ref<const std::string&>());
                return std::nullopt;
            case JSON::value_t::array:
                return writeArray(value, depth);
            case JSON::value_t::object:
                return writeObject(value, depth);
            case JSON::value_t::binary:
                return OrlinthJSONEncodingError{"二进制数据无法编码为 JSON。"};
            case JSON::value_t::discarded:
                return OrlinthJSONEncodingError{"无效的 JSON 值。"};
        }
        return OrlinthJSONEncodingError{"无效的 JSON 值。"};
    }

    std::string out;

private:
    void newline(int depth) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    std::optional<OrlinthJSONEncodingError> writeArray(const JSON& value, int depth) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty_) newline(depth + 1);
            if (auto error = write(element, depth + 1)) return error;
        }
        if (pretty_ && !value.empty()) newline(depth);
        out.push_back(']');
        return std::nullopt;
    }

    std::optional<OrlinthJSONEncodingError> writeObject(const JSON& value, int depth) {
        std::vector<std::pair<const std::string*, const JSON*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (pretty_) {
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty_) newline(depth + 1);
            writeString(out, *key);
            out.append(pretty_ ? " : " : ":");
            if (auto error = write(*member, depth + 1)) return error;
        }
        if (pretty_ && !members.empty()) newline(depth);
        out.push_back('}');
        return std::nullopt;
    }

    bool pretty_;
};

}  // namespace

std::string replacingInvalidUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t length = utf8SequenceLength(bytes, i);
        if (length == 0) {
            out.append(replacementCharacter);
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

Result<std::string, OrlinthJSONEncodingError> encode(const JSON& value, bool pretty) {
    Writer writer(pretty);
    if (auto error = writer.write(value, 0)) return *error;
    return std::move(writer.out);
}

}  // namespace orlinth::OrlinthJSONOutput

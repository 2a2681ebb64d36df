#include "core/model/InterceptPorts.hpp"

#include <optional>

#include "core/model/Text.hpp"

namespace orlinth {
namespace {

// A port number of one to five ASCII digits within 1-65535.
std::optional<std::uint16_t> portNumber(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string badItem(std::string_view item) {
    return "拦截端口“" + std::string(item) + "”无效：端口应为 1-65535 的整数，范围写作 3000-3999。";
}

// The items of the list: pieces between commas and line breaks, each split
// again at blanks, where blanks around a range's dash ("3000 - 3999") belong
// to the range.
std::vector<std::string> items(std::string_view text) {
    std::vector<std::string> result;
    for (const auto& piece : text::splitTrimmed(text, U",\uFF0C\r\n")) {
        std::string joined;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c == ' ' || c == '\t') {
                std::size_t next = piece.find_first_not_of(" \t", i);
                const bool besideDash = (!joined.empty() && joined.back() == '-') ||
                                        (next != std::string::npos && piece[next] == '-');
                if (!besideDash) joined += ' ';
                i = next == std::string::npos ? piece.size() : next - 1;
                continue;
            }
            joined += c;
        }
        for (auto& item : text::splitTrimmed(joined, U" ")) result.push_back(std::move(item));
    }
    return result;
}

}  // namespace

Result<InterceptPorts, std::string> InterceptPorts::parse(std::string_view text) {
    InterceptPorts ports;
    for (const auto& item : items(text)) {
        const auto dash = item.find('-');
        if (dash == std::string::npos) {
            auto port = portNumber(item);
            if (!port) return badItem(item);
            ports.ranges.push_back({*port, *port});
            continue;
        }
        auto first = portNumber(std::string_view(item).substr(0, dash));
        auto last = portNumber(std::string_view(item).substr(dash + 1));
        if (!first || !last) return badItem(item);
        if (*last < *first) return "拦截端口范围“" + item + "”无效：结束端口小于起始端口。";
        ports.ranges.push_back({*first, *last});
    }
    if (ports.ranges.empty()) return std::string("拦截端口不能为空：至少填写一个端口，例如 443。");
    return ports;
}

bool InterceptPorts::contains(std::uint16_t port) const {
    for (const auto& range : ranges)
        if (port >= range.first && port <= range.last) return true;
    return false;
}

std::string InterceptPorts::text() const {
    std::string out;
    for (const auto& range : ranges) {
        if (!out.empty()) out += ", ";
        out += std::to_string(range.first);
        if (range.last != range.first) out += "-" + std::to_string(range.last);
    }
    return out;
}

}  // namespace orlinth

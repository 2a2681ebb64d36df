#include "services/proxy/Destination.hpp"

#include "core/model/Text.hpp"
#include "services/proxy/RequestTarget.hpp"

namespace orlinth {

std::string ProxyDestinationError::description() const {
    switch (kind) {
        case Kind::invalidHost:
            return "目标地址无效：" + text;
        case Kind::missingHost:
            return "请求缺少 Host 头。";
    }
    return {};
}

std::string Destination::hostHeaderValue() const {
    std::string value = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != 80 && port != 443) value += ":" + std::to_string(port);
    return value;
}

std::optional<std::uint16_t> parsePortNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Result<Destination, ProxyDestinationError> Destination::fromHostAndPort(std::string_view input,
                                                                        std::uint16_t defaultPort) {
    const std::string trimmed = text::trimmed(input);
    std::string_view value = trimmed;

    if (value.starts_with('[')) {
        auto close = value.find(']');
        if (close == std::string_view::npos) return ProxyDestinationError::invalidHost(input);
        Destination destination{std::string(value.substr(1, close - 1)), defaultPort};
        if (close + 1 < value.size() && value[close + 1] == ':') {
            auto port = parsePortNumber(value.substr(close + 2));
            if (!port) return ProxyDestinationError::invalidHost(input);
            destination.port = *port;
        }
        return destination;
    }

    // Split at ":" dropping empty pieces, stopping after the first non-empty
    // piece that ends at a ":"; the rest is the second piece.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != ':') continue;
        if (i > start) {
            pieces.push_back(value.substr(start, i - start));
            start = i + 1;
            break;
        }
        start = i + 1;
    }
    if (start < value.size()) pieces.push_back(value.substr(start));

    Destination destination;
    if (pieces.size() == 2) {
        auto port = parsePortNumber(pieces[1]);
        if (!port) return ProxyDestinationError::invalidHost(input);
        destination = {std::string(pieces[0]), *port};
    } else {
        destination = {trimmed, defaultPort};
    }
    if (destination.host.empty()) return ProxyDestinationError::invalidHost(input);
    return destination;
}

Result<Destination, ProxyDestinationError> Destination::fromRequestHead(const RequestHead& head,
                                                                        std::uint16_t defaultPort) {
    return fromRequestHead(head, defaultPort, AbsoluteRequestTarget::parse(head.target));
}

Result<Destination, ProxyDestinationError> Destination::fromRequestHead(
    const RequestHead& head, std::uint16_t defaultPort, const std::optional<AbsoluteRequestTarget>& parsed) {
    if (parsed && parsed->hasAuthority && !parsed->host.empty()) {
        Destination destination{parsed->host, defaultPort};
        if (parsed->port && !parsed->port->empty()) {
            auto port = parsePortNumber(*parsed->port);
            // A port that does not fit in 16 bits cannot be connected to.
            if (!port) return ProxyDestinationError::invalidHost(head.target);
            destination.port = *port;
        }
        return destination;
    }
    if (auto host = headers::first(head.headers, "Host")) return fromHostAndPort(*host, defaultPort);
    return ProxyDestinationError::missingHost();
}

}  // namespace orlinth

#include "services/proxy/RequestTarget.hpp"

#include <boost/url/parse.hpp>

namespace orlinth {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeCharacter(char c) {
    return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<AbsoluteRequestTarget> AbsoluteRequestTarget::parse(std::string_view target) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
    const auto colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(target.front())) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        if (!isSchemeCharacter(target[i])) return std::nullopt;
    }

    AbsoluteRequestTarget parsed;
    parsed.scheme = std::string(target.substr(0, colon));
    std::string_view rest = target.substr(colon + 1);

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        const std::string_view authorityText = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        auto authority = boost::urls::parse_authority(authorityText);
        if (!authority) return std::nullopt;
        parsed.hasAuthority = true;
        parsed.host = authority->host_address();
        if (authority->has_port()) parsed.port = std::string(authority->port());
    }

    // Path and query byte for byte; a fragment is not part of a request.
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    parsed.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) parsed.query = std::string(rest.substr(question + 1));
    return parsed;
}

}  // namespace orlinth

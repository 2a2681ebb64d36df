#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlinth {

// An absolute-form request target (a URL with a scheme), split the way a
// proxy needs it: scheme, the authority's host and port, then the path and
// the query exactly as the client sent them.
//
// Browsers send characters in queries (and some in paths) that RFC 3986 does
// not allow unescaped, such as "|", "{", "}" and "^"; they are kept byte for
// byte. Only the scheme and the authority must be well-formed: a target whose
// authority does not parse is not a URL.
struct AbsoluteRequestTarget {
    std::string scheme;
    bool hasAuthority = false;
    // The host without the brackets of an IP literal; empty without one.
    std::string host;
    // The port text after ":" (may be empty); nothing without a ":".
    std::optional<std::string> port;
    std::string path;
    // The text after "?", up to a "#"; nothing without a "?".
    std::optional<std::string> query;

    // Nothing when the target does not begin with a scheme and ":", or when
    // it names an authority that does not parse.
    static std::optional<AbsoluteRequestTarget> parse(std::string_view target);
};

}  // namespace orlinth

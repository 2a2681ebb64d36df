#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/Result.hpp"
#include "services/proxy/HTTPMessage.hpp"
#include "services/proxy/RequestTarget.hpp"

namespace orlinth {

// Why a target could not be reduced to a host and a port. The description is
// the user-facing text.
struct ProxyDestinationError {
    enum class Kind { invalidHost, missingHost };
    Kind kind = Kind::invalidHost;
    // invalidHost: the text that was being parsed, exactly as received.
    std::string text;

    static ProxyDestinationError invalidHost(std::string_view text) {
        return {Kind::invalidHost, std::string(text)};
    }
    static ProxyDestinationError missingHost() { return {Kind::missingHost, {}}; }

    std::string description() const;
    friend bool operator==(const ProxyDestinationError&, const ProxyDestinationError&) = default;
};

// The host and port of a target. `host` is kept as parsed: the brackets of an
// IPv6 literal removed, letter case unchanged.
struct Destination {
    std::string host;
    std::uint16_t port = 0;

    // The host alone for ports 80 and 443, else host ":" port. An IPv6
    // literal is written in brackets.
    std::string hostHeaderValue() const;

    // From a host-and-port text such as a CONNECT target or a Host value.
    static Result<Destination, ProxyDestinationError> fromHostAndPort(std::string_view text,
                                                                      std::uint16_t defaultPort);
    // From an absolute-form request target, else from the first Host header.
    static Result<Destination, ProxyDestinationError> fromRequestHead(const RequestHead& head,
                                                                      std::uint16_t defaultPort);
    // The same with the head's target already parsed (`parsed` is
    // `AbsoluteRequestTarget::parse(head.target)`).
    static Result<Destination, ProxyDestinationError> fromRequestHead(
        const RequestHead& head, std::uint16_t defaultPort,
        const std::optional<AbsoluteRequestTarget>& parsed);

    friend bool operator==(const Destination&, const Destination&) = default;
};

// The standard unsigned 16-bit decimal parse: an optional sign, then decimal
// digits only, value 0 to 65535.
std::optional<std::uint16_t> parsePortNumber(std::string_view text);

}  // namespace orlinth

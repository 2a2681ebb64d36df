#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlinth {

// The hosts that go straight to the origin although an upstream proxy is set:
// GNOME's "ignore-hosts", KDE's "NoProxyFor", the environment's "no_proxy",
// or the explicit setting's "--bypass". Entries:
//   "*"                   every host
//   "<local>"             host names without a dot
//   "10.0.0.0/8", "fd00::/8"  IP literals inside the network (names are not resolved)
//   "192.168.1.5", "::1"  that address (any spelling of it)
//   "*.example.com"       a pattern with "*" wildcards
//   ".example.com"        example.com and every name below it
//   "example.com"         example.com and every name below it
// Any entry but a network may end in ":port" ("[::1]:8080" for IPv6), and then
// matches only that port. Letter case and a final "." of names do not count.
class BypassList {
public:
    BypassList() = default;
    explicit BypassList(std::vector<std::string> entries);

    // Entries separated by ",", ";", spaces or line breaks.
    static BypassList parse(std::string_view text);
    // "localhost, 127.0.0.0/8, ::1" (GNOME's own default).
    static BypassList defaultList();

    bool matches(std::string_view host, std::uint16_t port) const;

    const std::vector<std::string>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    // The entries joined with ", ".
    std::string text() const;

    friend bool operator==(const BypassList& a, const BypassList& b) { return a.entries_ == b.entries_; }

private:
    std::vector<std::string> entries_;
};

}  // namespace orlinth

/*
 * Decides whether a target host and port match a list of bypass entries. Entries are kept trimmed
 * but otherwise as given, and are interpreted anew on each call of matches, which lowercases them
 * and tries one kind after another: wildcard, local names, networks, addresses, patterns and
 * domain suffixes. Addresses of both families are compared as 16 bytes, so one comparison serves
 * IPv4 and IPv6. Host names are compared as text and are not looked up.
 */
#include "services/upstream/BypassList.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace orlinth {
namespace {

// Changes ASCII letters only, independent of the locale, and drops trailing dots: "Example.COM."
// becomes "example.com", and "." becomes empty.
std::string lowered(std::string_view text) {
    std::string result(text);
    for (auto& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (!result.empty() && result.back() == '.') result.pop_back();
    return result;
}

// An address as 16 bytes (IPv4 as IPv4-mapped IPv6), for comparing any
// spelling of the same address.
std::optional<std::array<unsigned char, 16>> addressBytes(std::string_view text) {
    // The copy gives inet_pton the terminating NUL that a string_view does not promise.
    std::string host(text);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::array<unsigned char, 16> bytes{};
    in_addr v4{};
    if (host.find(':') == std::string::npos && ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return bytes;
    }
    return std::nullopt;
}

bool isIPv4Mapped(const std::array<unsigned char, 16>& bytes) {
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return false;
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

// "*" matches any run of characters.
bool globMatches(std::string_view pattern, std::string_view text) {
    // Remembers just the last "*" and where its run ended. On a mismatch that run grows by one
    // character and matching restarts after the star. With "*.b" and "a.b", "." fails against "a",
    // the star takes "a", and the rest matches. "*.b" does not match plain "b", as the dot must be
    // present.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The entry must contain a "/", which matches checks before calling. An unreadable network or
// prefix length matches nothing.
bool networkContains(std::string_view entry, const std::array<unsigned char, 16>& address) {
    auto slash = entry.find('/');
    auto network = addressBytes(entry.substr(0, slash));
    if (!network) return false;
    int prefix = 0;
    auto bits = entry.substr(slash + 1);
    auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (error != std::errc() || end != bits.data() + bits.size()) return false;
    if (isIPv4Mapped(*network)) {
        if (prefix < 0 || prefix > 32) return false;
        prefix += 96;
    }
    if (prefix < 0 || prefix > 128) return false;
    for (int bit = 0; bit < prefix; ++bit) {
        unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if (((*network)[bit / 8] & mask) != (address[bit / 8] & mask)) return false;
    }
    return true;
}

// Splits "host:port" / "[v6]:port"; an entry that is an IPv6 literal itself
// has no port.
std::pair<std::string_view, std::optional<std::uint16_t>> hostAndPort(std::string_view entry) {
    // The returned host is a view into `entry`, without the brackets, so the caller's string must
    // outlive it.
    if (!entry.empty() && entry.front() == '[') {
        auto close = entry.find(']');
        if (close != std::string_view::npos) {
            auto host = entry.substr(1, close - 1);
            auto rest = entry.substr(close + 1);
            if (rest.size() > 1 && rest.front() == ':') {
                unsigned port = 0;
                auto digits = rest.substr(1);
                auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
                if (error == std::errc() && end == digits.data() + digits.size() && port <= 65535)
                    return {host, static_cast<std::uint16_t>(port)};
            }
            return {host, std::nullopt};
        }
    }
    // Exactly one colon can introduce a port: "example.com:8080" splits, while "fd00::1" has
    // several and stays whole. A tail that is not a number up to 65535 also leaves the entry
    // whole.
    auto colon = entry.rfind(':');
    if (colon == std::string_view::npos || entry.find(':') != colon) return {entry, std::nullopt};
    unsigned port = 0;
    auto digits = entry.substr(colon + 1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || port > 65535)
        return {entry, std::nullopt};
    return {entry.substr(0, colon), static_cast<std::uint16_t>(port)};
}

}  // namespace

// Blank entries are dropped, while letter case and duplicates stay, so text() shows what the user
// wrote.
BypassList::BypassList(std::vector<std::string> entries) {
    for (auto& entry : entries) {
        auto start = entry.find_first_not_of(" \t\r\n");
        if (start == std::string::npos) continue;
        auto end = entry.find_last_not_of(" \t\r\n");
        entries_.push_back(entry.substr(start, end - start + 1));
    }
}

// Runs of separators yield no empty entries: "a, b;;c" gives a, b and c.
BypassList BypassList::parse(std::string_view text) {
    std::vector<std::string> entries;
    std::string current;
    for (char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (!current.empty()) entries.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next entry
            // is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) entries.push_back(std::move(current));
    return BypassList(std::move(entries));
}

BypassList BypassList::defaultList() {
    return BypassList({"localhost", "127.0.0.0/8", "::1"});
}

// The separator is one that parse understands, so the text reads back as the same entries unless
// one of them contains a separator itself.
std::string BypassList::text() const {
    std::string result;
    for (const auto& entry : entries_) {
        if (!result.empty()) result += ", ";
        result += entry;
    }
    return result;
}

// The first matching entry decides. Each kind of entry ends in a return or a continue, so one that
// was recognised does not fall through to the looser name rules below.
bool BypassList::matches(std::string_view targetHost, std::uint16_t port) const {
    std::string host = lowered(targetHost);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto address = addressBytes(host);
    for (const auto& raw : entries_) {
        std::string entry = lowered(raw);
        if (entry == "*") return true;
        if (entry == "<local>") {
            // "::1" has no dot either, so addresses must be ruled out first.
            if (!address && host.find('.') == std::string::npos) return true;
            continue;
        }
        // Must come before the port split, which would look for a port in the colons of a network.
        if (entry.find('/') != std::string::npos) {
            if (address && networkContains(entry, *address)) return true;
            continue;
        }
        auto [entryHost, entryPort] = hostAndPort(entry);
        if (entryPort && *entryPort != port) continue;
        // Comparing bytes lets "0:0:0:0:0:0:0:1" match "::1". The continue keeps an address from
        // being tried as a domain suffix.
        if (auto entryAddress = addressBytes(entryHost)) {
            if (address && *address == *entryAddress) return true;
            continue;
        }
        // An entry such as ":8080" has no host, and front() below needs at least one character.
        if (entryHost.empty()) continue;
        if (entryHost.find('*') != std::string_view::npos) {
            if (globMatches(entryHost, host)) return true;
            continue;
        }
        if (entryHost.front() == '.') entryHost.remove_prefix(1);
        if (host == entryHost) return true;
        // The character before the suffix must be a dot: "example.com" covers "a.example.com" but
        // not "myexample.com".
        if (host.size() > entryHost.size() && host.ends_with(entryHost) &&
            host[host.size() - entryHost.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace orlinth

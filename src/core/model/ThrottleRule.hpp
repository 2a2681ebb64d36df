#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/JSON.hpp"
#include "core/model/Result.hpp"
#include "core/model/Uuid.hpp"

namespace orlinth {

// A slow network for the requests whose URL contains `urlContains` (every
// request of the selected applications when it is empty): `latencyMs` added
// once before the answer's head, and the response (download) and request
// (upload) bodies paced to the given rates in KiB/s (0: unlimited). A rule
// with an empty match also paces tunnels as a whole.
struct ThrottleRule {
    Uuid id;
    std::string urlContains;
    std::int64_t latencyMs = 0;
    std::int64_t downloadKiBps = 0;
    std::int64_t uploadKiBps = 0;
    bool isEnabled = true;

    static constexpr std::int64_t maximumLatencyMs = 60'000;
    static constexpr std::int64_t maximumKiBps = 10'000'000;

    std::string trimmedURL() const;
    // Whether it matches every request (an empty match).
    bool matchesEverything() const { return trimmedURL().empty(); }
    // No latency and no rate: a rule that changes nothing.
    bool changesNothing() const { return latencyMs == 0 && downloadKiBps == 0 && uploadKiBps == 0; }
    // Nothing filled in: no match text and no figure.
    bool isEmptyDraft() const;
    bool matches(std::string_view url) const;
    // "throttle=<match>" in the diagnostic header; "*" for the empty match.
    std::string diagnosticText() const;

    JSON toJSON() const;
    static Result<ThrottleRule, std::string> fromJSON(const JSON& json);

    friend bool operator==(const ThrottleRule&, const ThrottleRule&) = default;
};

// The first enabled rule in list order that matches, or null.
const ThrottleRule* firstThrottle(const std::vector<ThrottleRule>& rules, std::string_view url);
// The first enabled rule with an empty match (tunnels), or null.
const ThrottleRule* firstThrottleForEverything(const std::vector<ThrottleRule>& rules);

}  // namespace orlinth

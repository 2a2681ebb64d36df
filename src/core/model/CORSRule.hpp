/*
 * Holds the CORS rules and their configuration as plain values that can be compared and stored as
 * JSON. A rule keeps its text as entered, and matching works on the trimmed form, so editing and
 * saving do not alter what was typed.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model/HTTPHeader.hpp"
#include "core/model/JSON.hpp"
#include "core/model/Result.hpp"
#include "core/model/Uuid.hpp"

namespace orlinth {

struct CORSRule {
    Uuid id;
    std::string urlContains;
    bool isEnabled = true;

    bool isEmptyDraft() const;
    std::string normalizedRule() const;
    bool matches(std::string_view url) const;

    JSON toJSON() const;
    static Result<CORSRule, std::string> fromJSON(const JSON& json);

    // Compares the id as well, so two rules with equal text but different ids are not equal.
    friend bool operator==(const CORSRule&, const CORSRule&) = default;
};

struct CORSConfiguration {
    std::vector<CORSRule> rules;

    static const CORSConfiguration& defaultConfiguration();  // no rules
    // The single-rule form of older settings.
    static CORSConfiguration fromLegacy(bool isEnabled, std::string_view urlText);

    // True when at least one enabled, non-blank rule matches.
    bool matches(std::string_view url) const;
    // The CORS fields to add for a request with these header fields.
    static std::vector<HTTPHeaderField> responseHeaders(const std::vector<HTTPHeaderField>& requestHeaders);

    JSON toJSON() const;
    static Result<CORSConfiguration, std::string> fromJSON(const JSON& json);

    friend bool operator==(const CORSConfiguration&, const CORSConfiguration&) = default;
};

}  // namespace orlinth

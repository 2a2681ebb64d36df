#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/JSON.hpp"
#include "core/model/Result.hpp"
#include "core/model/Uuid.hpp"

namespace orlinth {

enum class HeaderInjectionStage { request, response };

// "request" / "response".
std::string_view rawValue(HeaderInjectionStage stage);
// "Request" / "Response".
std::string_view title(HeaderInjectionStage stage);
std::optional<HeaderInjectionStage> headerInjectionStageFromRawValue(std::string_view raw);
inline constexpr HeaderInjectionStage allHeaderInjectionStages[] = {HeaderInjectionStage::request,
                                                                    HeaderInjectionStage::response};

struct HTTPHeaderField {
    std::string name;
    std::string value;
    friend bool operator==(const HTTPHeaderField&, const HTTPHeaderField&) = default;
};

struct HeaderMatchContext {
    std::string url;
    std::string method;
    std::optional<std::string> sourceAppName;
};

struct HeaderMatchRules {
    std::string urlContains;
    std::string methods;
    std::string sourceApps;

    bool matches(const HeaderMatchContext& context) const;
    bool hasRules() const;
    int ruleCount() const;
    std::optional<std::string> summary() const;

    friend bool operator==(const HeaderMatchRules&, const HeaderMatchRules&) = default;
};

// A failed parse of header text: the description is the user-facing text.
struct HeaderParserError {
    enum class Kind { malformedLine, invalidName };
    Kind kind;
    int lineNumber;
    std::string name;  // invalidName only

    std::string description() const;
    friend bool operator==(const HeaderParserError&, const HeaderParserError&) = default;
};

struct HTTPHeader {
    Uuid id;
    std::string name;
    std::string value;
    std::string headersText;
    HeaderInjectionStage stage = HeaderInjectionStage::request;
    bool isEnabled = true;
    HeaderMatchRules rules;

    // Without `headersText`, it is `defaultHeadersText(name, value)`.
    static HTTPHeader make(Uuid id, std::string name, std::string value,
                           std::optional<std::string> headersText, HeaderInjectionStage stage, bool isEnabled,
                           HeaderMatchRules rules);

    static std::string defaultHeadersText(std::string_view name, std::string_view value);

    std::string trimmedName() const;
    std::string trimmedValue() const;
    std::string serialized() const;
    std::string normalizedHeadersText() const { return serialized(); }
    bool isEmptyDraft() const;
    Result<std::vector<HTTPHeaderField>, HeaderParserError> parsedHeaderFields() const;
    bool applies(const HeaderMatchContext& context) const;

    JSON toJSON() const;
    // Strict decoding; the error is a short description of what was wrong.
    static Result<HTTPHeader, std::string> fromJSON(const JSON& json);

    friend bool operator==(const HTTPHeader&, const HTTPHeader&) = default;
};

namespace HeaderParser {
Result<std::vector<HTTPHeader>, HeaderParserError> parse(std::string_view text);
// The same grammar, yielding only the fields (no rule records, no identifiers).
Result<std::vector<HTTPHeaderField>, HeaderParserError> parseFields(std::string_view text);
bool isValidHeaderName(std::string_view name);
}  // namespace HeaderParser

}  // namespace orlinth

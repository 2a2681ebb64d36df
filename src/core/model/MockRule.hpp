#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/JSON.hpp"
#include "core/model/Result.hpp"
#include "core/model/Uuid.hpp"

namespace orlinth {

struct MockRule {
    Uuid id;
    std::string urlContains;
    std::string methods;
    std::string statusCodeText;
    std::string responseBody;
    bool isEnabled = true;

    std::string trimmedURL() const;
    std::vector<std::string> methodTokens() const;
    std::int64_t statusCode() const;
    bool isEmptyDraft() const;
    bool matches(std::string_view url, std::string_view method) const;

    JSON toJSON() const;
    static Result<MockRule, std::string> fromJSON(const JSON& json);

    friend bool operator==(const MockRule&, const MockRule&) = default;
};

// The first rule in list order that matches, or null.
const MockRule* firstMockResponse(const std::vector<MockRule>& rules, std::string_view url, std::string_view method);

}  // namespace orlinth

#include "core/model/HTTPHeader.hpp"

#include <algorithm>

#include "core/model/JSONDecoder.hpp"
#include "core/model/Text.hpp"

namespace orlinth {

std::string_view rawValue(HeaderInjectionStage stage) {
    return stage == HeaderInjectionStage::response ? "response" : "request";
}

std::string_view title(HeaderInjectionStage stage) {
    return stage == HeaderInjectionStage::response ? "Response" : "Request";
}

std::optional<HeaderInjectionStage> headerInjectionStageFromRawValue(std::string_view raw) {
    if (raw == "request") return HeaderInjectionStage::request;
    if (raw == "response") return HeaderInjectionStage::response;
    return std::nullopt;
}

// MARK: HeaderMatchRules

bool HeaderMatchRules::matches(const HeaderMatchContext& context) const {
    std::string url = text::trimmed(urlContains);
    if (!url.empty() && !text::containsIgnoringCase(context.url, url)) return false;
    std::vector<std::string> allowed = text::methodTokens(methods);
    if (!allowed.empty()) {
        std::string method = text::uppercased(context.method);
        if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) return false;
    }
    return true;
}

bool HeaderMatchRules::hasRules() const {
    return ruleCount() > 0;
}

int HeaderMatchRules::ruleCount() const {
    return (text::isBlank(urlContains) ? 0 : 1) + (text::isBlank(methods) ? 0 : 1);
}

std::optional<std::string> HeaderMatchRules::summary() const {
    int count = ruleCount();
    if (count == 0) return std::nullopt;
    std::vector<std::string> labels;
    if (!text::isBlank(urlContains)) labels.emplace_back("URL");
    if (!text::isBlank(methods)) labels.emplace_back("方法");
    std::string out = "已设置 " + std::to_string(count) + " 个自定义规则：";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += "、";
        out += labels[i];
    }
    return out;
}

// MARK: HeaderParserError

std::string HeaderParserError::description() const {
    switch (kind) {
        case Kind::malformedLine:
            return "第 " + std::to_string(lineNumber) + " 行请求头需要使用 `Name: Value` 格式。";
        case Kind::invalidName:
            return "第 " + std::to_string(lineNumber) + " 行请求头名称 `" + name +
                   "` 不符合 HTTP token 规则。";
    }
    return {};
}

// MARK: HTTPHeader

HTTPHeader HTTPHeader::make(Uuid id, std::string name, std::string value,
                            std::optional<std::string> headersText, HeaderInjectionStage stage,
                            bool isEnabled, HeaderMatchRules rules) {
    HTTPHeader header;
    header.id = id;
    header.headersText = headersText ? std::move(*headersText) : defaultHeadersText(name, value);
    header.name = std::move(name);
    header.value = std::move(value);
    header.stage = stage;
    header.isEnabled = isEnabled;
    header.rules = std::move(rules);
    return header;
}

std::string HTTPHeader::defaultHeadersText(std::string_view name, std::string_view value) {
    std::string trimmedName = text::trimmed(name);
    std::string flatValue(value);
    std::replace_if(
        flatValue.begin(), flatValue.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
    std::string trimmedValue = text::trimmed(flatValue);
    if (trimmedName.empty() && trimmedValue.empty()) return {};
    return trimmedName + ": " + trimmedValue;
}

std::string HTTPHeader::trimmedName() const {
    return text::trimmed(name);
}
std::string HTTPHeader::trimmedValue() const {
    return text::trimmed(value);
}
std::string HTTPHeader::serialized() const {
    return text::trimmed(headersText);
}
bool HTTPHeader::isEmptyDraft() const {
    return serialized().empty();
}

Result<std::vector<HTTPHeaderField>, HeaderParserError> HTTPHeader::parsedHeaderFields() const {
    auto fields = HeaderParser::parseFields(serialized());
    if (!fields) return fields.error();
    for (auto& field : *fields) {
        field.name = text::trimmed(field.name);
        field.value = text::trimmed(field.value);
    }
    return fields;
}

bool HTTPHeader::applies(const HeaderMatchContext& context) const {
    if (!isEnabled) return false;
    auto fields = parsedHeaderFields();
    if (!fields || fields->empty()) return false;
    return rules.matches(context);
}

JSON HTTPHeader::toJSON() const {
    JSON json = JSON::object();
    json["id"] = id.string();
    json["name"] = name;
    json["value"] = value;
    json["headersText"] = headersText;
    json["stage"] = std::string(rawValue(stage));
    json["isEnabled"] = isEnabled;
    JSON conditions = JSON::object();
    conditions["urlContains"] = rules.urlContains;
    conditions["methods"] = rules.methods;
    conditions["sourceApps"] = rules.sourceApps;
    json["rules"] = std::move(conditions);
    return json;
}

Result<HTTPHeader, std::string> HTTPHeader::fromJSON(const JSON& json) {
    try {
        detail::StrictObjectReader reader(json, "HTTPHeader");
        HTTPHeader header;
        if (!reader.uuid("id", header.id) || !reader.string("name", header.name) ||
            !reader.string("value", header.value)) {
            return reader.error;
        }
        // `headersText` and `stage` may be missing (or null); present, they must be right.
        if (reader.optionalMember("headersText")) {
            if (!reader.string("headersText", header.headersText)) return reader.error;
        } else {
            header.headersText = defaultHeadersText(header.name, header.value);
        }
        if (const JSON* stage = reader.optionalMember("stage")) {
            std::optional<HeaderInjectionStage> parsed;
            if (stage->is_string())
                parsed = headerInjectionStageFromRawValue(stage->get_ref<const std::string&>());
            if (!parsed) {
                reader.fail("\"stage\" must be \"request\" or \"response\"");
                return reader.error;
            }
            header.stage = *parsed;
        }
        if (!reader.boolean("isEnabled", header.isEnabled)) return reader.error;
        const JSON* rules = reader.member("rules");
        if (!rules) return reader.error;
        detail::StrictObjectReader rulesReader(*rules, "HTTPHeader.rules");
        if (!rulesReader.string("urlContains", header.rules.urlContains) ||
            !rulesReader.string("methods", header.rules.methods) ||
            !rulesReader.string("sourceApps", header.rules.sourceApps)) {
            return rulesReader.error;
        }
        return header;
    } catch (const std::exception& error) {
        return std::string("HTTPHeader: ") + error.what();
    }
}

// MARK: HeaderParser

namespace HeaderParser {

// The header text grammar, yielding the fields without making rule records
// (no identifiers are drawn: this runs for every request).
Result<std::vector<HTTPHeaderField>, HeaderParserError> parseFields(std::string_view text) {
    std::vector<HTTPHeaderField> fields;
    std::vector<std::string> lines = text::splitLinesKeepingEmpty(text);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const int lineNumber = static_cast<int>(index + 1);
        std::string line = text::trimmed(lines[index]);
        if (line.empty() || line.front() == '#') continue;
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            return HeaderParserError{HeaderParserError::Kind::malformedLine, lineNumber, {}};
        }
        std::string name = text::trimmedWhitespace(std::string_view(line).substr(0, colon));
        std::string value = text::trimmedWhitespace(std::string_view(line).substr(colon + 1));
        if (!isValidHeaderName(name)) {
            return HeaderParserError{HeaderParserError::Kind::invalidName, lineNumber, name};
        }
        fields.push_back({std::move(name), std::move(value)});
    }
    return fields;
}

Result<std::vector<HTTPHeader>, HeaderParserError> parse(std::string_view text) {
    auto fields = parseFields(text);
    if (!fields) return fields.error();
    std::vector<HTTPHeader> rules;
    rules.reserve(fields->size());
    for (auto& field : *fields) {
        rules.push_back(HTTPHeader::make(Uuid::random(), std::move(field.name), std::move(field.value),
                                         std::nullopt, HeaderInjectionStage::request, true, {}));
    }
    return rules;
}

bool isValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               symbols.find(c) != std::string_view::npos;
    });
}

}  // namespace HeaderParser

}  // namespace orlinth

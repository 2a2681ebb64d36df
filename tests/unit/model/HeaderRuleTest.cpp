#include "core/model/HTTPHeader.hpp"

#include <gtest/gtest.h>

using namespace orlinth;

namespace {

const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

JSON headerJSON() {
    return JSON::parse(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"X-A","value":"1",
        "headersText":"X-A: 1\nX-B: 2","stage":"response","isEnabled":false,
        "rules":{"urlContains":"/api","methods":"GET","sourceApps":"chromium"}})");
}

}  // namespace

TEST(HeaderParser, ParsesLinesInOrderAndSkipsComments) {
    auto parsed =
        HeaderParser::parse("X-Trace-Id: abc123\r\n X-Debug-Mode :  local \n# X-Off: 1\n\nX-A:b:c\nX-Empty:");
    ASSERT_TRUE(parsed) << parsed.error().description();
    ASSERT_EQ(parsed->size(), 4u);
    const auto& rules = *parsed;
    EXPECT_EQ(rules[0].name, "X-Trace-Id");
    EXPECT_EQ(rules[0].value, "abc123");
    EXPECT_EQ(rules[1].name, "X-Debug-Mode");
    EXPECT_EQ(rules[1].value, "local");
    EXPECT_EQ(rules[2].name, "X-A");
    EXPECT_EQ(rules[2].value, "b:c");
    EXPECT_EQ(rules[3].value, "");
    EXPECT_EQ(rules[3].headersText, "X-Empty: ");
    EXPECT_EQ(rules[3].stage, HeaderInjectionStage::request);
    EXPECT_TRUE(rules[3].isEnabled);
    EXPECT_NE(rules[0].id, rules[1].id);
}

TEST(HeaderParser, ReportsTheFailingLineWithItsText) {
    struct Case {
        std::string text;
        std::string description;
    };
    const Case cases[] = {
        {"X-A: 1\nNoColonHere", "第 2 行请求头需要使用 `Name: Value` 格式。"},
        {"Bad Name: 1", "第 1 行请求头名称 `Bad Name` 不符合 HTTP token 规则。"},
        // CR LF counts as two line breaks.
        {"X-A: 1\r\nX-B: 2\r\nbad", "第 5 行请求头需要使用 `Name: Value` 格式。"},
        {": value", "第 1 行请求头名称 `` 不符合 HTTP token 规则。"},
        {"X-名: 1", "第 1 行请求头名称 `X-名` 不符合 HTTP token 规则。"},
    };
    for (const auto& c : cases) {
        auto parsed = HeaderParser::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().description(), c.description);
    }
    auto bad = HeaderParser::parse("Bad Name: 1");
    EXPECT_EQ(bad.error(), (HeaderParserError{HeaderParserError::Kind::invalidName, 1, "Bad Name"}));
}

TEST(HeaderParser, HeaderNamesAreHTTPTokens) {
    for (const char* good : {"X_Custom~1", "!#$%&'*+-.^_`|~", "a", "Content-Type"}) {
        EXPECT_TRUE(HeaderParser::isValidHeaderName(good)) << good;
    }
    for (const char* bad : {"", "X-名", "Xé", "a@b", "a/b", "a b", "a:b", "a\x01", "a\"b", "(a)"}) {
        EXPECT_FALSE(HeaderParser::isValidHeaderName(bad)) << bad;
    }
}

TEST(HTTPHeader, DefaultHeadersText) {
    EXPECT_EQ(HTTPHeader::defaultHeadersText("  X-Orlinth ", "mac\nOS"), "X-Orlinth: mac OS");
    EXPECT_EQ(HTTPHeader::defaultHeadersText("", ""), "");
    EXPECT_EQ(HTTPHeader::defaultHeadersText("X-A", " \r\t"), "X-A: ");
    EXPECT_EQ(HTTPHeader::defaultHeadersText("", "v"), ": v");
}

TEST(HTTPHeader, AppliesOnlyWhenEnabledParsableAndMatching) {
    HeaderMatchRules conditions{"/api", "get, post", "ignored"};
    HTTPHeader rule = HTTPHeader::make(Uuid::random(), "X-A", "1", std::nullopt,
                                       HeaderInjectionStage::request, true, conditions);
    EXPECT_EQ(rule.headersText, "X-A: 1");
    HeaderMatchContext post{"http://h/API/x", "POST", std::nullopt};
    HeaderMatchContext put{"http://h/API/x", "PUT", std::nullopt};
    HeaderMatchContext other{"http://h/app", "GET", std::nullopt};
    EXPECT_TRUE(rule.applies(post));
    EXPECT_TRUE(rule.applies({"http://h/api", "get", "Firefox"}));
    EXPECT_FALSE(rule.applies(put));
    EXPECT_FALSE(rule.applies(other));

    HTTPHeader disabled = rule;
    disabled.isEnabled = false;
    EXPECT_FALSE(disabled.applies(post));
    HTTPHeader blank = rule;
    blank.headersText = " \n ";
    EXPECT_TRUE(blank.isEmptyDraft());
    EXPECT_FALSE(blank.applies(post));
    HTTPHeader invalid = rule;
    invalid.headersText = "no colon";
    EXPECT_FALSE(invalid.applies(post));

    HTTPHeader everywhere = rule;
    everywhere.rules = {};
    EXPECT_TRUE(everywhere.applies(put));
    EXPECT_TRUE(everywhere.applies(other));
}

TEST(HTTPHeader, ParsedFieldsAreTrimmed) {
    HTTPHeader rule;
    rule.headersText = "\n X-A :\u3000 1 \nX-B: two words\n";
    auto fields = rule.parsedHeaderFields();
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, (std::vector<HTTPHeaderField>{{"X-A", "1"}, {"X-B", "two words"}}));
}

TEST(HeaderMatchRules, CountsAndSummarizesConditions) {
    EXPECT_EQ(HeaderMatchRules{}.summary(), std::nullopt);
    EXPECT_FALSE((HeaderMatchRules{" ", "\n", "Safari"}.hasRules()));
    EXPECT_EQ((HeaderMatchRules{"/a", "", ""}.summary()), "已设置 1 个自定义规则：URL");
    EXPECT_EQ((HeaderMatchRules{"", "GET", ""}.summary()), "已设置 1 个自定义规则：方法");
    EXPECT_EQ((HeaderMatchRules{"/a", "GET", ""}.summary()), "已设置 2 个自定义规则：URL、方法");
    EXPECT_EQ((HeaderMatchRules{"/a", "GET", ""}.ruleCount()), 2);
}

TEST(HTTPHeader, JSONRoundTripWritesFieldsInOrder) {
    auto decoded = HTTPHeader::fromJSON(headerJSON());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->id, *Uuid::parse(kId));
    EXPECT_EQ(decoded->stage, HeaderInjectionStage::response);
    EXPECT_FALSE(decoded->isEnabled);
    EXPECT_EQ(decoded->rules.sourceApps, "chromium");
    JSON encoded = decoded->toJSON();
    EXPECT_EQ(
        encoded.dump(),
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"X-A","value":"1","headersText":"X-A: 1\nX-B: 2",)"
        R"("stage":"response","isEnabled":false,"rules":{"urlContains":"/api","methods":"GET","sourceApps":"chromium"}})");
    EXPECT_EQ(HTTPHeader::fromJSON(encoded).value(), *decoded);
}

TEST(HTTPHeader, DecodingDefaultsAndFailures) {
    JSON noText = headerJSON();
    noText.erase("headersText");
    noText.erase("stage");
    auto decoded = HTTPHeader::fromJSON(noText);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->headersText, "X-A: 1");
    EXPECT_EQ(decoded->stage, HeaderInjectionStage::request);

    auto without = [](const char* key) {
        JSON json = headerJSON();
        json.erase(key);
        return json;
    };
    auto with = [](const char* key, JSON value) {
        JSON json = headerJSON();
        json[key] = std::move(value);
        return json;
    };
    JSON noRuleMethods = headerJSON();
    noRuleMethods["rules"].erase("methods");
    const JSON failing[] = {
        without("id"),         without("name"),       without("value"),
        without("isEnabled"),  without("rules"),      with("id", "not-a-uuid"),
        with("id", 5),         with("name", nullptr), with("headersText", 1),
        with("stage", "both"), with("stage", 1),      with("isEnabled", "true"),
        with("rules", "x"),    noRuleMethods,         JSON::array(),
        JSON("text"),
    };
    for (const auto& json : failing) {
        auto result = HTTPHeader::fromJSON(json);
        EXPECT_FALSE(result) << json.dump();
        if (!result) {
            EXPECT_FALSE(result.error().empty());
        }
    }
}

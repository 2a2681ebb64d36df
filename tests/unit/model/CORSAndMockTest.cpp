#include "core/model/CORSRule.hpp"
#include "core/model/MockRule.hpp"

#include <gtest/gtest.h>

using namespace orlinth;

TEST(CORSRule, MatchesEnabledNonBlankRulesIgnoringCase) {
    CORSRule rule{Uuid::random(), " /api ", true};
    EXPECT_TRUE(rule.matches("http://h/API/users"));
    EXPECT_FALSE(rule.matches("http://h/app"));
    EXPECT_EQ(rule.normalizedRule(), "/api");
    CORSRule disabled = rule;
    disabled.isEnabled = false;
    EXPECT_FALSE(disabled.matches("http://h/api"));
    CORSRule blank{Uuid::random(), "  \n", true};
    EXPECT_TRUE(blank.isEmptyDraft());
    EXPECT_FALSE(blank.matches("http://h/api"));

    EXPECT_FALSE(CORSConfiguration::defaultConfiguration().matches("http://h/api"));
    EXPECT_TRUE((CORSConfiguration{{disabled, rule}}.matches("http://h/api")));
}

TEST(CORSConfiguration, LegacySingleRuleForm) {
    EXPECT_TRUE(CORSConfiguration::fromLegacy(true, " \n").rules.empty());
    auto off = CORSConfiguration::fromLegacy(false, " api.example.com ");
    ASSERT_EQ(off.rules.size(), 1u);
    EXPECT_EQ(off.rules[0].urlContains, "api.example.com");
    EXPECT_FALSE(off.rules[0].isEnabled);
}

TEST(CORSConfiguration, ResponseHeaders) {
    using Fields = std::vector<HTTPHeaderField>;
    Fields preflight = CORSConfiguration::responseHeaders({{"origin", "http://localhost:5173"},
                                                           {"ACCESS-CONTROL-REQUEST-METHOD", "PUT"},
                                                           {"Origin", "http://other"}});
    EXPECT_EQ(
        preflight,
        (Fields{
            {"Access-Control-Allow-Origin", "http://localhost:5173"},
            {"Access-Control-Allow-Credentials", "true"},
            {"Access-Control-Allow-Methods", "PUT"},
            {"Access-Control-Allow-Headers", "Origin, Content-Type, Accept, Authorization, X-Requested-With"},
            {"Access-Control-Max-Age", "86400"},
            {"Vary", "Origin"},
        }));
    Fields plain =
        CORSConfiguration::responseHeaders({{"Access-Control-Request-Headers", "X-A"}, {"Origin", ""}});
    EXPECT_EQ(plain[0].value, "");  // present but empty is still used
    EXPECT_EQ(plain[2].value, "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(plain[3].value, "X-A");
    EXPECT_EQ(CORSConfiguration::responseHeaders({})[0].value, "*");
    EXPECT_EQ(CORSConfiguration::responseHeaders({})[1].value, "true");
}

TEST(CORSRule, StrictJSON) {
    CORSConfiguration configuration{{{*Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"), "/api", false}}};
    JSON json = configuration.toJSON();
    EXPECT_EQ(
        json.dump(),
        R"({"rules":[{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","urlContains":"/api","isEnabled":false}]})");
    EXPECT_EQ(CORSConfiguration::fromJSON(json).value(), configuration);
    for (const char* bad :
         {R"({"urlContains":"/a","isEnabled":true})", R"({"id":"x","urlContains":"/a","isEnabled":true})",
          R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","urlContains":null,"isEnabled":true})",
          R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","urlContains":"/a","isEnabled":1})", R"([])"}) {
        EXPECT_FALSE(CORSRule::fromJSON(JSON::parse(bad))) << bad;
    }
    EXPECT_FALSE(CORSConfiguration::fromJSON(JSON::parse(R"({"rules":[1]})")));
    EXPECT_FALSE(CORSConfiguration::fromJSON(JSON::parse(R"({})")));
}

TEST(MockRule, StatusCodeReading) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"404", 404},
        {"  201\n", 201},
        {"+204", 204},
        {"", 200},
        {"abc", 200},
        {"20 0", 200},
        {"2e2", 200},
        {"99", 99},
        {"-5", -5},
        {"+", 200},
        {"٣٠٠", 200},  // Arabic-Indic digits
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", 200},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& [textValue, expected] : cases) {
        MockRule rule;
        rule.statusCodeText = textValue;
        EXPECT_EQ(rule.statusCode(), expected) << textValue;
    }
}

TEST(MockRule, MatchingAndFirstMatchWins) {
    MockRule rule{Uuid::random(), "/api/user", "get post", "200", "{}", true};
    EXPECT_TRUE(rule.matches("http://h/API/User/1", " post "));
    EXPECT_FALSE(rule.matches("http://h/API/User/1", "PUT"));
    MockRule blank{Uuid::random(), " ", "", "200", "{}", true};
    EXPECT_FALSE(blank.matches("http://h/api", "GET"));
    MockRule disabled = rule;
    disabled.isEnabled = false;
    EXPECT_FALSE(disabled.matches("http://h/api/user", "GET"));

    MockRule shortRule{Uuid::random(), "/api", "", "201", "first", true};
    MockRule longRule{Uuid::random(), "/api/user/1", "", "202", "second", true};
    std::vector<MockRule> rules{disabled, shortRule, longRule};
    EXPECT_EQ(firstMockResponse(rules, "http://h/api/user/1", "GET"), &rules[1]);
    EXPECT_EQ(firstMockResponse(rules, "http://h/other", "GET"), nullptr);

    MockRule statusOnly{Uuid::random(), "", " ", "404", " \n", true};
    EXPECT_TRUE(statusOnly.isEmptyDraft());
    statusOnly.methods = "GET";
    EXPECT_FALSE(statusOnly.isEmptyDraft());
}

TEST(MockRule, StrictJSON) {
    MockRule rule{
        *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"), "/api", "GET", "404", "{\"a\":\"ä\"}", true};
    JSON json = rule.toJSON();
    EXPECT_EQ(json.dump(),
              R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","urlContains":"/api","methods":"GET",)"
              R"("statusCodeText":"404","responseBody":"{\"a\":\"ä\"}","isEnabled":true})");
    EXPECT_EQ(MockRule::fromJSON(json).value(), rule);
    for (const char* key : {"id", "urlContains", "methods", "statusCodeText", "responseBody", "isEnabled"}) {
        JSON missing = json;
        missing.erase(key);
        EXPECT_FALSE(MockRule::fromJSON(missing)) << key;
        JSON wrong = json;
        wrong[key] = JSON::array();
        EXPECT_FALSE(MockRule::fromJSON(wrong)) << key;
    }
    JSON lower = json;
    lower["id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(MockRule::fromJSON(lower).value(), rule);
}

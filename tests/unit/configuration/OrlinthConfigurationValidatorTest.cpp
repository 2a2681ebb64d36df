#include "core/configuration/OrlinthConfigurationValidator.hpp"

#include <gtest/gtest.h>

#include "ConfigurationTestRules.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace V = orlinth::OrlinthConfigurationValidator;

TEST(OrlinthConfigurationValidator, UnsupportedSchemaVersionFailsBeforeAnythingElse) {
    for (std::int64_t version : {0, 2, -1}) {
        OrlinthConfigurationSnapshot snapshot;
        snapshot.schemaVersion = version;
        snapshot.mockRules = {mockRule("/x", "700")};  // would fail too, but is not examined
        auto result = V::normalizedSnapshot(snapshot);
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error().validationError());
        EXPECT_EQ(result.error().validationError()->kind,
                  OrlinthConfigurationValidationError::Kind::invalidSnapshot);
        EXPECT_EQ(result.error().description(),
                  "不支持的配置 schemaVersion：" + std::to_string(version) + "。");
    }
}

TEST(OrlinthConfigurationValidator, ForwardGroupsTrimDropEmptyDraftsAndRebuildRulesText) {
    auto blankEntry = forwardEntry("  ", "\n", " ", "\t");
    auto onlyBlank = forwardGroup("  Named  ", {blankEntry}, true, "  \n ");
    auto filled = forwardGroup(
        " API ", {blankEntry, forwardEntry(" /api ", " http://127.0.0.1:3000 ", "get, post", "")});
    auto textOnly = forwardGroup("legacy", {}, false, "  /old http://127.0.0.1:1  \n");

    auto result = V::normalizedForwardRuleGroups({onlyBlank, filled, textOnly});
    ASSERT_TRUE(result) << result.error().description();
    ASSERT_EQ(result->size(), 2u);

    const auto& kept = (*result)[0];
    EXPECT_EQ(kept.id, filled.id);
    EXPECT_EQ(kept.name, "API");
    ASSERT_EQ(kept.rules.size(), 2u) << "the blank entry stays";
    EXPECT_EQ(kept.rules[0].id, blankEntry.id);
    EXPECT_EQ(kept.rules[0].matchText, "");
    EXPECT_EQ(kept.rules[1].matchText, "/api");
    EXPECT_EQ(kept.rules[1].targetURL, "http://127.0.0.1:3000");
    EXPECT_EQ(kept.rules[1].methods, "get, post");
    EXPECT_EQ(kept.rulesText, kept.rules[1].whistleLine());

    EXPECT_EQ((*result)[1].id, textOnly.id);
    EXPECT_EQ((*result)[1].rulesText, "/old http://127.0.0.1:1");
}

TEST(OrlinthConfigurationValidator, OnlyEnabledForwardGroupsAreCompiled) {
    auto broken = forwardGroup("broken", {forwardEntry("/api", "ftp://example.test")}, false);
    auto disabled = V::normalizedForwardRuleGroups({broken});
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->size(), 1u);

    broken.isEnabled = true;
    auto enabled = V::normalizedForwardRuleGroups({broken});
    ASSERT_FALSE(enabled);
    ASSERT_TRUE(enabled.error().validationError());
    EXPECT_EQ(enabled.error().validationError()->kind,
              OrlinthConfigurationValidationError::Kind::invalidForwardRule);
    EXPECT_EQ(enabled.error().description(), "请求转发规则第 1 行目标地址无效，仅支持 http/https URL。");
}

TEST(OrlinthConfigurationValidator, HeaderRulesTakeTheirFirstFieldAndLoseTheirSourceAppCondition) {
    auto rule = headerRule("  X-A: 1\nX-B: 2  ", true, HeaderMatchRules{" /api ", " GET ", "Safari"});
    auto blank = headerRule(" \n ");
    auto result = V::normalizedHeaders({blank, rule});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    const auto& normalized = result->front();
    EXPECT_EQ(normalized.id, rule.id);
    EXPECT_EQ(normalized.headersText, "X-A: 1\nX-B: 2");
    EXPECT_EQ(normalized.name, "X-A");
    EXPECT_EQ(normalized.value, "1");
    EXPECT_EQ(normalized.rules, (HeaderMatchRules{"/api", "GET", ""}));
}

TEST(OrlinthConfigurationValidator, UnparseableHeaderTextFailsOnlyWhenEnabled) {
    auto rule = headerRule("Bad Name: 1", false);
    rule.name = "stale";
    rule.value = "stale";
    auto disabled = V::normalizedHeaders({rule});
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->front().name, "");
    EXPECT_EQ(disabled->front().value, "");

    rule.isEnabled = true;
    auto enabled = V::normalizedHeaders({rule});
    ASSERT_FALSE(enabled);
    EXPECT_FALSE(enabled.error().validationError()) << "the header parser's own error";
    ASSERT_TRUE(enabled.error().as<HeaderParserError>());
    EXPECT_EQ(enabled.error().description(), "第 1 行请求头名称 `Bad Name` 不符合 HTTP token 规则。");
}

TEST(OrlinthConfigurationValidator, CORSRulesAreTrimmedAndBlankOnesDropped) {
    auto spaces = corsRule("   ", true);
    auto kept = corsRule(" /api ", false);
    auto result = V::normalizedCORSRules({spaces, kept});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0], (CORSRule{kept.id, "/api", false}));
}

TEST(OrlinthConfigurationValidator, MockRulesTable) {
    struct Case {
        const char* label;
        MockRule rule;
        bool kept;
        bool fails;
    };
    const Case cases[] = {
        {"enabled, status 99", mockRule("/x", "99"), false, true},
        {"enabled, status 600", mockRule("/x", " 600 "), false, true},
        {"disabled, status 99", mockRule("/x", "99", "{}", false), true, false},
        {"enabled, body without URL", mockRule("  ", "200", "{\"a\":1}"), false, false},
        {"disabled, body without URL", mockRule("", "200", "{\"a\":1}", false), true, false},
        {"empty draft", mockRule(" ", "999", " \n ", false), false, false},
        {"unreadable status reads 200", mockRule("/x", "abc"), true, false},
        {"status 100", mockRule("/x", "100"), true, false},
        {"status 599", mockRule("/x", "599"), true, false},
    };
    for (const auto& c : cases) {
        auto result = V::normalizedMockRules({c.rule});
        if (c.fails) {
            ASSERT_FALSE(result) << c.label;
            ASSERT_TRUE(result.error().validationError()) << c.label;
            EXPECT_EQ(result.error().validationError()->kind,
                      OrlinthConfigurationValidationError::Kind::invalidMock);
            EXPECT_EQ(result.error().description(), "MOCK 响应状态码需要是 100-599。") << c.label;
        } else {
            ASSERT_TRUE(result) << c.label;
            EXPECT_EQ(result->size(), c.kept ? 1u : 0u) << c.label;
        }
    }
}

TEST(OrlinthConfigurationValidator, MockRuleFieldsAreTrimmedButTheBodyIsKept) {
    auto rule = mockRule(" /api ", " 201 ", "  {\"ok\":true}\n", true, " get ");
    auto result = V::normalizedMockRules({rule});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->front(), (MockRule{rule.id, "/api", "get", "201", "  {\"ok\":true}\n", true}));
}

TEST(OrlinthConfigurationValidator, SourceAppsBecomeOneTokenPerLine) {
    EXPECT_EQ(V::normalizedSourceApps(" chromium，firefox-esr,\n\n\tcurl "), "chromium\nfirefox-esr\ncurl");
    EXPECT_EQ(V::normalizedSourceApps(" , \n"), "");
}

TEST(OrlinthConfigurationValidator, FirstErrorInCollectionOrderWins) {
    OrlinthConfigurationSnapshot snapshot;
    snapshot.mockRules = {mockRule("/x", "700")};
    snapshot.headerRules = {headerRule("no colon")};
    auto headerFirst = V::normalizedSnapshot(snapshot);
    ASSERT_FALSE(headerFirst);
    EXPECT_TRUE(headerFirst.error().as<HeaderParserError>());

    snapshot.forwardRuleGroups = {forwardGroup("g", {forwardEntry("/a", "nope://")})};
    auto forwardFirst = V::normalizedSnapshot(snapshot);
    ASSERT_FALSE(forwardFirst);
    ASSERT_TRUE(forwardFirst.error().validationError());
    EXPECT_EQ(forwardFirst.error().validationError()->kind,
              OrlinthConfigurationValidationError::Kind::invalidForwardRule);
}

TEST(OrlinthConfigurationValidator, NormalizingTwiceChangesNothingMore) {
    OrlinthConfigurationSnapshot snapshot;
    snapshot.appIdentifier = "com.example.ignored";
    snapshot.forwardRuleGroups = {
        forwardGroup(" g ", {forwardEntry(" /a ", " https://127.0.0.1:8443/x ", "GET", "/a/skip, /a/also")}),
        forwardGroup("", {forwardEntry("", "")})};
    snapshot.headerRules = {headerRule(" X-A: 1 \n X-B: 2 "), headerRule("bad", false)};
    snapshot.corsRules = {corsRule(" /c "), corsRule(" ")};
    snapshot.mockRules = {mockRule(" /m ", " 404 ", " body "), mockRule("", "", "")};
    snapshot.sourceApps = "a, b\n c";

    auto once = V::normalizedSnapshot(snapshot);
    ASSERT_TRUE(once) << once.error().description();
    EXPECT_EQ(once->appIdentifier, "com.tamblewick.orlinth");
    EXPECT_EQ(once->forwardRuleGroups.size(), 1u);
    EXPECT_EQ(once->mockRules.size(), 1u);
    auto twice = V::normalizedSnapshot(*once);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *once);
}

TEST(OrlinthConfigurationValidator, NormalizedConfigurationFixesTheSwitchesAndKeepsTheListenPort) {
    ProxyConfiguration configuration;
    configuration.listenPort = 18080;
    configuration.targetPort = 1;
    configuration.rewriteToLocalhost = true;
    configuration.configureSystemProxy = false;
    configuration.interceptHTTPS = false;
    configuration.additionalHeaders = {headerRule("X-A: 1")};
    configuration.cors.rules = {corsRule(" /c ")};
    configuration.sourceApps = "a,b";

    auto result = V::normalizedConfiguration(configuration);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->listenPort, 18080);
    EXPECT_EQ(result->targetPort, 3000);
    EXPECT_FALSE(result->rewriteToLocalhost);
    EXPECT_TRUE(result->configureSystemProxy);
    EXPECT_TRUE(result->interceptHTTPS);
    EXPECT_EQ(result->additionalHeaders.front().name, "X-A");
    EXPECT_EQ(result->cors.rules.front().urlContains, "/c");
    EXPECT_EQ(result->sourceApps, "a\nb");
}

TEST(OrlinthConfigurationValidator, InterceptPortsAndTheUpstreamCAFile) {
    OrlinthConfigurationSnapshot snapshot;
    snapshot.interceptPorts = " 443，8443 3000 - 3999 ";
    snapshot.upstreamCAFile = "  /etc/corp.pem\n";
    auto normalized = OrlinthConfigurationValidator::normalizedSnapshot(snapshot);
    ASSERT_TRUE(normalized) << normalized.error().description();
    EXPECT_EQ(normalized->interceptPorts, "443, 8443, 3000-3999");
    EXPECT_EQ(normalized->upstreamCAFile, "/etc/corp.pem");

    // The file itself is not looked at: one removed later must not make
    // every other edit fail.
    snapshot.upstreamCAFile = "/nonexistent/roots.pem";
    EXPECT_TRUE(OrlinthConfigurationValidator::normalizedSnapshot(snapshot));

    struct Case {
        const char* ports;
        const char* file;
        OrlinthConfigurationValidationError::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {"443, x", "", OrlinthConfigurationValidationError::Kind::invalidInterceptPorts,
         "拦截端口“x”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {"", "", OrlinthConfigurationValidationError::Kind::invalidInterceptPorts,
         "拦截端口不能为空：至少填写一个端口，例如 443。"},
        {"443", "corp.pem", OrlinthConfigurationValidationError::Kind::invalidUpstreamCAFile,
         "上游 CA 文件需要是绝对路径：corp.pem。"},
    };
    for (const auto& c : cases) {
        snapshot.interceptPorts = c.ports;
        snapshot.upstreamCAFile = c.file;
        auto refused = OrlinthConfigurationValidator::normalizedSnapshot(snapshot);
        ASSERT_FALSE(refused) << c.ports << c.file;
        ASSERT_NE(refused.error().validationError(), nullptr);
        EXPECT_EQ(refused.error().validationError()->kind, c.kind);
        EXPECT_EQ(refused.error().description(), c.message);
    }
}

#include "core/model/RequestForwardRule.hpp"

#include <gtest/gtest.h>

using namespace orlinth;

namespace {

ForwardRuleEntry entry(std::string match, std::string target, std::string methods = {},
                       std::string exclude = {}) {
    return {Uuid::random(), std::move(match), std::move(target), std::move(methods), std::move(exclude)};
}

ForwardRuleGroup group(std::vector<ForwardRuleEntry> entries, bool enabled = true,
                       std::string rulesText = {}) {
    return ForwardRuleGroup::make(Uuid::random(), "G", std::move(rulesText), std::move(entries), enabled);
}

}  // namespace

TEST(RequestForwardTarget, ParsesHTTPAndHTTPSTargets) {
    struct Case {
        std::string raw;
        std::optional<RequestForwardTarget> target;
    };
    const Case cases[] = {
        {"https://h", RequestForwardTarget{"https", "h", 443, ""}},
        {"HTTP://h:8080/base", RequestForwardTarget{"http", "h", 8080, "/base"}},
        {"http://h:1/", RequestForwardTarget{"http", "h", 1, "/"}},
        {"http://user:pw@h:2/p%20q/?x=1#frag", RequestForwardTarget{"http", "h", 2, "/p%20q/"}},
        {"http://[::1]:3000/api", RequestForwardTarget{"http", "::1", 3000, "/api"}},
        {"http://127.0.0.1:65535", RequestForwardTarget{"http", "127.0.0.1", 65535, ""}},
        {"http://h:/x", RequestForwardTarget{"http", "h", 80, "/x"}},
        {"wss://h/ws", RequestForwardTarget{"wss", "h", 443, "/ws"}},
        {"WS://127.0.0.1:5173/ws", RequestForwardTarget{"ws", "127.0.0.1", 5173, "/ws"}},
        {"ftp://h", std::nullopt},
        {"h:3000", std::nullopt},
        {"http://", std::nullopt},
        {"http://h:70000", std::nullopt},
        {"http://h:99999999999999999999", std::nullopt},
        {"http:/path", std::nullopt},
        {"//h/path", std::nullopt},
        {"http://h/a b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = RequestForwardTarget::parse(c.raw, 7);
        if (c.target) {
            ASSERT_TRUE(parsed) << c.raw;
            EXPECT_EQ(*parsed, *c.target) << c.raw;
        } else {
            ASSERT_FALSE(parsed) << c.raw;
            EXPECT_EQ(parsed.error(),
                      (RequestForwardRuleError{RequestForwardRuleError::Kind::invalidTarget, 7}));
        }
    }
    EXPECT_TRUE(RequestForwardTarget::parse("https://h", 1)->usesTLS());
    EXPECT_FALSE(RequestForwardTarget::parse("http://h", 1)->usesTLS());
}

TEST(RequestForwardTarget, ForwardedPath) {
    struct Case {
        std::string prefix, relative, expected;
    };
    const Case cases[] = {
        {"/api", "", "/api"},
        {"/api", "/", "/api/"},
        {"/api", "/users?id=1", "/api/users?id=1"},
        {"/api", "?id=1", "/api?id=1"},
        {"/api/", "/users", "/api/users"},
        {"/api/", "?id=1", "/api/?id=1"},
        {"/api/", "/", "/api/"},
        {"/api/", "", "/api/"},
        {"", "users", "/users"},
        {"", "", "/"},
        {"", ":8080/x", "/:8080/x"},
        {"/api", "users", "/api/users"},
    };
    for (const auto& c : cases) {
        RequestForwardTarget target{"http", "h", 80, c.prefix};
        EXPECT_EQ(target.forwardedPath(c.relative), c.expected) << c.prefix << " + " << c.relative;
    }
}

TEST(RequestForwardRule, ErrorTexts) {
    EXPECT_EQ((RequestForwardRuleError{RequestForwardRuleError::Kind::invalidLine, 3}.description()),
              "请求转发规则第 3 行格式无效，应为：匹配文本 目标URL。");
    EXPECT_EQ((RequestForwardRuleError{RequestForwardRuleError::Kind::invalidTarget, 12}.description()),
              "请求转发规则第 12 行目标地址无效，仅支持 http/https URL。");
}

TEST(RequestForwardRule, CompilesEntriesAndLegacyLines) {
    auto draft = RequestForwardRule::fromEntry(entry(" ", ""), 1);
    ASSERT_TRUE(draft);
    EXPECT_FALSE(draft->has_value());
    EXPECT_EQ(RequestForwardRule::fromEntry(entry("a.com", "", "GET"), 2).error().kind,
              RequestForwardRuleError::Kind::invalidLine);
    EXPECT_EQ(RequestForwardRule::fromEntry(entry("", "http://h"), 2).error().lineNumber, 2);
    auto compiled = RequestForwardRule::fromEntry(entry(" a.com ", " http://h:1/p ", "get,post", "x, y"), 4);
    ASSERT_TRUE(compiled && *compiled);
    EXPECT_EQ(**compiled,
              (RequestForwardRule{"a.com", {"http", "h", 1, "/p"}, {"GET", "POST"}, {"x", "y"}, 4, false}));

    auto legacy = RequestForwardRule::fromLegacyLine(
        " a.com\thttp://h method://GET excludeFilter://s excludeFilter:// ", 5);
    ASSERT_TRUE(legacy && *legacy);
    EXPECT_TRUE((*legacy)->methods.empty());  // legacy lines carry no method filter
    EXPECT_EQ((*legacy)->excludeFilters, std::vector<std::string>{"s"});
    EXPECT_FALSE(*RequestForwardRule::fromLegacyLine("# a.com http://h", 1));
    EXPECT_FALSE(*RequestForwardRule::fromLegacyLine("  ", 1));
    EXPECT_EQ(RequestForwardRule::fromLegacyLine("single", 6).error(),
              (RequestForwardRuleError{RequestForwardRuleError::Kind::invalidLine, 6}));
    EXPECT_EQ(RequestForwardRule::fromLegacyLine("a.com ftp://h", 6).error().kind,
              RequestForwardRuleError::Kind::invalidTarget);
}

TEST(RequestForwardRule, Matching) {
    RequestForwardRule rule{"EXAMPLE.com", {"http", "t", 80, ""}, {}, {}, 1};
    auto m = rule.match("http://example.COM:8080/x", "GET");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->relativePathAndQuery, ":8080/x");
    EXPECT_EQ(m->target.forwardedPath(m->relativePathAndQuery), "/:8080/x");
    EXPECT_EQ(m->matchLength, 11);
    EXPECT_EQ(m->matchText, "EXAMPLE.com");

    RequestForwardRule api{"/api", {"http", "t", 80, "/v2"}, {"GET"}, {"skip"}, 1};
    auto apiMatch = api.match("http://h/base/api/users?q=1", " get ");
    ASSERT_TRUE(apiMatch);
    EXPECT_EQ(apiMatch->relativePathAndQuery, "/users?q=1");
    EXPECT_FALSE(api.matches("http://h/base/api/users", "POST"));
    EXPECT_FALSE(api.matches("http://h/api/SKIP/x", "GET"));

    // Non-ASCII match text: offsets into the original URL, length in characters.
    RequestForwardRule unicode{"ÄPFEL/", {"http", "t", 80, ""}, {}, {}, 1};
    auto unicodeMatch = unicode.match("http://h/äpfel/kuchen", "GET");
    ASSERT_TRUE(unicodeMatch);
    EXPECT_EQ(unicodeMatch->relativePathAndQuery, "kuchen");
    EXPECT_EQ(unicodeMatch->matchLength, 6);
}

TEST(ForwardRuleGroup, CompilesEntriesOrFallsBackToText) {
    auto fromText = group({entry("", ""), entry(" ", "\t")}, true, "a.com http://h:1");
    auto rules = fromText.parsedRules();
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].lineNumber, 1);

    // Line numbers count non-empty pieces, comments included.
    auto broken = group({}, true, "# c\r\n\r\na.com http://h\r\nb.com ftp://h");
    EXPECT_EQ(broken.parsedRules().error(),
              (RequestForwardRuleError{RequestForwardRuleError::Kind::invalidTarget, 3}));

    // Entry positions skip drafts.
    auto entries = group({entry("", ""), entry("a.com", "http://h"), entry("", ""), entry("b.com", "nope")});
    EXPECT_EQ(entries.parsedRules().error(),
              (RequestForwardRuleError{RequestForwardRuleError::Kind::invalidTarget, 2}));
    EXPECT_TRUE(group({}).parsedRules()->empty());
}

TEST(ForwardRuleGroups, LongestMatchWinsTiesGoToEarliest) {
    auto shortGroup = group({entry("example.com", "http://short:1")});
    auto longGroup = group({entry("example.com/api", "http://long:2")});
    const std::string url = "http://example.com/api/list";
    for (const auto& groups : {std::vector{shortGroup, longGroup}, std::vector{longGroup, shortGroup}}) {
        auto best = firstForwardMatch(groups, url, "GET");
        ASSERT_TRUE(best && *best);
        EXPECT_EQ((*best)->target.host, "long");
        EXPECT_EQ((*best)->relativePathAndQuery, "/list");
    }
    auto tie = firstForwardMatch(
        {group({entry("example.com", "http://first:1"), entry("EXAMPLE.COM", "http://second:1")}),
         group({entry("example.com", "http://third:1")})},
        url, "GET");
    EXPECT_EQ((*tie)->target.host, "first");
    auto acrossGroups = firstForwardMatch(
        {group({entry("example.com", "http://a:1")}), group({entry("example.com", "http://b:1")})}, url,
        "GET");
    EXPECT_EQ((*acrossGroups)->target.host, "a");

    // Characters, not bytes, decide: "例子例子" (4) is shorter than "abcde" (5).
    auto byCharacters = firstForwardMatch(
        {group({entry("abcde", "http://ascii:1")}), group({entry("例子例子", "http://cjk:1")})},
        "http://h/例子例子/abcde", "GET");
    EXPECT_EQ((*byCharacters)->target.host, "ascii");

    // An exclusion removes the otherwise winning rule.
    auto excluded = firstForwardMatch({group({entry("example.com", "http://short:1")}),
                                       group({entry("example.com/api", "http://long:2", "", "list")})},
                                      url, "GET");
    EXPECT_EQ((*excluded)->target.host, "short");

    auto target = firstForwardTarget({shortGroup}, url, "GET");
    ASSERT_TRUE(target && *target);
    EXPECT_EQ((*target)->host, "short");
    EXPECT_FALSE(*firstForwardMatch({shortGroup}, "http://other/", "GET"));
    EXPECT_FALSE(*firstForwardTarget({}, url, "GET"));
}

TEST(ForwardRuleGroups, BrokenEnabledGroupFailsEveryRequest) {
    auto broken = group({entry("a.com", "")});
    auto good = group({entry("example.com", "http://h:1")});
    auto result = firstForwardMatch({good, broken}, "http://example.com/", "GET");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), "请求转发规则第 1 行格式无效，应为：匹配文本 目标URL。");
    EXPECT_FALSE(firstForwardTarget({good, broken}, "http://example.com/", "GET"));

    broken.isEnabled = false;
    auto ignored = firstForwardMatch({good, broken}, "http://example.com/", "GET");
    ASSERT_TRUE(ignored && *ignored);
    EXPECT_EQ((*ignored)->target.host, "h");
}

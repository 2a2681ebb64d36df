// The automatic configuration script engine: the helper functions, the time
// bound, and the reading of its answers.
#include <gtest/gtest.h>

#include <ctime>

#include "services/upstream/PacScript.hpp"
#include "services/upstream/UpstreamPolicy.hpp"

using namespace orlinth;

namespace {

constexpr std::string_view directScript = "function FindProxyForURL(url, host) { return 'DIRECT'; }";

// 2024-03-15 (a Friday) 13:45:30 UTC.
constexpr std::int64_t fixedTime = 1710510330000;

PacScript::Options testOptions() {
    PacScript::Options options;
    options.now = [] { return fixedTime; };
    options.resolve = [](const std::string& name) -> std::optional<std::string> {
        if (name == "intranet.corp") return "10.1.2.3";
        return std::nullopt;
    };
    options.ownAddress = [] { return std::string("192.168.7.20"); };
    options.timeLimit = std::chrono::milliseconds(300);
    return options;
}

std::unique_ptr<PacScript> loaded(std::string_view source, PacScript::Options options = testOptions()) {
    auto script = PacScript::load(std::string(source), std::move(options));
    EXPECT_TRUE(script.ok()) << (script.ok() ? "" : script.error().description);
    return script.ok() ? std::move(script.value()) : nullptr;
}

}  // namespace

TEST(PacHelperFunctions, AnswerAsTheStandardDescribes) {
    // Dates and times in GMT against the fixed clock: Friday 2024-03-15 13:45:30.
    struct Case {
        const char* expression;
        const char* expected;
    } cases[] = {
        {"isPlainHostName('www')", "true"},
        {"isPlainHostName('www.example.com')", "false"},
        {"dnsDomainIs('www.example.com', '.example.com')", "true"},
        {"dnsDomainIs('www', '.example.com')", "false"},
        {"dnsDomainIs('example.com', '.example.com')", "false"},
        {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
        {"localHostOrDomainIs('home', 'www.example.com')", "false"},
        {"dnsDomainLevels('www')", "0"},
        {"dnsDomainLevels('www.example.com')", "2"},
        {"dnsResolve('127.0.0.1')", "127.0.0.1"},
        {"dnsResolve('intranet.corp')", "10.1.2.3"},
        {"dnsResolve('unknown.corp')", "null"},
        {"isResolvable('intranet.corp')", "true"},
        {"isResolvable('unknown.corp')", "false"},
        {"myIpAddress()", "192.168.7.20"},
        // isInNet: literal addresses are not looked up; masks of every width.
        {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
        {"isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')", "false"},
        {"isInNet('192.168.1.77', '192.168.1.0', '255.255.255.0')", "true"},
        {"isInNet('192.168.2.77', '192.168.1.0', '255.255.255.0')", "false"},
        {"isInNet('172.31.255.1', '172.16.0.0', '255.240.0.0')", "true"},
        {"isInNet('172.32.0.1', '172.16.0.0', '255.240.0.0')", "false"},
        {"isInNet('8.8.8.8', '0.0.0.0', '0.0.0.0')", "true"},
        {"isInNet('10.0.0.1', '10.0.0.1', '255.255.255.255')", "true"},
        {"isInNet('10.0.0.2', '10.0.0.1', '255.255.255.255')", "false"},
        {"isInNet('intranet.corp', '10.0.0.0', '255.0.0.0')", "true"},
        {"isInNet('unknown.corp', '0.0.0.0', '0.0.0.0')", "false"},
        {"isInNet('10.1.2.3', 'not an address', '255.0.0.0')", "false"},
        // shExpMatch: "*" and "?" only; every other character is itself.
        {"shExpMatch('http://home.netscape.com/people/ari/index.html', '*/ari/*')", "true"},
        {"shExpMatch('http://home.netscape.com/people/montulli/index.html', '*/ari/*')", "false"},
        {"shExpMatch('www.example.com', '*.example.com')", "true"},
        {"shExpMatch('wwwXexample.com', 'www.example.com')", "false"},
        {"shExpMatch('abc', 'a?c')", "true"},
        {"shExpMatch('abbc', 'a?c')", "false"},
        {"shExpMatch('a+b(c)[d]', 'a+b(c)[d]')", "true"},
        {"shExpMatch('x', '')", "false"},
        {"shExpMatch('', '*')", "true"},
        // weekdayRange.
        {"weekdayRange('FRI', 'GMT')", "true"},
        {"weekdayRange('MON', 'FRI', 'GMT')", "true"},
        {"weekdayRange('SAT', 'SUN', 'GMT')", "false"},
        {"weekdayRange('THU', 'MON', 'GMT')", "true"},
        {"weekdayRange('SAT', 'THU', 'GMT')", "false"},
        {"weekdayRange('XYZ')", "false"},
        // dateRange: day, month, year, and ranges of each form.
        {"dateRange(15, 'GMT')", "true"},
        {"dateRange(16, 'GMT')", "false"},
        {"dateRange('MAR', 'GMT')", "true"},
        {"dateRange(2024, 'GMT')", "true"},
        {"dateRange(2023, 'GMT')", "false"},
        {"dateRange(1, 15, 'GMT')", "true"},
        {"dateRange(16, 31, 'GMT')", "false"},
        {"dateRange(20, 15, 'GMT')", "true"},
        {"dateRange('JAN', 'MAR', 'GMT')", "true"},
        {"dateRange('APR', 'DEC', 'GMT')", "false"},
        {"dateRange('NOV', 'MAR', 'GMT')", "true"},
        {"dateRange(2020, 2030, 'GMT')", "true"},
        {"dateRange(1, 'MAR', 15, 'MAR', 'GMT')", "true"},
        {"dateRange(16, 'MAR', 1, 'APR', 'GMT')", "false"},
        {"dateRange('FEB', 2024, 'MAR', 2024, 'GMT')", "true"},
        {"dateRange('APR', 2024, 'DEC', 2025, 'GMT')", "false"},
        {"dateRange(1, 'JAN', 2024, 15, 'MAR', 2024, 'GMT')", "true"},
        {"dateRange(16, 'MAR', 2024, 1, 'JAN', 2025, 'GMT')", "false"},
        {"dateRange(1, 'MAR')", "false"},
        // timeRange: the start counts, the end does not.
        {"timeRange(13, 'GMT')", "true"},
        {"timeRange(14, 'GMT')", "false"},
        {"timeRange(9, 17, 'GMT')", "true"},
        {"timeRange(9, 13, 'GMT')", "false"},
        {"timeRange(13, 45, 14, 0, 'GMT')", "true"},
        {"timeRange(13, 46, 14, 0, 'GMT')", "false"},
        {"timeRange(13, 45, 30, 13, 45, 31, 'GMT')", "true"},
        {"timeRange(13, 45, 31, 13, 45, 40, 'GMT')", "false"},
        {"timeRange(22, 14, 'GMT')", "true"},
        {"timeRange(22, 13, 'GMT')", "false"},
    };
    auto script = loaded(directScript);
    ASSERT_TRUE(script);
    for (const auto& c : cases) {
        auto value = script->evaluate(c.expression);
        ASSERT_TRUE(value.ok()) << c.expression << ": " << value.error().description;
        EXPECT_EQ(value.value(), c.expected) << c.expression;
    }
}

TEST(PacHelperFunctions, LocalTimeFollowsTheTimeZone) {
    // The same instant is 22:45:30 on Friday in Tokyo (UTC+9, no daylight time).
    const char* previous = std::getenv("TZ");
    std::string saved = previous ? previous : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    auto script = loaded(directScript);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->evaluate("timeRange(22)").value(), "true");
    EXPECT_EQ(script->evaluate("timeRange(22, 'GMT')").value(), "false");
    EXPECT_EQ(script->evaluate("weekdayRange('FRI')").value(), "true");
    if (previous) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST(PacScriptEngine, AnswersFromFindProxyForURL) {
    auto script = loaded(R"(
        function FindProxyForURL(url, host) {
            if (isPlainHostName(host) || dnsDomainIs(host, '.internal')) return 'DIRECT';
            if (shExpMatch(url, 'https:*')) return 'PROXY secure.corp:3129; DIRECT';
            return 'PROXY a.corp:3128; PROXY b.corp:8080; DIRECT';
        })");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->findProxy("http://intranet/", "intranet").value(), "DIRECT");
    EXPECT_EQ(script->findProxy("http://x.internal/", "x.internal").value(), "DIRECT");
    EXPECT_EQ(script->findProxy("https://example.com/", "example.com").value(),
              "PROXY secure.corp:3129; DIRECT");
    EXPECT_EQ(script->findProxy("http://example.com/a", "example.com").value(),
              "PROXY a.corp:3128; PROXY b.corp:8080; DIRECT");
}

TEST(PacScriptEngine, ScriptsThatCannotBeUsedAreRefusedWithTheReason) {
    struct Case {
        const char* source;
        const char* reason;
    } cases[] = {
        {"function FindProxyForURL(url, host) { return 'DIRECT'", "SyntaxError"},
        {"var x = 1;", "FindProxyForURL"},
        {"throw new Error('broken on purpose');", "broken on purpose"},
        {"while (true) {}", "超时"},
    };
    for (const auto& c : cases) {
        auto script = PacScript::load(c.source, testOptions());
        ASSERT_FALSE(script.ok()) << c.source;
        EXPECT_NE(script.error().description.find(c.reason), std::string::npos)
            << c.source << ": " << script.error().description;
    }
}

TEST(PacScriptEngine, ALoopIsCutOffAndTheScriptKeepsWorking) {
    // The loop catches the engine's error and tries to go on: it is cut off
    // all the same. A later call for another host answers normally, with the
    // script's state as loaded (the cut-off run's change to `calls` is gone).
    auto script = loaded(R"(
        var calls = 0;
        function FindProxyForURL(url, host) {
            calls++;
            if (host === 'loop.example') {
                for (;;) { try { for (;;) {} } catch (e) {} }
            }
            if (host === 'throws.example') throw new Error('no answer');
            if (host === 'number.example') return 42;
            return 'PROXY p.corp:3128; DIRECT ' + calls;
        })");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->findProxy("http://a.example/", "a.example").value(), "PROXY p.corp:3128; DIRECT 1");
    auto looped = script->findProxy("http://loop.example/", "loop.example");
    ASSERT_FALSE(looped.ok());
    EXPECT_NE(looped.error().description.find("超时"), std::string::npos) << looped.error().description;
    EXPECT_EQ(script->findProxy("http://a.example/", "a.example").value(), "PROXY p.corp:3128; DIRECT 1");

    auto thrown = script->findProxy("http://throws.example/", "throws.example");
    ASSERT_FALSE(thrown.ok());
    EXPECT_NE(thrown.error().description.find("no answer"), std::string::npos);
    EXPECT_FALSE(script->findProxy("http://number.example/", "number.example").ok());
}

TEST(PacAnswers, EntriesAreReadInOrderAndUnsupportedOnesSkipped) {
    auto proxy = [](std::string host, std::uint16_t port) {
        return RouteStep{UpstreamProxy{std::move(host), port, std::nullopt, std::nullopt}};
    };
    struct Case {
        const char* text;
        std::vector<RouteStep> steps;
        std::size_t notes;
    } cases[] = {
        {"DIRECT", {RouteStep{}}, 0},
        {"PROXY a.corp:3128; PROXY b.corp:8080; DIRECT",
         {proxy("a.corp", 3128), proxy("b.corp", 8080), RouteStep{}},
         0},
        {"  proxy a.corp:3128 ;;  direct ", {proxy("a.corp", 3128), RouteStep{}}, 0},
        {"HTTP [2001:db8::1]:3128", {proxy("2001:db8::1", 3128)}, 0},
        {"SOCKS5 s.corp:1080; PROXY a.corp:3128", {proxy("a.corp", 3128)}, 1},
        {"SOCKS s.corp:1080", {RouteStep{}}, 1},
        {"HTTPS h.corp:443; DIRECT", {RouteStep{}}, 1},
        {"PROXY a.corp; PROXY a.corp:0; PROXY a.corp:99999; PROXY b.corp:1", {proxy("b.corp", 1)}, 3},
        {"", {RouteStep{}}, 0},
    };
    for (const auto& c : cases) {
        auto answer = PacAnswer::parse(c.text);
        EXPECT_EQ(answer.steps, c.steps) << c.text;
        EXPECT_EQ(answer.notes.size(), c.notes) << c.text;
        EXPECT_FALSE(answer.failed);
    }
}

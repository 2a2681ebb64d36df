/*
 * Pins the exact text of the JSON output: success and error envelopes, compact and pretty layout,
 * escaping, and values that cannot be encoded. Most cases build a value or envelope, pass it
 * through one encoding helper and compare whole strings, so a change in spacing, key order or
 * escaping shows up as a failure. The last test covers the reading side, where a JSON value is
 * reduced to a scalar or null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "core/configuration/JSONValue.hpp"
#include "core/configuration/OrlinthErrorResponse.hpp"
#include "core/configuration/OrlinthJSONOutput.hpp"
#include "core/configuration/OrlinthSuccessResponse.hpp"

using namespace orlinth;

namespace {

// A failed encoding is recorded as a test failure and yields an empty string, so value() is not
// called on an error and the calling test carries on.
std::string encoded(const JSON& value, bool pretty) {
    auto result = OrlinthJSONOutput::encode(value, pretty);
    EXPECT_TRUE(result.ok());
    return result.ok() ? result.value() : std::string();
}

// The members are not in alphabetical order, so the output shows whether field order was kept
// (zeta first) or keys were sorted (alpha first).
struct Record {
    std::string targetURL;
    JSON toJSON() const { return JSON{{"zeta", 1}, {"targetURL", targetURL}, {"alpha", true}}; }
};

}  // namespace

TEST(JSONOutput, SuccessEnvelopeCompactKeepsFieldOrderAndOmitsAbsentMessage) {
    OrlinthSuccessResponse<Record> withoutMessage(Record{"http://127.0.0.1:3000/a"}, std::nullopt);
    EXPECT_EQ(encoded(withoutMessage.toJSON(), false),
              R"({"ok":true,"data":{"zeta":1,"targetURL":"http:\/\/127.0.0.1:3000\/a","alpha":true}})");

    // A vector becomes an array whose elements are converted one by one, and a given message
    // follows the data.
    OrlinthSuccessResponse<std::vector<Record>> withMessage({Record{"/x"}}, "转发规则已添加");
    EXPECT_EQ(encoded(withMessage.toJSON(), false),
              R"({"ok":true,"data":[{"zeta":1,"targetURL":"\/x","alpha":true}],"message":"转发规则已添加"})");
}

TEST(JSONOutput, PrettyFormSortsEveryObjectAndIndents) {
    OrlinthSuccessResponse<Record> response(Record{"http://h/"}, "完成");
    EXPECT_EQ(encoded(response.toJSON(), true),
              "{\n"
              "  \"data\" : {\n"
              "    \"alpha\" : true,\n"
              "    \"targetURL\" : \"http:\\/\\/h\\/\",\n"
              "    \"zeta\" : 1\n"
              "  },\n"
              "  \"message\" : \"完成\",\n"
              "  \"ok\" : true\n"
              "}");
    // Empty containers stay on one line as {} and [], while filled ones put each element on its
    // own line.
    EXPECT_EQ(encoded(JSON{{"b", JSON::array()}, {"a", JSON::object()}, {"c", JSON::array({1, "/"})}}, true),
              "{\n  \"a\" : {},\n  \"b\" : [],\n  \"c\" : [\n    1,\n    \"\\/\"\n  ]\n}");
}

TEST(JSONOutput, ErrorEnvelopeAlwaysHasDetails) {
    OrlinthErrorResponse response(std::string(OrlinthErrorCode::invalidArgument), "缺少参数 --name。");
    EXPECT_EQ(
        encoded(response.toJSON(), false),
        R"({"ok":false,"error":{"code":"invalid_argument","message":"缺少参数 --name。","details":{}}})");
    EXPECT_EQ(encoded(response.toJSON(), true),
              "{\n  \"error\" : {\n    \"code\" : \"invalid_argument\",\n    \"details\" : {},\n"
              "    \"message\" : \"缺少参数 --name。\"\n  },\n  \"ok\" : false\n}");
    // Details given as b, a come out as a, b even in the compact form, which does not sort the
    // envelope's own fields.
    OrlinthErrorResponse withDetails("command_failed", "x", {{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(encoded(withDetails.toJSON(), false),
              R"({"ok":false,"error":{"code":"command_failed","message":"x","details":{"a":"1","b":"2"}}})");
}

TEST(JSONOutput, StringEscapingAndUTF8) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Inputs with control bytes pass an explicit length; without it, the text with the embedded
    // NUL would end after "nul". Invalid UTF-8 becomes U+FFFD, one for each bad byte here: the cut
    // sequence e4 b8 gives two, the encoded surrogate ed a0 80 gives three. DEL (0x7f) is written
    // unescaped.
    const Case cases[] = {
        {"a/b", R"("a\/b")"},
        {"中文 ✓ 😀", "\"中文 ✓ 😀\""},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"bad\xff\xfe", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"cut\xe4\xb8", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(JSON(c.input), false), c.expected) << c.input;
        // A bare string has no layout, so both forms must agree.
        EXPECT_EQ(encoded(JSON(c.input), true), c.expected) << c.input;
    }
    // Keys are escaped the same way.
    EXPECT_EQ(encoded(JSON{{"a/b", "é"}}, false), R"({"a\/b":"é"})");
}

TEST(JSONOutput, ScalarsAndEncodingFailures) {
    EXPECT_EQ(encoded(JSON(nullptr), false), "null");
    EXPECT_EQ(encoded(JSON(-42), false), "-42");
    // The largest unsigned 64-bit value must keep all its digits, which a detour through double
    // would lose.
    EXPECT_EQ(encoded(JSON(std::numeric_limits<std::uint64_t>::max()), false), "18446744073709551615");
    EXPECT_EQ(encoded(JSON(1.5), false), "1.5");
    // JSON has no notation for NaN or infinity, so encoding has to return an error, even when the
    // number sits inside an object or array.
    auto nan = OrlinthJSONOutput::encode(JSON{{"x", std::nan("")}}, false);
    EXPECT_FALSE(nan.ok());
    auto infinite = OrlinthJSONOutput::encode(JSON::array({std::numeric_limits<double>::infinity()}), true);
    EXPECT_FALSE(infinite.ok());
}

TEST(JSONOutput, GenericValuesAndStringMaps) {
    std::map<std::string, std::string> map{{"id", "ABC"}};
    // Here encode() receives the response object itself, not the result of toJSON().
    auto result = OrlinthJSONOutput::encode(OrlinthSuccessResponse(map, std::string("已删除")), false);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), R"({"ok":true,"data":{"id":"ABC"},"message":"已删除"})");
}

TEST(JSONOutput, FallbackTextIsPlainConcatenation) {
    EXPECT_EQ(OrlinthErrorResponse::fallbackText("command_failed", "失败"),
              R"({"ok":false,"error":{"code":"command_failed","message":"失败","details":{}}})");
}

TEST(JSONValue, ReadsScalarsAndTurnsEverythingElseIntoNull) {
    struct Case {
        const char* json;
        JSONValue expected;
    };
    // Integers are kept within the signed 64-bit range: its minimum is read exactly, while
    // 18446744073709551615 lies above the maximum and becomes null, as do fractions, arrays and
    // objects.
    const Case cases[] = {
        {"null", JSONValue::null()},
        {"\"1\"", JSONValue::string("1")},
        {"1", JSONValue::integer(1)},
        {"-9223372036854775808", JSONValue::integer(std::numeric_limits<std::int64_t>::min())},
        {"true", JSONValue::boolean(true)},
        {"false", JSONValue::boolean(false)},
        {"1.5", JSONValue::null()},
        {"18446744073709551615", JSONValue::null()},
        {"[1]", JSONValue::null()},
        {"{\"a\":1}", JSONValue::null()},
    };
    for (const auto& c : cases) {
        auto value = JSONValue::fromJSON(JSON::parse(c.json));
        EXPECT_EQ(value, c.expected) << c.json;
        // Writing the value and reading it again must change nothing; an input already reduced to
        // null stays null.
        EXPECT_EQ(JSONValue::fromJSON(value.toJSON()), value) << c.json;
    }
    EXPECT_EQ(JSONValue::string("a/b").toJSON(), JSON("a/b"));
    EXPECT_TRUE(JSONValue().toJSON().is_null());
}

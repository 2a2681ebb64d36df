#include "core/model/Text.hpp"
#include "core/model/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace orlinth;

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
    auto lower = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    auto upper = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->string(), "0F8FAD5B-D9CB-469F-A165-70867728950E");

    for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950e",
                            "0f8fad5b-d9cb-469f-a165-70867728950g", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                            "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5b-d9c-b469f-a165-70867728950e"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        Uuid id = Uuid::random();
        std::string text = id.string();
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
        EXPECT_EQ(Uuid::parse(text), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Text, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    struct Case {
        std::string input, trimmed, whitespaceTrimmed;
    };
    const Case cases[] = {
        {"  a b \t", "a b", "a b"},
        {"\r\n\v\f a\n", "a", "\r\n\v\f a\n"},
        {"\u3000\u00A0x\u2028\u2029\u0085", "x", "x\u2028\u2029\u0085"},  // ideographic and no-break spaces
        {"\u200Bx", "\u200Bx", "\u200Bx"},  // zero-width space is not white space
        {"", "", ""},
        {" \n ", "", "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trimmed(c.input), c.trimmed) << c.input;
        EXPECT_EQ(text::trimmedWhitespace(c.input), c.whitespaceTrimmed) << c.input;
    }
    EXPECT_TRUE(text::isBlank(" \t\u3000\r\n"));
    EXPECT_FALSE(text::isBlank(" . "));
}

TEST(Text, SplitsLines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(text::splitLinesKeepingEmpty("a\r\nb"), (V{"a", "", "b"}));
    EXPECT_EQ(text::splitLinesKeepingEmpty("a\vb\fc\u0085d\u2028e\u2029f\rg"),
              (V{"a", "b", "c", "d", "e", "f", "g"}));
    EXPECT_EQ(text::splitLinesKeepingEmpty(""), (V{""}));
    EXPECT_EQ(text::splitLinesDroppingEmpty("\r\na\r\n\r\nb\n"), (V{"a", "b"}));
}

TEST(Text, TokenListsSplitAtTheirSeparators) {
    using V = std::vector<std::string>;
    EXPECT_EQ(text::methodTokens("get post,put，patch\tdelete\noptions"),
              (V{"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}));
    EXPECT_EQ(text::methodTokens(" get, ,GET "), (V{"GET", "GET"}));
    EXPECT_EQ(text::listTokens("a b,c，d\te\n f "), (V{"a b", "c", "d", "e", "f"}));
    EXPECT_TRUE(text::listTokens(" ,，\n\t ").empty());
}

TEST(Text, CaseMapping) {
    EXPECT_EQ(text::uppercased("get"), "GET");
    EXPECT_EQ(text::uppercased("straße"), "STRASSE");
    EXPECT_EQ(text::lowercased("ÄPFEL"), "äpfel");
}

TEST(Text, FindsIgnoringCase) {
    struct Case {
        std::string haystack, needle;
        std::optional<std::pair<std::size_t, std::size_t>> range;
    };
    const Case cases[] = {
        {"http://Example.COM/api", "example.com", std::pair<std::size_t, std::size_t>{7, 18}},
        {"abc", "", std::nullopt},
        {"abc", "abcd", std::nullopt},
        {"ab", "B", std::pair<std::size_t, std::size_t>{1, 2}},
        // Non-ASCII: offsets are bytes of the original haystack.
        {"x/äpfel/y", "ÄPFEL", std::pair<std::size_t, std::size_t>{2, 8}},
        {"Straße", "STRASSE", std::pair<std::size_t, std::size_t>{0, 7}},
        {"STRASSE", "straße", std::pair<std::size_t, std::size_t>{0, 7}},
        {"ß", "s", std::nullopt},  // half of a folded character is no match
        {"ΟΔΟΣ", "οδος", std::pair<std::size_t, std::size_t>{0, 8}},
        {"ὀδός", "ὈΔΌΣ", std::pair<std::size_t, std::size_t>{0, 9}},
        {"ﬁle", "FILE", std::pair<std::size_t, std::size_t>{0, 5}},      // the ligature folds to "fi"
        {"273 \u212A", "k", std::pair<std::size_t, std::size_t>{4, 7}},  // Kelvin sign
        {"日本語テキスト", "テキ", std::pair<std::size_t, std::size_t>{9, 15}},
        {"a\xFF"
         "b",
         "B", std::pair<std::size_t, std::size_t>{2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::findIgnoringCase(c.haystack, c.needle), c.range) << c.haystack << " / " << c.needle;
        EXPECT_EQ(text::containsIgnoringCase(c.haystack, c.needle), c.range.has_value());
    }
    // The text after the match, taken from the original haystack.
    std::string url = "http://ÄPFEL.de/x?q=1";
    auto range = text::findIgnoringCase(url, "äpfel.DE");
    ASSERT_TRUE(range);
    EXPECT_EQ(url.substr(range->second), "/x?q=1");
}

TEST(Text, CountsUserPerceivedCharacters) {
    EXPECT_EQ(text::characterCount(""), 0u);
    EXPECT_EQ(text::characterCount("example.com"), 11u);
    EXPECT_EQ(text::characterCount("a\r\nb"), 3u);
    EXPECT_EQ(text::characterCount("例子.com"), 6u);
    EXPECT_EQ(text::characterCount("e\u0301"), 1u);           // e + combining acute
    EXPECT_EQ(text::characterCount("👍🏽🇩🇪"), 2u);  // modifier and flag sequences
    EXPECT_EQ(text::characterCount("\xFF\xFE"), 2u);          // ill-formed bytes count, no crash
}

TEST(Text, LocalizedStandardCompareIgnoresCaseAndOrdersDigitsNumerically) {
    EXPECT_LT(text::localizedStandardCompare("file2", "file10"), 0);
    EXPECT_GT(text::localizedStandardCompare("file10", "File2"), 0);
    EXPECT_EQ(text::localizedStandardCompare("Firefox", "firefox"), 0);
    EXPECT_LT(text::localizedStandardCompare("brave", "Chromium"), 0);
    EXPECT_LT(text::localizedStandardCompare("Ärger", "Zebra"), 0);
}

TEST(Text, ValidUTF8ReplacesIllFormedSequences) {
    EXPECT_EQ(text::validUTF8("ok ä"), "ok ä");
    EXPECT_EQ(text::validUTF8("a\xFF"
                              "b"),
              "a\uFFFD"
              "b");
    EXPECT_EQ(text::validUTF8("\xE2\x82"), "\uFFFD");                  // truncated sequence: one replacement
    EXPECT_EQ(text::validUTF8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // encoded surrogate
}

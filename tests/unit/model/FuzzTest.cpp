// Seeded random and malformed input for every decoder and text parser: each
// must answer with a value or an error, never crash (run under the sanitizers).

#include <gtest/gtest.h>

#include <random>

#include "core/model/CORSRule.hpp"
#include "core/model/ForwardRuleGroup.hpp"
#include "core/model/HTTPHeader.hpp"
#include "core/model/MockRule.hpp"
#include "core/model/RequestForwardRule.hpp"
#include "core/model/SourceAppPolicy.hpp"
#include "core/model/Text.hpp"

using namespace orlinth;

namespace {

class RandomInput {
public:
    explicit RandomInput(std::uint32_t seed) : engine_(seed) {}

    std::size_t below(std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine_);
    }

    // Bytes biased toward what the parsers look at, with ill-formed UTF-8.
    std::string text(std::size_t maxPieces = 24) {
        static const std::vector<std::string> pieces = {" ",
                                                        "\t",
                                                        "\n",
                                                        "\r",
                                                        "\r\n",
                                                        "\v",
                                                        ":",
                                                        ",",
                                                        "，",
                                                        "|",
                                                        "#",
                                                        "/",
                                                        "?",
                                                        "=",
                                                        "%",
                                                        "[",
                                                        "]",
                                                        "@",
                                                        "http://",
                                                        "https://",
                                                        "h",
                                                        "a.com",
                                                        "method://",
                                                        "excludeFilter://",
                                                        "GET",
                                                        "X-A",
                                                        "ß",
                                                        "SS",
                                                        "Σ",
                                                        "ﬁ",
                                                        "\u2028",
                                                        "\u0085",
                                                        "\u3000",
                                                        "e\u0301",
                                                        "👍🏽",
                                                        "\xFF",
                                                        "\xC3",
                                                        "\xE2\x80",
                                                        "\xED\xA0\x80",
                                                        "\xF4\x90\x80\x80",
                                                        "\xC0\xAF",
                                                        "0",
                                                        "65536",
                                                        std::string(1, '\0')};
        std::string out;
        std::size_t count = below(maxPieces + 1);
        for (std::size_t i = 0; i < count; ++i) {
            if (below(4) == 0) {
                out.push_back(static_cast<char>(below(256)));
            } else {
                out += pieces[below(pieces.size())];
            }
        }
        return out;
    }

    JSON json(int depth = 0) {
        static const char* keys[] = {"id",        "name",       "value",          "headersText",
                                     "stage",     "isEnabled",  "rules",          "urlContains",
                                     "methods",   "sourceApps", "statusCodeText", "responseBody",
                                     "rulesText", "matchText",  "targetURL",      "excludeFilter"};
        switch (below(depth > 3 ? 6 : 8)) {
            case 0:
                return nullptr;
            case 1:
                return below(2) == 0;
            case 2:
                return static_cast<std::int64_t>(below(1000)) - 500;
            case 3:
                return 1.5;
            case 4:
                return text::validUTF8(text(6));
            case 5:
                return below(2) ? Uuid::random().string() : std::string("request");
            case 6: {
                JSON array = JSON::array();
                for (std::size_t i = below(4); i > 0; --i) array.push_back(json(depth + 1));
                return array;
            }
            default: {
                JSON object = JSON::object();
                for (std::size_t i = below(9); i > 0; --i)
                    object[keys[below(std::size(keys))]] = json(depth + 1);
                return object;
            }
        }
    }

private:
    std::mt19937 engine_;
};

template <class T>
void decodeAndRoundTrip(const JSON& json) {
    auto decoded = T::fromJSON(json);
    if (!decoded) {
        EXPECT_FALSE(decoded.error().empty());
        return;
    }
    JSON encoded = decoded->toJSON();
    (void)encoded.dump();
    auto again = T::fromJSON(encoded);
    ASSERT_TRUE(again) << encoded.dump();
    EXPECT_EQ(*again, *decoded) << encoded.dump();
}

void decodeEveryRecord(const JSON& json) {
    decodeAndRoundTrip<HTTPHeader>(json);
    decodeAndRoundTrip<CORSRule>(json);
    decodeAndRoundTrip<CORSConfiguration>(json);
    decodeAndRoundTrip<MockRule>(json);
    decodeAndRoundTrip<ForwardRuleEntry>(json);
    decodeAndRoundTrip<ForwardRuleGroup>(json);
    (void)decodeArray<ForwardRuleGroup>(json);
}

}  // namespace

TEST(Fuzz, TextHelpersAcceptAnyBytes) {
    RandomInput random(20240611);
    for (int i = 0; i < 3000; ++i) {
        std::string a = random.text();
        std::string b = random.text(4);
        std::string valid = text::validUTF8(a);
        EXPECT_EQ(text::validUTF8(valid), valid);
        EXPECT_LE(text::trimmed(a).size(), a.size());
        (void)text::trimmedWhitespace(a);
        (void)text::isBlank(a);
        (void)text::splitLinesKeepingEmpty(a);
        (void)text::splitLinesDroppingEmpty(a);
        (void)text::methodTokens(a);
        (void)text::listTokens(a);
        (void)text::uppercased(a);
        (void)text::lowercased(a);
        (void)text::characterCount(a);
        (void)text::localizedStandardCompare(a, b);
        if (auto range = text::findIgnoringCase(a, b)) {
            EXPECT_LE(range->first, range->second);
            EXPECT_LE(range->second, a.size());
        }
        (void)SourceAppPolicy::allows(b, a);
    }
}

TEST(Fuzz, RuleTextParsersReturnErrorsNotCrashes) {
    RandomInput random(7);
    for (int i = 0; i < 3000; ++i) {
        std::string input = random.text();
        auto headers = HeaderParser::parse(input);
        if (!headers) {
            EXPECT_GE(headers.error().lineNumber, 1);
            (void)headers.error().description();
        }
        (void)ForwardRuleEntry::fromLegacyLine(input);
        auto imported = ForwardRuleEntry::importResult(input);
        EXPECT_TRUE(std::is_sorted(imported.skippedLineNumbers.begin(), imported.skippedLineNumbers.end()));
        ForwardRuleGroup group;
        (void)importIntoGroup(group, input);
        (void)group.parsedRules();
        if (auto target = RequestForwardTarget::parse(input, 1)) (void)target->forwardedPath(random.text(4));
        (void)RequestForwardRule::fromLegacyLine(input, 1);
        MockRule mock;
        mock.statusCodeText = input;
        (void)mock.statusCode();
        (void)firstForwardMatch({ForwardRuleGroup::make(Uuid::random(), "G", input, std::nullopt, true)},
                                random.text(), random.text(2));
    }
}

TEST(Fuzz, JSONDecodersRejectMalformedDocuments) {
    RandomInput random(99);
    // Valid documents of every record, to be mutated one member at a time.
    HTTPHeader header = HTTPHeader::make(Uuid::random(), "X-A", "1", std::nullopt,
                                         HeaderInjectionStage::response, true, {"/api", "GET", "x"});
    const JSON valid[] = {
        header.toJSON(),
        CORSConfiguration{{{Uuid::random(), "/api", true}}}.toJSON(),
        MockRule{Uuid::random(), "/api", "GET", "404", "{}", false}.toJSON(),
        ForwardRuleGroup::make(Uuid::random(), "G", "a.com http://h:1", std::nullopt, true).toJSON(),
    };
    for (int i = 0; i < 3000; ++i) {
        decodeEveryRecord(random.json());
        JSON mutated = valid[random.below(std::size(valid))];
        auto member = std::next(mutated.begin(), static_cast<std::ptrdiff_t>(random.below(mutated.size())));
        if (random.below(3) == 0) {
            mutated.erase(member.key());
        } else {
            *member = random.json(2);
        }
        decodeEveryRecord(mutated);
        JSON lenient = JSON::parse(random.text(), nullptr, false);
        if (!lenient.is_discarded()) decodeEveryRecord(lenient);
    }
}

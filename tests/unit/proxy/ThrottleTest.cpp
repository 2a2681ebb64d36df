#include "services/proxy/Throttle.hpp"

#include <gtest/gtest.h>

using namespace orlinth;

TEST(ThrottleRule, MatchingAndItsJSONForm) {
    ThrottleRule rule{Uuid::random(), " /Video ", 200, 1000, 0, true};
    EXPECT_TRUE(rule.matches("http://cdn.test/video/a.mp4"));
    EXPECT_FALSE(rule.matches("http://cdn.test/audio"));
    EXPECT_EQ(rule.diagnosticText(), "/Video");

    ThrottleRule everything{Uuid::random(), "", 0, 0, 50, true};
    EXPECT_TRUE(everything.matches("http://any.test/"));
    EXPECT_EQ(everything.diagnosticText(), "*");
    auto nothing = everything;
    nothing.uploadKiBps = 0;
    EXPECT_FALSE(nothing.matches("http://any.test/")) << "a rule without figures changes nothing";
    auto disabled = everything;
    disabled.isEnabled = false;
    const std::vector<ThrottleRule> rules{disabled, rule, everything};
    EXPECT_EQ(firstThrottle(rules, "http://x/video")->id, rule.id);
    EXPECT_EQ(firstThrottle(rules, "http://x/other")->id, everything.id);
    EXPECT_EQ(firstThrottleForEverything(rules)->id, everything.id);
    EXPECT_EQ(firstThrottleForEverything({disabled, rule}), nullptr);

    auto json = rule.toJSON();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "urlContains", "latencyMs", "downloadKiBps",
                                              "uploadKiBps", "isEnabled"}));
    EXPECT_EQ(ThrottleRule::fromJSON(json).value(), rule);
    auto fraction = json;
    fraction["latencyMs"] = 200.0;
    EXPECT_EQ(ThrottleRule::fromJSON(fraction).value(), rule) << "a whole number written with a fraction";
    for (auto wrong : {JSON("200"), JSON(1.5), JSON(nullptr)}) {
        auto bad = json;
        bad["latencyMs"] = wrong;
        EXPECT_FALSE(ThrottleRule::fromJSON(bad)) << wrong.dump();
    }
    auto missing = json;
    missing.erase("uploadKiBps");
    EXPECT_FALSE(ThrottleRule::fromJSON(missing));
}

TEST(RateLine, PiecesQueueOneAfterTheOtherAtTheRate) {
    RateLine line(100);  // 102,400 bytes a second
    EXPECT_EQ(line.pieceSize(), 5120u);
    const auto first = line.reserve(10240);
    const auto second = line.reserve(10240);
    // The second piece goes one tenth of a second after the first.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(second - first).count(), 100);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GT(first, now);
    EXPECT_LE(first, now + std::chrono::milliseconds(101));

    // A faster rate applies to the pieces reserved after the change.
    line.setRate(1000);
    const auto third = line.reserve(102400);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(third - second).count(), 100);
    EXPECT_EQ(RateLine(1).pieceSize(), 1024u);
    EXPECT_EQ(RateLine(100000).pieceSize(), 65536u);
}

TEST(ThrottlePlan, ConnectionsOfOneRuleShareItsLines) {
    ThrottleRule rule{Uuid::random(), "", 250, 100, 0, true};
    auto one = ThrottlePlan::of(rule);
    auto two = ThrottlePlan::of(rule);
    EXPECT_EQ(one.latency, std::chrono::milliseconds(250));
    ASSERT_TRUE(one.download);
    EXPECT_EQ(one.download, two.download);
    EXPECT_FALSE(one.upload);
    // An edit of the rule's rate reaches the line its connections use.
    rule.downloadKiBps = 200;
    auto three = ThrottlePlan::of(rule);
    EXPECT_EQ(three.download, one.download);
    EXPECT_EQ(one.download->bytesPerSecond(), 200.0 * 1024);
    ThrottleRule other{Uuid::random(), "", 0, 100, 0, true};
    EXPECT_NE(ThrottlePlan::of(other).download, one.download);
}

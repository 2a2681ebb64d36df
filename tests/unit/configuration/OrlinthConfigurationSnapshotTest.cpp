#include "core/configuration/OrlinthConfigurationSnapshot.hpp"

#include <gtest/gtest.h>

#include "ConfigurationTestRules.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

OrlinthConfigurationSnapshot sampleSnapshot() {
    OrlinthConfigurationSnapshot snapshot;
    snapshot.forwardRuleGroups = {forwardGroup("API", {forwardEntry("/api", "http://127.0.0.1:3000")})};
    snapshot.headerRules = {headerRule("X-A: 1")};
    snapshot.corsRules = {corsRule("/c", false)};
    snapshot.mockRules = {mockRule("/m", "201", "{\"ok\":true}")};
    snapshot.sourceApps = "chromium\nfirefox-esr";
    return snapshot;
}

}  // namespace

TEST(OrlinthConfigurationSnapshot, JSONHasTheSevenMembersInFieldOrderAndRoundTrips) {
    auto snapshot = sampleSnapshot();
    auto json = snapshot.toJSON();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "appIdentifier", "forwardRuleGroups",
                                              "headerRules", "corsRules", "mockRules", "sourceApps"}));
    EXPECT_EQ(json["schemaVersion"], 1);
    EXPECT_EQ(json["appIdentifier"], "com.tamblewick.orlinth");

    auto decoded = OrlinthConfigurationSnapshot::decode(json.dump());
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(*decoded, snapshot);
}

TEST(OrlinthConfigurationSnapshot, DecodingNeedsAllSevenMembersWithTheirTypes) {
    auto complete = sampleSnapshot().toJSON();
    complete["unknownExtra"] = {1, 2};
    complete["appIdentifier"] = "com.example.other";
    complete["schemaVersion"] = 2;
    auto lenient = OrlinthConfigurationSnapshot::fromJSON(complete);
    ASSERT_TRUE(lenient) << "extra members are ignored; version and identifier are checked elsewhere";
    EXPECT_EQ(lenient->schemaVersion, 2);
    EXPECT_EQ(lenient->appIdentifier, "com.example.other");

    for (const char* member : {"schemaVersion", "appIdentifier", "forwardRuleGroups", "headerRules",
                               "corsRules", "mockRules", "sourceApps"}) {
        auto missing = complete;
        missing.erase(member);
        auto result = OrlinthConfigurationSnapshot::fromJSON(missing);
        ASSERT_FALSE(result) << member;
        EXPECT_EQ(result.error().description(), std::string("配置快照无法读取：缺少成员 ") + member + "。");
    }

    struct WrongType {
        const char* member;
        JSON value;
    };
    const WrongType wrong[] = {{"schemaVersion", "1"},
                               {"schemaVersion", 1.5},
                               {"appIdentifier", 7},
                               {"forwardRuleGroups", JSON::object()},
                               {"headerRules", JSON::array({1})},
                               {"corsRules", nullptr},
                               {"mockRules", "[]"},
                               {"sourceApps", JSON::array()}};
    for (const auto& w : wrong) {
        auto changed = complete;
        changed[w.member] = w.value;
        auto result = OrlinthConfigurationSnapshot::fromJSON(changed);
        ASSERT_FALSE(result) << w.member << " = " << w.value.dump();
        EXPECT_NE(result.error().description().find(w.member), std::string::npos)
            << result.error().description();
    }

    for (const char* text : {"", "[]", "{\"schemaVersion\":1", "\xff\xfe", "null"}) {
        auto result = OrlinthConfigurationSnapshot::decode(text);
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().description().starts_with("配置快照无法读取："))
            << result.error().description();
    }
}

TEST(OrlinthConfigurationSnapshot, ConversionsWithTheConfiguration) {
    ProxyConfiguration configuration;
    configuration.listenPort = 1234;
    configuration.targetPort = 9;
    configuration.rewriteToLocalhost = true;
    configuration.interceptHTTPS = false;
    auto sample = sampleSnapshot();
    configuration.additionalHeaders = sample.headerRules;
    configuration.cors.rules = sample.corsRules;
    configuration.forwardRuleGroups = sample.forwardRuleGroups;
    configuration.mockRules = sample.mockRules;
    configuration.sourceApps = sample.sourceApps;

    EXPECT_EQ(OrlinthConfigurationSnapshot::fromConfiguration(configuration), sample);

    auto back = sample.configuration(4321);
    EXPECT_EQ(back.listenPort, 4321);
    EXPECT_EQ(back.targetPort, 3000);
    EXPECT_FALSE(back.rewriteToLocalhost);
    EXPECT_TRUE(back.configureSystemProxy);
    EXPECT_TRUE(back.interceptHTTPS);
    EXPECT_EQ(back.additionalHeaders, sample.headerRules);
    EXPECT_EQ(back.cors.rules, sample.corsRules);
    EXPECT_EQ(back.forwardRuleGroups, sample.forwardRuleGroups);
    EXPECT_EQ(back.mockRules, sample.mockRules);
    EXPECT_EQ(back.sourceApps, sample.sourceApps);
}

TEST(OrlinthConfigurationSnapshot, LaterSettingsAreOptionalAndWrittenOnlyWhenNotTheDefaults) {
    // A snapshot written before the settings existed reads with their
    // defaults and writes back exactly as it was.
    const auto before = sampleSnapshot().toJSON();
    auto old = OrlinthConfigurationSnapshot::fromJSON(before);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->interceptPorts, "443");
    EXPECT_EQ(old->upstreamCAFile, "");
    EXPECT_EQ(old->toJSON().dump(), before.dump());

    auto snapshot = sampleSnapshot();
    snapshot.interceptPorts = "443, 8443";
    snapshot.upstreamCAFile = "/etc/corp.pem";
    snapshot.mapLocalRules = {MapLocalRule{Uuid::random(), "/assets", "GET", "/srv/site", false}};
    auto json = snapshot.toJSON();
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "appIdentifier", "forwardRuleGroups",
                                              "headerRules", "corsRules", "mockRules", "sourceApps",
                                              "interceptPorts", "upstreamCAFile", "mapLocalRules"}));
    EXPECT_EQ(OrlinthConfigurationSnapshot::fromJSON(json).value(), snapshot);
    EXPECT_EQ(snapshot.configuration(0).interceptPorts, "443, 8443");
    EXPECT_EQ(OrlinthConfigurationSnapshot::fromConfiguration(snapshot.configuration(0)), snapshot);

    for (const char* member : {"interceptPorts", "upstreamCAFile"}) {
        auto wrong = json;
        wrong[member] = 443;
        auto result = OrlinthConfigurationSnapshot::fromJSON(wrong);
        ASSERT_FALSE(result) << member;
        EXPECT_EQ(result.error().description(),
                  std::string("配置快照无法读取：成员 ") + member + " 应为字符串。");
    }
    auto notArray = json;
    notArray["mapLocalRules"] = "x";
    EXPECT_EQ(OrlinthConfigurationSnapshot::fromJSON(notArray).error().description(),
              "配置快照无法读取：成员 mapLocalRules 应为数组。");
    auto badRule = json;
    badRule["mapLocalRules"][0].erase("localPath");
    EXPECT_FALSE(OrlinthConfigurationSnapshot::fromJSON(badRule));
}

#include "core/model/ProxyConfiguration.hpp"
#include "core/model/ProxyConfigurationStore.hpp"
#include "core/model/SourceAppPolicy.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace orlinth;

TEST(SourceAppPolicy, TokensAndAllows) {
    using V = std::vector<std::string>;
    for (const char* selection : {"Safari, Google Chrome", "Safari，Google Chrome", "Safari\nGoogle Chrome",
                                  "Safari\tGoogle Chrome", " Safari \r\n Google Chrome \n"}) {
        EXPECT_EQ(SourceAppPolicy::tokens(selection), (V{"Safari", "Google Chrome"})) << selection;
    }
    EXPECT_TRUE(SourceAppPolicy::tokens(" ,，\n\t \u3000").empty());

    struct Case {
        std::optional<std::string> name;
        std::string selection;
        bool allowed;
    };
    const Case cases[] = {
        {"Google Chrome Beta", "Google Chrome", true},
        {"Google Chrome Canary", "Google Chrome", true},
        {"google chrome", "Google Chrome", true},
        {"Firefox", "Google Chrome", false},
        {std::nullopt, "Google Chrome", true},
        {"", "Google Chrome", true},
        {"Anything", "", true},
        {"Anything", " , \n", true},
        {"msedge", "Safari\nEdge", true},
        {"firefox-esr", "chromium\nfirefox", true},
        {"ÄPFEL-Browser", "äpfel", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SourceAppPolicy::allows(c.name, c.selection), c.allowed) << c.name.value_or("<none>");
        ProxyConfiguration configuration;
        configuration.sourceApps = c.selection;
        EXPECT_EQ(configuration.allowsSourceApp(c.name), c.allowed);
        EXPECT_EQ(configuration.allowsHTTPSInterceptionSourceApp(c.name), c.allowed);
    }
    ProxyConfiguration blank;
    blank.sourceApps = " ,\n";
    EXPECT_FALSE(blank.requiresSourceAppMatching());
    blank.sourceApps = "chromium";
    EXPECT_TRUE(blank.requiresSourceAppMatching());
}

// The resolver reports a display name and the process's executable name; a
// token may match either.
TEST(SourceAppPolicy, SelectionMatchesTheDisplayNameOrTheExecutableName) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> executable;
        std::string selection;
        bool allowed;
    };
    const Case cases[] = {
        {"Firefox", "firefox-esr", "chromium\nfirefox-esr", true},  // only the executable matches
        {"Microsoft Edge", "msedge", "Edge", true},                 // only the display name matches
        {"Chromium", "chromium", "chromium", true},
        {"curl", "curl", "chromium\nfirefox-esr", false},
        {std::nullopt, "curl", "chromium", false},  // a known executable alone decides
        {"", "", "chromium", true},                 // nothing known: selected
        {std::nullopt, std::nullopt, "chromium", true},
        {"curl", "curl", " , ", true},  // empty selection: every application
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("<none>") + "/" + c.executable.value_or("<none>"));
        EXPECT_EQ(SourceAppPolicy::allows(c.name, c.executable, c.selection), c.allowed);
        ProxyConfiguration configuration;
        configuration.sourceApps = c.selection;
        EXPECT_EQ(configuration.allowsSourceApp(c.name, c.executable), c.allowed);
        EXPECT_EQ(configuration.allowsHTTPSInterceptionSourceApp(c.name, c.executable), c.allowed);
    }
}

TEST(ProxyConfiguration, DefaultIsComputedOnce) {
    const ProxyConfiguration& first = ProxyConfiguration::defaultConfiguration();
    EXPECT_EQ(first.listenPort, 9090);
    EXPECT_EQ(first.targetPort, 3000);
    ASSERT_EQ(first.additionalHeaders.size(), 1u);
    const HTTPHeader& header = first.additionalHeaders[0];
    EXPECT_EQ(header.name, "X-Orlinth");
    EXPECT_EQ(header.value, "macOS");
    EXPECT_EQ(header.headersText, "X-Orlinth: macOS");
    EXPECT_EQ(header.stage, HeaderInjectionStage::request);
    EXPECT_TRUE(header.isEnabled);
    EXPECT_EQ(header.rules, HeaderMatchRules{});
    EXPECT_FALSE(first.rewriteToLocalhost);
    EXPECT_TRUE(first.configureSystemProxy);
    EXPECT_TRUE(first.interceptHTTPS);
    EXPECT_TRUE(first.cors.rules.empty());
    EXPECT_TRUE(first.forwardRuleGroups.empty());
    EXPECT_TRUE(first.mockRules.empty());

    ProxyConfiguration fromOtherThread;
    std::thread([&] { fromOtherThread = ProxyConfiguration::defaultConfiguration(); }).join();
    EXPECT_EQ(fromOtherThread, first);
    EXPECT_EQ(&ProxyConfiguration::defaultConfiguration(), &first);
}

TEST(ProxyConfiguration, EqualityIsMemberWiseAndOrdered) {
    auto a = ForwardRuleGroup::make(Uuid::random(), "A", "a.com http://h:1", std::nullopt, true);
    auto b = ForwardRuleGroup::make(Uuid::random(), "B", "b.com http://h:2", std::nullopt, true);
    ProxyConfiguration x;
    x.forwardRuleGroups = {a, b};
    ProxyConfiguration y = x;
    EXPECT_EQ(x, y);
    y.forwardRuleGroups = {b, a};
    EXPECT_NE(x, y);
}

TEST(ProxyConfigurationStore, SnapshotsAreImmutableAcrossUpdates) {
    ProxyConfiguration initial;
    initial.sourceApps = "old";
    ProxyConfigurationStore store(initial);
    auto before = store.snapshot();
    ProxyConfiguration changed = initial;
    changed.sourceApps = "new";
    changed.listenPort = 0;
    store.update(changed);
    EXPECT_EQ(before->sourceApps, "old");
    EXPECT_EQ(store.snapshot()->sourceApps, "new");
    EXPECT_EQ(store.snapshot()->listenPort, 0);
    EXPECT_EQ(store.snapshot().get(), store.snapshot().get());  // a snapshot shares, never copies
}

TEST(ProxyConfigurationStore, SnapshotsCarryTheirOwnCompiledForwardRules) {
    auto groupFor = [](std::string target) {
        std::vector<ForwardRuleEntry> entries{{Uuid::random(), "example.com", std::move(target), {}, {}}};
        return ForwardRuleGroup::make(Uuid::random(), "G", {}, std::move(entries), true);
    };
    auto hostFor = [](const ProxyConfiguration& configuration) -> std::string {
        const auto* compiled = configuration.compiledForwardRules.get();
        if (!compiled) return "not compiled";
        auto match = compiled->firstMatch("http://example.com/x", "GET");
        if (!match) return "error";
        return *match ? (*match)->target.host : "none";
    };
    ProxyConfiguration initial;
    initial.forwardRuleGroups = {groupFor("http://first:1")};
    ProxyConfigurationStore store(initial);
    auto before = store.snapshot();
    EXPECT_EQ(hostFor(*before), "first");

    // A copy never carries the rules of its original: edited, it would
    // otherwise be matched with the old ones.
    ProxyConfiguration edited = *before;
    EXPECT_EQ(hostFor(edited), "not compiled");
    EXPECT_EQ(edited, *before);
    edited.forwardRuleGroups = {groupFor("http://second:2")};
    store.update(std::move(edited));
    EXPECT_EQ(hostFor(*store.snapshot()), "second");
    EXPECT_EQ(hostFor(*before), "first");

    // A broken group is compiled as its error, as matching it directly fails.
    ProxyConfiguration broken;
    broken.forwardRuleGroups = {groupFor("not a target")};
    store.update(broken);
    EXPECT_EQ(hostFor(*store.snapshot()), "error");
}

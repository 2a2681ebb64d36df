/*
 * Exercises loading, saving, importing, exporting and updating the configuration against a real
 * preference file in a temporary folder. The fixture chains a file store, a wrapper that records
 * transactions on their way to it, and a notification center that reads the file at the moment of
 * a post. The repository writes through the wrapper, while put and documentText go straight to the
 * file, so a test can plant raw values or compare bytes without adding to the record. Two plain
 * tests at the end merge snapshots in memory and locate the default store.
 */
#include "core/configuration/OrlinthConfigurationRepository.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "ConfigurationTestRules.hpp"
#include "core/configuration/OrlinthConfigurationValidator.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/configuration/OrlinthJSONOutput.hpp"
#include "core/configuration/OrlinthNotificationNames.hpp"
#include "core/platform/FilePreferenceStore.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

// Records every transaction it passes on to the real store.
class RecordingStore : public PreferenceStore {
public:
    explicit RecordingStore(std::shared_ptr<PreferenceStore> inner) : inner_(std::move(inner)) {}
    PreferenceValues read() const override { return inner_->read(); }
    // The change runs inside the inner store's own update, so the recorded transaction is the one
    // computed from the values current at that moment. A change that yields no transaction is
    // passed on and leaves no record.
    PreferenceStoreStatus update(const Change& change) override {
        // The change still runs and is recorded, but the inner store is not written. The returned
        // error looks like a rename refused by a read-only file system.
        if (failCommits) {
            if (auto transaction = change(inner_->read())) transactions.push_back(*transaction);
            return PreferenceStoreError{"/nowhere/preferences.json", "rename", EROFS};
        }
        return inner_->update([&](const PreferenceValues& current) {
            auto transaction = change(current);
            if (transaction) transactions.push_back(*transaction);
            return transaction;
        });
    }
    std::vector<PreferenceTransaction> transactions;
    bool failCommits = false;

private:
    std::shared_ptr<PreferenceStore> inner_;
};

// Records posts together with what the store held at that moment.
class RecordingNotificationCenter : public DistributedNotificationCenter {
public:
    explicit RecordingNotificationCenter(std::shared_ptr<PreferenceStore> store) : store_(std::move(store)) {}
    // The views are copied into strings because they may not outlive the call, and the store is
    // read here so that a post sent before the write would show old values.
    void post(std::string_view name, std::string_view object) override {
        posts.push_back({std::string(name), std::string(object), store_->read()});
    }
    struct Post {
        std::string name;
        std::string object;
        PreferenceValues storeAtPost;
    };
    std::vector<Post> posts;

private:
    std::shared_ptr<PreferenceStore> store_;
};

// The order of the members matters: the folder must exist before the file store, and that store
// before the two wrappers the repository is built from. Destruction runs backwards, so the folder
// goes last.
class RepositoryTest : public ::testing::Test {
protected:
    TemporaryDirectory home;
    std::shared_ptr<FilePreferenceStore> file =
        std::make_shared<FilePreferenceStore>(home.path() / "com.tamblewick.orlinth");
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>(file);
    std::shared_ptr<RecordingNotificationCenter> center = std::make_shared<RecordingNotificationCenter>(file);
    OrlinthConfigurationRepository repository{store, center};

    const ProxyConfiguration& defaults() const { return ProxyConfiguration::defaultConfiguration(); }

    // A failed ASSERT returns only from this helper; the test is marked failed but carries on.
    void put(PreferenceTransaction transaction) { ASSERT_TRUE(file->commit(transaction)); }
    std::string documentText() const { return readFile(file->documentPath()); }

    // Each call draws new identifiers, so a test that compares rules must keep one copy. The
    // values are partly not normalized: "chromium, curl" is stored as "chromium\ncurl".
    static OrlinthConfigurationSnapshot sample() {
        OrlinthConfigurationSnapshot snapshot;
        snapshot.forwardRuleGroups = {
            forwardGroup("API", {forwardEntry("/api", "http://127.0.0.1:3000/v1")})};
        snapshot.headerRules = {headerRule("X-A: 1")};
        snapshot.corsRules = {corsRule("/c")};
        snapshot.mockRules = {mockRule("/m", "201", " {\"ok\":true} ")};
        snapshot.sourceApps = "chromium, curl";
        return snapshot;
    }
};

// Header rules compared without their identifiers.
std::vector<std::string> headerTexts(const std::vector<HTTPHeader>& rules) {
    std::vector<std::string> texts;
    // Identifiers are left out because rules parsed from header text get new ones. "X-B|2|X-B:
    // 2|on" reads as name, value, text and state.
    for (const auto& rule : rules)
        texts.push_back(rule.name + "|" + rule.value + "|" + rule.headersText + "|" +
                        (rule.isEnabled ? "on" : "off"));
    return texts;
}

}  // namespace

TEST_F(RepositoryTest, EmptyStoreLoadsTheDefaults) {
    auto snapshot = repository.loadSnapshot();
    EXPECT_EQ(snapshot.schemaVersion, 1);
    EXPECT_EQ(snapshot.appIdentifier, "com.tamblewick.orlinth");
    EXPECT_EQ(snapshot.forwardRuleGroups, defaults().forwardRuleGroups);
    EXPECT_EQ(snapshot.mockRules, defaults().mockRules);
    EXPECT_EQ(snapshot.corsRules, defaults().cors.rules);
    EXPECT_EQ(snapshot.sourceApps, defaults().sourceApps);
    // The parse of the default rules' text: same content, fresh identifiers.
    EXPECT_EQ(headerTexts(snapshot.headerRules),
              (std::vector<std::string>{"X-Orlinth|macOS|X-Orlinth: macOS|on"}));
    // With nothing stored, the header text is parsed. Legacy text that is present but cannot be
    // parsed takes another path and yields the default rules with their own identifiers, as the
    // next test shows.
    EXPECT_NE(snapshot.headerRules.front().id, defaults().additionalHeaders.front().id);
    EXPECT_TRUE(store->transactions.empty()) << "loading writes nothing";
}

TEST_F(RepositoryTest, HeaderRulesFallBackToTheLegacyHeaderText) {
    // The stored bytes are valid JSON, but one bad identifier makes the whole value unusable, so
    // the legacy text is read. Its blank line is skipped and the padding around "two words" is
    // trimmed.
    put(PreferenceTransaction()
            .set("headerRules", PreferenceValue::bytes(R"([{"id":"not a uuid"}])"))
            .set("headers", PreferenceValue::string("X-Legacy: 1\n\nX-Two:  two words ")));
    EXPECT_EQ(headerTexts(repository.loadSnapshot().headerRules),
              (std::vector<std::string>{"X-Legacy|1|X-Legacy: 1|on", "X-Two|two words|X-Two: two words|on"}));

    // Unparseable legacy text gives the default rules themselves.
    put(PreferenceTransaction().set("headers", PreferenceValue::string("no colon here")));
    // A put changes only the keys it names, so the unusable headerRules from the first step are
    // still there and the load still gets as far as the legacy text.
    EXPECT_EQ(repository.loadSnapshot().headerRules, defaults().additionalHeaders);

    // Header rules stored as text rather than bytes are not read.
    put(PreferenceTransaction()
            .set("headerRules", PreferenceValue::string("[]"))
            .set("headers", PreferenceValue::string("X-B: 2")));
    // Read as bytes, "[]" would mean an empty list; getting X-B instead shows that a value of the
    // wrong type counts as absent.
    EXPECT_EQ(headerTexts(repository.loadSnapshot().headerRules),
              (std::vector<std::string>{"X-B|2|X-B: 2|on"}));

    // Valid stored rules win over the legacy text.
    put(PreferenceTransaction().set("headerRules", PreferenceValue::bytes("[]")));
    // An empty array is a valid choice of no rules and must not trigger the fallback.
    EXPECT_TRUE(repository.loadSnapshot().headerRules.empty());
}

TEST_F(RepositoryTest, CORSRulesFallBackToTheLegacySingleRule) {
    // The identifiers in the expected rules are blank and never compared, since the legacy keys
    // hold none.
    struct Case {
        const char* label;
        PreferenceTransaction stored;
        std::optional<CORSRule> expected;  // nothing: the default rules
    };
    // A missing enableCORS counts as on. A URL of only spaces counts as no legacy rule and leads
    // to the defaults, and an unreadable corsRules value does not block the legacy key.
    Case cases[] = {
        {"padded URL, no flag",
         PreferenceTransaction().set("corsURLRule", PreferenceValue::string("  /api \n")),
         CORSRule{{}, "/api", true}},
        {"flag false",
         PreferenceTransaction()
             .set("corsURLRule", PreferenceValue::string("/api"))
             .set("enableCORS", PreferenceValue::boolean(false)),
         CORSRule{{}, "/api", false}},
        {"flag true",
         PreferenceTransaction()
             .set("corsURLRule", PreferenceValue::string("/api"))
             .set("enableCORS", PreferenceValue::boolean(true)),
         CORSRule{{}, "/api", true}},
        {"only spaces", PreferenceTransaction().set("corsURLRule", PreferenceValue::string("   ")),
         std::nullopt},
        {"undecodable corsRules",
         PreferenceTransaction()
             .set("corsRules", PreferenceValue::bytes("{"))
             .set("corsURLRule", PreferenceValue::string("/x")),
         CORSRule{{}, "/x", true}},
    };
    for (auto& c : cases) {
        // A folder of its own keeps the keys of one case from reaching the next.
        TemporaryDirectory folder;
        auto caseStore = std::make_shared<FilePreferenceStore>(folder.path());
        ASSERT_TRUE(caseStore->commit(c.stored));
        auto rules = OrlinthConfigurationRepository(caseStore, center).loadSnapshot().corsRules;
        if (!c.expected) {
            EXPECT_EQ(rules, defaults().cors.rules) << c.label;
            continue;
        }
        // ASSERT ends the test here, before rules[0] could be read from an empty list.
        ASSERT_EQ(rules.size(), 1u) << c.label;
        EXPECT_EQ(rules[0].urlContains, c.expected->urlContains) << c.label;
        EXPECT_EQ(rules[0].isEnabled, c.expected->isEnabled) << c.label;
    }

    auto stored = corsRule("/stored", false);
    put(PreferenceTransaction()
            .set("corsRules", PreferenceValue::bytes(encodeArray(std::vector{stored}).dump()))
            .set("corsURLRule", PreferenceValue::string("/legacy")));
    // The identifier and the disabled state come back unchanged, which the legacy key could not
    // supply.
    EXPECT_EQ(repository.loadSnapshot().corsRules, std::vector{stored});
}

TEST_F(RepositoryTest, OtherCollectionsFallBackOnTheirOwn) {
    auto mock = mockRule("/m");
    put(PreferenceTransaction()
            .set("forwardRuleGroups", PreferenceValue::bytes("not json"))
            .set("mockRules", PreferenceValue::bytes(encodeArray(std::vector{mock}).dump()))
            .set("sourceApps", PreferenceValue::integer(3)));
    auto snapshot = repository.loadSnapshot();
    EXPECT_EQ(snapshot.forwardRuleGroups, defaults().forwardRuleGroups);
    // The unreadable forward rules fall back alone; the mock rules stored beside them are still
    // used.
    EXPECT_EQ(snapshot.mockRules, std::vector{mock});
    // A missing key gives the default selection, whereas a key holding the wrong type gives empty
    // text.
    EXPECT_EQ(snapshot.sourceApps, "") << "a non-string value reads as empty text";

    put(PreferenceTransaction()
            .set("mockRules", PreferenceValue::bytes(R"({"not":"an array"})"))
            .set("sourceApps", PreferenceValue::string(" chromium，curl\n\n")));
    snapshot = repository.loadSnapshot();
    // Valid JSON of the wrong shape is treated like unreadable bytes.
    EXPECT_EQ(snapshot.mockRules, defaults().mockRules);
    // The full-width comma separates entries just as the plain one does, and padding and empty
    // lines are dropped.
    EXPECT_EQ(snapshot.sourceApps, "chromium\ncurl");
}

TEST_F(RepositoryTest, SaveWritesEveryKeyInOneTransactionInOrder) {
    ASSERT_TRUE(repository.saveSnapshot(sample(), false));
    // The keys must change together; split over several transactions, another reader could load a
    // half-saved configuration.
    ASSERT_EQ(store->transactions.size(), 1u);
    std::vector<std::string> operations;
    // An operation without a value is a deletion.
    for (const auto& operation : store->transactions[0].operations())
        operations.push_back((operation.value ? "set " : "delete ") + operation.key);
    // The store is empty here, so deletions are issued whether or not the key exists. The last
    // four keys are deleted because the sample leaves those settings at their defaults.
    EXPECT_EQ(operations, (std::vector<std::string>{
                              "delete listenPort", "delete targetPort", "set rewriteToLocalhost",
                              "set configureSystemProxy", "set interceptHTTPS", "delete enableCORS",
                              "delete corsURLRule", "set headerRules", "set forwardRuleGroups",
                              "set corsRules", "set mockRules", "set sourceApps", "delete interceptPorts",
                              "delete upstreamCAFile", "delete mapLocalRules", "delete throttleRules"}));
}

TEST_F(RepositoryTest, SaveStoresTheNormalizedSnapshotAndClearsLegacyKeys) {
    // The first four keys are legacy ones that a save removes. The header text and the two system
    // proxy keys must survive it.
    put(PreferenceTransaction()
            .set("listenPort", PreferenceValue::integer(9090))
            .set("targetPort", PreferenceValue::integer(3000))
            .set("enableCORS", PreferenceValue::boolean(true))
            .set("corsURLRule", PreferenceValue::string("/old"))
            .set("rewriteToLocalhost", PreferenceValue::boolean(true))
            .set("headers", PreferenceValue::string("X-Legacy: 1"))
            .set("systemProxySnapshot", PreferenceValue::bytes("{}"))
            .set("systemProxyAppliedPort", PreferenceValue::integer(41234)));

    auto snapshot = sample();
    ASSERT_TRUE(repository.saveSnapshot(snapshot, false));
    auto values = file->read();
    for (const char* removed : {"listenPort", "targetPort", "enableCORS", "corsURLRule"})
        EXPECT_FALSE(values.contains(removed)) << removed;
    // The planted true becomes false: a save writes fixed values for these three flags whatever
    // was stored before.
    EXPECT_EQ(values.boolean("rewriteToLocalhost"), false);
    EXPECT_EQ(values.boolean("configureSystemProxy"), true);
    EXPECT_EQ(values.boolean("interceptHTTPS"), true);
    EXPECT_EQ(values.string("headers"), "X-Legacy: 1") << "the legacy header text is never touched";
    EXPECT_EQ(values.bytes("systemProxySnapshot"), "{}");
    EXPECT_EQ(values.integer("systemProxyAppliedPort"), 41234);

    // Normalized separately from the same snapshot. The byte comparisons below work only because
    // normalization keeps identifiers.
    auto normalized = OrlinthConfigurationValidator::normalizedSnapshot(snapshot);
    ASSERT_TRUE(normalized);
    // The compact form of the JSON writer: field order, every "/" as "\/".
    auto compact = [](const JSON& value) { return OrlinthJSONOutput::encode(value, false).value(); };
    EXPECT_EQ(values.bytes("headerRules"), compact(encodeArray(normalized->headerRules)));
    EXPECT_EQ(values.bytes("forwardRuleGroups"), compact(encodeArray(normalized->forwardRuleGroups)));
    EXPECT_EQ(values.bytes("corsRules"), compact(encodeArray(normalized->corsRules)));
    EXPECT_EQ(values.bytes("mockRules"), compact(encodeArray(normalized->mockRules)));
    EXPECT_NE(values.bytes("forwardRuleGroups")->find(R"("http:\/\/127.0.0.1:3000\/v1")"), std::string::npos);
    for (const char* key : {"headerRules", "forwardRuleGroups", "corsRules", "mockRules"}) {
        const auto bytes = values.bytes(key).value_or("");
        // Each slash must follow a backslash. The JSON text opens with a bracket, so a slash is
        // never at index 0 and at - 1 stays in range.
        for (std::size_t at = bytes.find('/'); at != std::string::npos; at = bytes.find('/', at + 1))
            EXPECT_EQ(bytes[at - 1], '\\') << key << ": " << bytes;
    }
    EXPECT_EQ(values.string("sourceApps"), "chromium\ncurl");
    EXPECT_EQ(repository.loadSnapshot(), *normalized);
}

TEST_F(RepositoryTest, NotificationIsPostedOnceAfterTheWriteOnlyWhenAsked) {
    ASSERT_TRUE(repository.saveSnapshot(sample(), false));
    ASSERT_TRUE(repository.reset(false));
    EXPECT_TRUE(center->posts.empty());

    auto changed = sample();
    changed.sourceApps = "curl";
    ASSERT_TRUE(repository.saveSnapshot(changed, true));
    ASSERT_EQ(center->posts.size(), 1u);
    EXPECT_EQ(center->posts[0].name, "com.tamblewick.orlinth.configurationChanged");
    EXPECT_EQ(center->posts[0].name, OrlinthNotificationNames::configurationChanged);
    EXPECT_EQ(center->posts[0].object, "com.tamblewick.orlinth");
    EXPECT_EQ(center->posts[0].storeAtPost.string("sourceApps"), "curl") << "posted after the write";

    ASSERT_TRUE(repository.reset(true));
    ASSERT_TRUE(repository.importSnapshotData(changed.toJSON().dump(), ImportMode::replace, true));
    ASSERT_TRUE(repository.saveConfiguration(changed.configuration(0), true));
    // One post from the save above plus one each from the reset, the import and the configuration
    // save.
    EXPECT_EQ(center->posts.size(), 4u);
}

TEST_F(RepositoryTest, FailuresWriteNothingAndPostNothing) {
    ASSERT_TRUE(repository.saveSnapshot(sample(), false));
    auto before = documentText();
    // The first save was recorded too; clearing the list lets the check below expect it empty.
    store->transactions.clear();

    auto invalid = sample();
    invalid.mockRules.push_back(mockRule("/x", "700"));
    // The added status 700 lies outside 100-599. One bad rule beside a valid one is enough to
    // refuse the whole save.
    auto validation = repository.saveSnapshot(invalid, true);
    ASSERT_FALSE(validation);
    ASSERT_TRUE(validation.error().validationError());
    EXPECT_EQ(validation.error().description(), "MOCK 响应状态码需要是 100-599。");

    auto badHeader = sample();
    badHeader.headerRules = {headerRule("X A: 1")};
    auto parser = repository.saveConfiguration(badHeader.configuration(0), true);
    ASSERT_FALSE(parser);
    // A header name may not contain a space. The parser's own error type is kept, so callers can
    // tell it from a validation error.
    EXPECT_TRUE(parser.error().as<HeaderParserError>());

    EXPECT_TRUE(store->transactions.empty());
    EXPECT_TRUE(center->posts.empty());
    EXPECT_EQ(documentText(), before);

    // A store that cannot write is reported, not taken for success.
    store->failCommits = true;
    // The snapshot is valid, so the failure can come only from the store.
    auto unwritten = repository.saveSnapshot(sample(), true);
    ASSERT_FALSE(unwritten);
    ASSERT_TRUE(unwritten.error().as<PreferenceStoreError>());
    // Callers can tell a failed write from bad rules, and nothing is announced for a write that
    // did not happen.
    EXPECT_FALSE(unwritten.error().validationError());
    EXPECT_TRUE(center->posts.empty());
}

TEST_F(RepositoryTest, ResetStoresTheDefaultRules) {
    ASSERT_TRUE(repository.saveSnapshot(sample(), false));
    ASSERT_TRUE(repository.reset(false));
    auto expected = OrlinthConfigurationValidator::normalizedSnapshot(
        OrlinthConfigurationSnapshot::fromConfiguration(defaults()));
    ASSERT_TRUE(expected);
    auto loaded = repository.loadSnapshot();
    EXPECT_EQ(loaded, *expected);
    // After a reset the rules come from stored bytes and keep the default identifier, unlike a
    // load from an empty store, which parses the text anew.
    EXPECT_EQ(loaded.headerRules, defaults().additionalHeaders)
        << "the default rule itself, identifier included";
}

TEST_F(RepositoryTest, ConfigurationRoundTrip) {
    auto configuration = sample().configuration(8080);
    configuration.rewriteToLocalhost = true;
    ASSERT_TRUE(repository.saveConfiguration(configuration, false));
    auto loaded = repository.loadConfiguration();
    // The listen port is not kept: a save deletes its key and a load gives 0. The rewrite flag set
    // to true above is lost in the same way.
    EXPECT_EQ(loaded.listenPort, 0);
    EXPECT_EQ(loaded.targetPort, 3000);
    EXPECT_FALSE(loaded.rewriteToLocalhost);
    EXPECT_TRUE(loaded.configureSystemProxy);
    EXPECT_TRUE(loaded.interceptHTTPS);
    EXPECT_EQ(loaded.forwardRuleGroups.size(), 1u);
    EXPECT_EQ(loaded.additionalHeaders.front().name, "X-A");
    EXPECT_EQ(loaded.cors.rules.front().urlContains, "/c");
    // The body is content, so its outer spaces survive, while fields such as the source app list
    // are trimmed.
    EXPECT_EQ(loaded.mockRules.front().responseBody, " {\"ok\":true} ");
    EXPECT_EQ(loaded.sourceApps, "chromium\ncurl");
}

TEST_F(RepositoryTest, ExportIsTheNormalizedSnapshotAsPrettySortedJSON) {
    ASSERT_TRUE(repository.saveSnapshot(sample(), false));
    // Stored text that is not normalized yet is exported normalized.
    put(PreferenceTransaction().set("sourceApps", PreferenceValue::string("curl, wget")));

    // The list planted as "curl, wget" comes out as "curl\nwget", so the export normalizes what it
    // loads and does not copy the stored text.
    auto exported = repository.exportSnapshot();
    ASSERT_TRUE(exported) << exported.error().description();
    EXPECT_NE(exported->find('\n'), std::string::npos) << "pretty printed";
    EXPECT_NE(exported->find("http:\\/\\/127.0.0.1:3000\\/v1"), std::string::npos) << "slashes escaped";
    std::vector<std::size_t> positions;
    // The keys are listed alphabetically; rising positions in the export prove the sorting. The
    // last entry includes its value, which also pins the spaces around the colon.
    for (const char* key : {"\"appIdentifier\"", "\"corsRules\"", "\"forwardRuleGroups\"", "\"headerRules\"",
                            "\"mockRules\"", "\"schemaVersion\"", "\"sourceApps\" : \"curl\\nwget\""}) {
        positions.push_back(exported->find(key));
        EXPECT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

    auto reimported = OrlinthConfigurationSnapshot::decode(*exported);
    ASSERT_TRUE(reimported);
    EXPECT_EQ(reimported->sourceApps, "curl\nwget");
    EXPECT_EQ(reimported->forwardRuleGroups, repository.loadSnapshot().forwardRuleGroups);

    auto invalid = sample();
    // A save would refuse status 42, so it is planted in the file directly. Loading lets it
    // through and the export reports it.
    invalid.mockRules = {mockRule("/x", "42")};
    put(PreferenceTransaction().set("mockRules",
                                    PreferenceValue::bytes(encodeArray(invalid.mockRules).dump())));
    auto failed = repository.exportSnapshot();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description(), "MOCK 响应状态码需要是 100-599。");
}

TEST_F(RepositoryTest, ReplaceImportStoresTheImportedSnapshot) {
    ASSERT_TRUE(repository.saveSnapshot(sample(), false));
    OrlinthConfigurationSnapshot imported;
    imported.appIdentifier = "com.example.elsewhere";
    imported.corsRules = {corsRule(" /only ")};
    imported.sourceApps = "";
    ASSERT_TRUE(repository.importSnapshotData(imported.toJSON().dump(), ImportMode::replace, false));
    auto loaded = repository.loadSnapshot();
    // A replacing import drops stored rules that the imported snapshot does not have.
    EXPECT_TRUE(loaded.forwardRuleGroups.empty());
    EXPECT_TRUE(loaded.headerRules.empty());
    // The URL is trimmed from " /only " while the imported identifier is kept.
    EXPECT_EQ(loaded.corsRules, (std::vector{CORSRule{imported.corsRules[0].id, "/only", true}}));
    EXPECT_EQ(loaded.sourceApps, "") << "an empty selection is stored as such";
    // The key holds empty text and is not deleted; a missing key would bring back the default
    // selection on the next load.
    EXPECT_EQ(file->read().string("sourceApps"), "");
    // The foreign identifier in the import is accepted but does not take over the store's own.
    EXPECT_EQ(loaded.appIdentifier, "com.tamblewick.orlinth");
}

TEST_F(RepositoryTest, UnreadableOrUnsupportedImportsChangeNothing) {
    ASSERT_TRUE(repository.saveSnapshot(sample(), false));
    auto before = documentText();
    store->transactions.clear();

    auto version2 = sample().toJSON();
    version2["schemaVersion"] = 2;
    // The replacing mode checks the version as it stands in the data, so version 2 is refused.
    auto replace = repository.importSnapshotData(version2.dump(), ImportMode::replace, true);
    ASSERT_FALSE(replace);
    EXPECT_EQ(replace.error().description(), "不支持的配置 schemaVersion：2。");

    auto incomplete = sample().toJSON();
    incomplete.erase("mockRules");
    // Valid JSON without a required key, malformed JSON and empty input must all end in the same
    // error type.
    for (const std::string& data : {incomplete.dump(), std::string("{not json"), std::string()}) {
        auto result = repository.importSnapshotData(data, ImportMode::merge, true);
        ASSERT_FALSE(result) << data;
        EXPECT_TRUE(result.error().as<OrlinthSnapshotDecodingError>()) << data;
    }
    EXPECT_TRUE(store->transactions.empty());
    EXPECT_TRUE(center->posts.empty());
    EXPECT_EQ(documentText(), before);

    // The merge sets the schema version, so the same file merges.
    ASSERT_TRUE(repository.importSnapshotData(version2.dump(), ImportMode::merge, true));
    EXPECT_EQ(center->posts.size(), 1u);
}

TEST_F(RepositoryTest, MergeReplacesByIdentifierInPlaceAndAppendsTheRest) {
    auto stored = sample();
    auto second = forwardGroup("Second", {forwardEntry("/two", "http://127.0.0.1:2")});
    stored.forwardRuleGroups.push_back(second);
    ASSERT_TRUE(repository.saveSnapshot(stored, false));
    auto current = repository.loadSnapshot();

    OrlinthConfigurationSnapshot imported;
    auto replacement = current.forwardRuleGroups[0];
    replacement.name = "Replaced";
    auto added = forwardGroup("Added", {forwardEntry("/three", "http://127.0.0.1:3")});
    // The new group is listed first, yet it must end up last: a known identifier keeps its stored
    // place and the others are appended, giving Replaced, Second, Added.
    imported.forwardRuleGroups = {added, replacement};
    auto mock = mockRule("/new");
    imported.mockRules = {mock};
    imported.sourceApps = "";

    ASSERT_TRUE(repository.importSnapshotData(imported.toJSON().dump(), ImportMode::merge, false));
    auto merged = repository.loadSnapshot();
    ASSERT_EQ(merged.forwardRuleGroups.size(), 3u);
    EXPECT_EQ(merged.forwardRuleGroups[0].id, current.forwardRuleGroups[0].id);
    EXPECT_EQ(merged.forwardRuleGroups[0].name, "Replaced");
    EXPECT_EQ(merged.forwardRuleGroups[1].id, second.id);
    EXPECT_EQ(merged.forwardRuleGroups[2].id, added.id);
    // The import has no header or CORS rules; in a merge that means nothing to add, not a wish to
    // remove.
    EXPECT_EQ(merged.headerRules, current.headerRules);
    EXPECT_EQ(merged.corsRules, current.corsRules);
    ASSERT_EQ(merged.mockRules.size(), 2u);
    EXPECT_EQ(merged.mockRules[1].id, mock.id);
    EXPECT_EQ(merged.sourceApps, current.sourceApps) << "an empty imported selection keeps the stored one";

    imported.forwardRuleGroups.clear();
    imported.sourceApps = " firefox ";
    ASSERT_TRUE(repository.importSnapshotData(imported.toJSON().dump(), ImportMode::merge, false));
    // A selection that is not empty replaces the stored one as a whole; the two lists are not
    // joined.
    EXPECT_EQ(repository.loadSnapshot().sourceApps, "firefox");
}

TEST_F(RepositoryTest, UpdateChangesWhatIsStoredAtThatMomentWhileOtherWritersWait) {
    ASSERT_TRUE(repository.saveSnapshot(sample(), false));
    // Loaded before the other writer's change, this copy serves only for its counts. An update
    // built on it would lose that writer's rule.
    auto stale = repository.loadSnapshot();

    // Another process's writer and reader of the same domain.
    auto otherStore = std::make_shared<FilePreferenceStore>(file->directory());
    // No notification center is needed here because the update below does not ask for a post.
    OrlinthConfigurationRepository other(otherStore, nullptr);
    ASSERT_TRUE(other.update(
        [](OrlinthConfigurationSnapshot& stored) -> OrlinthConfigurationRepository::Status {
            stored.corsRules.push_back(corsRule("/theirs"));
            return std::monostate{};
        },
        false));
    // The write below runs on the very thread that holds the lock, so it can only time out. The
    // short limit keeps that wait brief.
    otherStore->setLockTimeout(std::chrono::milliseconds(100));

    auto ours = headerRule("X-Ours: 1");
    // The outer optional tells whether the callback ran, the status inside it how the write ended.
    std::optional<PreferenceStoreStatus> otherWriteDuringChange;
    std::size_t corsRulesReadDuringChange = 0;
    auto stored = repository.update(
        [&](OrlinthConfigurationSnapshot& snapshot) -> OrlinthConfigurationRepository::Status {
            EXPECT_EQ(snapshot.corsRules.size(), stale.corsRules.size() + 1) << "sees the other's write";
            otherWriteDuringChange = otherStore->set("probe", PreferenceValue::boolean(true));
            corsRulesReadDuringChange = other.loadSnapshot().corsRules.size();
            snapshot.headerRules.push_back(ours);
            return std::monostate{};
        },
        true);
    ASSERT_TRUE(stored) << stored.error().description();

    ASSERT_TRUE(otherWriteDuringChange);
    EXPECT_FALSE(*otherWriteDuringChange) << "a second writer waits until the update is written";
    EXPECT_EQ(corsRulesReadDuringChange, stale.corsRules.size() + 1) << "readers take no lock";
    auto loaded = repository.loadSnapshot();
    EXPECT_EQ(*stored, loaded) << "returns the normalized snapshot as stored";
    EXPECT_EQ(loaded.corsRules.back().urlContains, "/theirs");
    EXPECT_EQ(loaded.headerRules.back().id, ours.id);
    EXPECT_EQ(loaded.headerRules.back().name, "X-Ours") << "normalized";
    // The write that timed out left nothing behind, not even after the lock was released.
    EXPECT_FALSE(file->read().contains("probe"));
    ASSERT_EQ(center->posts.size(), 1u);
    // Equal bytes show that the post came after the new header rules were in the file.
    EXPECT_EQ(center->posts[0].storeAtPost.bytes("headerRules"), file->read().bytes("headerRules"));
}

TEST_F(RepositoryTest, UpdateThatIsRefusedThrowsOrCannotLockWritesNothing) {
    ASSERT_TRUE(repository.saveSnapshot(sample(), false));
    auto before = documentText();
    store->transactions.clear();
    auto addRule = [](OrlinthConfigurationSnapshot& snapshot) -> OrlinthConfigurationRepository::Status {
        snapshot.corsRules.push_back(corsRule("/added"));
        return std::monostate{};
    };

    auto refused = repository.update(
        [](OrlinthConfigurationSnapshot& snapshot) -> OrlinthConfigurationRepository::Status {
            // The edit is made before the error is returned, so this also checks that a refused
            // snapshot is discarded.
            snapshot.corsRules.clear();
            return OrlinthConfigurationError(
                OrlinthConfigurationValidationError::invalidHeader("refused by the caller"));
        },
        true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "refused by the caller");

    auto invalid = repository.update(
        [](OrlinthConfigurationSnapshot& snapshot) -> OrlinthConfigurationRepository::Status {
            // Here the callback succeeds and the refusal comes from validation afterwards.
            snapshot.mockRules.push_back(mockRule("/x", "700"));
            return std::monostate{};
        },
        true);
    ASSERT_FALSE(invalid);
    ASSERT_TRUE(invalid.error().validationError());

    // The exception must reach the caller, and the lock must be given up on the way.
    EXPECT_THROW(repository.update(
                     [](OrlinthConfigurationSnapshot&) -> OrlinthConfigurationRepository::Status {
                         throw std::runtime_error("abandoned");
                     },
                     true),
                 std::runtime_error);

    // An flock belongs to the open file description, so this second handle blocks the store even
    // within one process. There is no O_CREAT because the lock file has to exist from the earlier
    // save.
    int holder = ::open((file->directory() / FilePreferenceStore::lockName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    // The recording wrapper forwards to this store, so its timeout also governs the repository's
    // update.
    file->setLockTimeout(std::chrono::milliseconds(150));
    bool changeCalled = false;
    auto locked = repository.update(
        [&](OrlinthConfigurationSnapshot& snapshot) {
            changeCalled = true;
            return addRule(snapshot);
        },
        true);
    ::close(holder);
    ASSERT_FALSE(locked);
    ASSERT_TRUE(locked.error().as<PreferenceStoreError>());
    EXPECT_NE(locked.error().description().find("锁定"), std::string::npos) << locked.error().description();
    // The callback runs only once the lock is held; calling it earlier would show it values that
    // another writer may still change.
    EXPECT_FALSE(changeCalled);

    EXPECT_TRUE(store->transactions.empty());
    EXPECT_TRUE(center->posts.empty());
    EXPECT_EQ(documentText(), before);

    // The lock is free again after the exception and the timeout.
    ASSERT_TRUE(repository.update(addRule, false));
    EXPECT_EQ(repository.loadSnapshot().corsRules.back().urlContains, "/added");
}

TEST_F(RepositoryTest, UpdateThatChangesNothingLeavesTheDocumentAlone) {
    ASSERT_TRUE(repository.saveSnapshot(sample(), false));
    struct stat before {};
    ASSERT_EQ(::stat(file->documentPath().c_str(), &before), 0);
    auto stored = repository.update(
        [](OrlinthConfigurationSnapshot&) -> OrlinthConfigurationRepository::Status {
            return std::monostate{};
        },
        true);
    ASSERT_TRUE(stored);
    // The caller still gets the full snapshot although no write took place.
    EXPECT_EQ(*stored, repository.loadSnapshot());
    struct stat after {};
    ASSERT_EQ(::stat(file->documentPath().c_str(), &after), 0);
    // Replacing the file by renaming a new one over it would give the path another inode.
    EXPECT_EQ(after.st_ino, before.st_ino) << "not rewritten";
    EXPECT_EQ(center->posts.size(), 1u) << "a saving command still announces its save";
}

TEST_F(RepositoryTest, LaterSettingsAreStoredOnlyWhileTheyDifferFromTheDefaults) {
    // A store written before the settings existed loads with their defaults
    // and a save leaves its document without them.
    const auto rules = sample();
    ASSERT_TRUE(repository.saveSnapshot(rules, false));
    // Kept to the end of the test, where returning all settings to their defaults must restore
    // these exact bytes.
    const std::string before = documentText();
    EXPECT_EQ(before.find("interceptPorts"), std::string::npos);
    EXPECT_EQ(before.find("upstreamCAFile"), std::string::npos);
    EXPECT_EQ(repository.loadSnapshot().interceptPorts, "443");
    EXPECT_EQ(repository.loadConfiguration().interceptPorts, "443");

    auto set = repository.update(
        [](OrlinthConfigurationSnapshot& snapshot) -> OrlinthConfigurationRepository::Status {
            // The ports are given with a space and stored as "443, 8443". The padded URL and path
            // of the rule below are trimmed as well.
            snapshot.interceptPorts = "443 8443";
            snapshot.upstreamCAFile = "/etc/corp.pem";
            snapshot.mapLocalRules = {MapLocalRule{Uuid::random(), " /assets ", "", "/srv/site ", true}};
            return std::monostate{};
        },
        false);
    ASSERT_TRUE(set) << set.error().description();
    auto values = file->read();
    EXPECT_EQ(values.string("interceptPorts"), "443, 8443");
    EXPECT_EQ(values.string("upstreamCAFile"), "/etc/corp.pem");
    EXPECT_EQ(repository.loadConfiguration().interceptPorts, "443, 8443");
    EXPECT_EQ(repository.loadConfiguration().upstreamCAFile, "/etc/corp.pem");
    ASSERT_TRUE(values.bytes("mapLocalRules"));
    ASSERT_EQ(repository.loadConfiguration().mapLocalRules.size(), 1u);
    EXPECT_EQ(repository.loadConfiguration().mapLocalRules[0].urlContains, "/assets");
    EXPECT_EQ(repository.loadConfiguration().mapLocalRules[0].localPath, "/srv/site");

    // A map-local rule needs an absolute path.
    auto relative = repository.update(
        [](OrlinthConfigurationSnapshot& snapshot) -> OrlinthConfigurationRepository::Status {
            // Index 0 is the rule stored by the previous update; this test depends on that order.
            snapshot.mapLocalRules[0].localPath = "site";
            return std::monostate{};
        },
        false);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().description(), "本地映射的路径需要是绝对路径：site。");

    // A bad list is refused and writes nothing.
    auto refused = repository.update(
        [](OrlinthConfigurationSnapshot& snapshot) -> OrlinthConfigurationRepository::Status {
            // A range is refused when its end, here 3000, is smaller than its start, 3999.
            snapshot.interceptPorts = "3999-3000";
            return std::monostate{};
        },
        false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "拦截端口范围“3999-3000”无效：结束端口小于起始端口。");
    EXPECT_EQ(file->read().string("interceptPorts"), "443, 8443");

    // A merging import without the settings keeps them; a replacing one
    // takes the snapshot as it is, defaults included.
    const std::string old = OrlinthJSONOutput::encode(rules.toJSON(), false).value();
    ASSERT_TRUE(repository.importSnapshotData(old, ImportMode::merge, false));
    EXPECT_EQ(repository.loadSnapshot().interceptPorts, "443, 8443");
    EXPECT_EQ(repository.loadSnapshot().mapLocalRules.size(), 1u);
    ASSERT_TRUE(repository.importSnapshotData(old, ImportMode::replace, false));
    EXPECT_TRUE(repository.loadSnapshot().mapLocalRules.empty());
    EXPECT_EQ(repository.loadSnapshot().interceptPorts, "443");
    EXPECT_EQ(repository.loadSnapshot().upstreamCAFile, "");
    EXPECT_EQ(documentText(), before) << "back to the document of before";
}

TEST(OrlinthConfigurationRepositoryMerge, LaterImportedElementsReplaceEarlierOnesOfTheSameIdentifier) {
    OrlinthConfigurationSnapshot current;
    current.corsRules = {corsRule("/a"), corsRule("/b")};
    // The first and the third rule now share an identifier, which the merge has to cope with.
    current.corsRules.push_back(CORSRule{current.corsRules[0].id, "/duplicate", true});
    current.schemaVersion = 7;

    OrlinthConfigurationSnapshot imported;
    auto fresh = corsRule("/fresh");
    // The first element matches a stored rule; the last repeats the identifier of the new rule
    // just before it.
    imported.corsRules = {CORSRule{current.corsRules[0].id, "/a2", false}, fresh,
                          CORSRule{fresh.id, "/fresh2", true}};
    auto merged = OrlinthConfigurationRepository::merged(current, imported);
    std::vector<std::string> urls;
    for (const auto& rule : merged.corsRules) urls.push_back(rule.urlContains);
    // Only the first stored match is replaced, so "/duplicate" stays. "/fresh" is appended and
    // then overwritten in place by "/fresh2", which leaves four rules.
    EXPECT_EQ(urls, (std::vector<std::string>{"/a2", "/b", "/duplicate", "/fresh2"}));
    // The 7 in the current snapshot is not carried over; a merge sets the version itself.
    EXPECT_EQ(merged.schemaVersion, 1);
}

TEST(OrlinthDefaultsTest, AppDefaultsIsTheDomainUnderXDGConfigHome) {
    TemporaryDirectory home;
    // Has to be set before the store is obtained, so that the test writes to the temporary folder
    // and not to the user's own settings.
    ScopedEnvironment config("XDG_CONFIG_HOME", home.path().string());
    auto store = OrlinthDefaults::appDefaults();
    ASSERT_TRUE(store->set("probe", PreferenceValue::boolean(true)));
    // The test never creates the domain folder, so the first write must do so.
    EXPECT_TRUE(std::filesystem::exists(home.path() / "com.tamblewick.orlinth" / "preferences.json"));
    EXPECT_EQ(OrlinthDefaults::appIdentifier, "com.tamblewick.orlinth");
}

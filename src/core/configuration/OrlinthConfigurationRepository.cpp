/*
 * Loads the rule configuration from the preference store and writes it back. Loading goes through
 * snapshotFrom, where each key falls back by itself, so one unreadable list does not disturb the
 * others. Both ways of writing end in transactionFor, which expects a snapshot the validator has
 * already normalized: update does load, change and normalization inside the store's callback,
 * while saveSnapshot normalizes first and commits through write. A validator refusal or a store
 * failure returns as an error before the notification is posted.
 */
#include "core/configuration/OrlinthConfigurationRepository.hpp"

#include <algorithm>

#include "core/configuration/OrlinthConfigurationValidator.hpp"
#include "core/configuration/OrlinthJSONOutput.hpp"
#include "core/configuration/OrlinthNotificationNames.hpp"
#include "core/model/SourceAppPolicy.hpp"
#include "core/model/Text.hpp"

namespace orlinth {
namespace {

namespace Keys {
// These names are the stored format. After renaming one, values saved under the old name are no
// longer found and the setting loads as if it had never been stored.
constexpr const char* forwardRuleGroups = "forwardRuleGroups";
constexpr const char* headerRules = "headerRules";
constexpr const char* corsRules = "corsRules";
constexpr const char* mockRules = "mockRules";
constexpr const char* sourceApps = "sourceApps";
constexpr const char* rewriteToLocalhost = "rewriteToLocalhost";
constexpr const char* configureSystemProxy = "configureSystemProxy";
constexpr const char* interceptHTTPS = "interceptHTTPS";
// Written only when they differ from their defaults.
constexpr const char* interceptPorts = "interceptPorts";
constexpr const char* upstreamCAFile = "upstreamCAFile";
// Written only when not empty.
constexpr const char* mapLocalRules = "mapLocalRules";
constexpr const char* throttleRules = "throttleRules";
// Keys of the older layout: read as fallbacks or deleted.
constexpr const char* listenPort = "listenPort";
constexpr const char* targetPort = "targetPort";
constexpr const char* enableCORS = "enableCORS";
constexpr const char* corsURLRule = "corsURLRule";
constexpr const char* headers = "headers";
}  // namespace Keys

// The array stored under `key` when it holds bytes that decode as records of T.
template <class T>
std::optional<std::vector<T>> storedArray(const PreferenceValues& values, const char* key) {
    // Parsing runs without exceptions: malformed bytes give a discarded value, which ends as
    // nullopt just like an absent key or records that do not decode. A list that decodes to no
    // elements is still a present result, so callers keep it and do not bring the defaults back.
    auto data = values.bytes(key);
    if (!data) return std::nullopt;
    auto json = JSON::parse(*data, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    auto decoded = decodeArray<T>(json);
    if (!decoded) return std::nullopt;
    return std::move(decoded).value();
}

// The default configuration, computed (with its scan of the installed
// applications) only when a key is missing and its default is needed.
const ProxyConfiguration& fallback() {
    return ProxyConfiguration::defaultConfiguration();
}

// Tries the stored rule list, then the legacy header text, then the default rules joined into one
// text. Either text passes through HeaderParser; if it does not parse, the default rules are
// returned as they are.
std::vector<HTTPHeader> loadHeaderRules(const PreferenceValues& values) {
    if (auto stored = storedArray<HTTPHeader>(values, Keys::headerRules)) return std::move(*stored);
    std::string headerText;
    if (auto legacy = values.string(Keys::headers)) {
        headerText = *legacy;
    } else {
        const auto& rules = fallback().additionalHeaders;
        for (std::size_t i = 0; i < rules.size(); ++i) {
            // The newline goes between rules only: two default rules "A: 1" and "B: 2" give "A:
            // 1\nB: 2", with no empty line at the end for the parser to meet.
            if (i > 0) headerText += '\n';
            headerText += text::trimmed(rules[i].headersText);
        }
    }
    auto parsed = HeaderParser::parse(headerText);
    if (!parsed) return fallback().additionalHeaders;
    return std::move(parsed).value();
}

std::vector<CORSRule> loadCORSRules(const PreferenceValues& values) {
    if (auto stored = storedArray<CORSRule>(values, Keys::corsRules)) return std::move(*stored);
    if (auto legacy = values.string(Keys::corsURLRule)) {
        auto urlContains = text::trimmed(*legacy);
        // A legacy text that is blank after trimming defines no rule, so it leads to the default
        // rules and not to a rule with an empty match text.
        if (!urlContains.empty()) {
            // A missing enableCORS counts as enabled, while a present one that yields no boolean
            // counts as disabled. The legacy layout has no identifier, so each load makes a new
            // random one; it becomes stable once a write has stored corsRules.
            bool isEnabled =
                !values.contains(Keys::enableCORS) || values.boolean(Keys::enableCORS).value_or(false);
            return {CORSRule{Uuid::random(), std::move(urlContains), isEnabled}};
        }
    }
    return fallback().cors.rules;
}

// Only an absent key gives the default apps. A present key without tokens gives an empty text, so
// a deliberately emptied list stays empty. Tokens "a" and "b" are joined as "a\nb".
std::string loadSourceApps(const PreferenceValues& values) {
    if (!values.contains(Keys::sourceApps)) return fallback().sourceApps;
    std::string joined;
    for (const auto& token : SourceAppPolicy::tokens(values.string(Keys::sourceApps).value_or(""))) {
        if (!joined.empty()) joined += '\n';
        joined += token;
    }
    return joined;
}

// Compact JSON of a rule list, as stored: the JSON writer's compact form, so
// every "/" is written as "\/". Text that is not UTF-8 is written with
// replacement characters.
template <class T>
std::optional<std::string> encodedArray(const std::vector<T>& rules) {
    auto encoded = OrlinthJSONOutput::encode(encodeArray(rules), false);
    if (!encoded) return std::nullopt;
    return std::move(encoded).value();
}

// Replaces the first element with the same identifier in place, else appends.
template <class T>
void mergeByIdentifier(std::vector<T>& current, const std::vector<T>& imported) {
    // The search also covers elements appended earlier in this loop, so an identifier that occurs
    // twice in `imported` ends up once, with the later element. Current [A, B] and imported [B2,
    // C], where B2 has the identifier of B, give [A, B2, C].
    for (const auto& element : imported) {
        auto same = std::find_if(current.begin(), current.end(),
                                 [&](const T& existing) { return existing.id == element.id; });
        if (same != current.end())
            *same = element;
        else
            current.push_back(element);
    }
}

// Builds the snapshot from one set of values without touching the store, so the same code serves
// plain loads and the callback of update. The schema version and the application identifier are
// not read from the store; they keep the snapshot's initial values.
OrlinthConfigurationSnapshot snapshotFrom(const PreferenceValues& values) {
    OrlinthConfigurationSnapshot snapshot;
    if (auto groups = storedArray<ForwardRuleGroup>(values, Keys::forwardRuleGroups))
        snapshot.forwardRuleGroups = std::move(*groups);
    else
        snapshot.forwardRuleGroups = fallback().forwardRuleGroups;
    snapshot.headerRules = loadHeaderRules(values);
    snapshot.corsRules = loadCORSRules(values);
    if (auto mocks = storedArray<MockRule>(values, Keys::mockRules))
        snapshot.mockRules = std::move(*mocks);
    else
        snapshot.mockRules = fallback().mockRules;
    snapshot.sourceApps = loadSourceApps(values);
    // The four settings from here on are stored only when they differ from their defaults, so an
    // absent key is normal and leaves the snapshot's initial value; the default configuration is
    // not needed for them.
    if (auto ports = values.string(Keys::interceptPorts)) snapshot.interceptPorts = *ports;
    if (auto file = values.string(Keys::upstreamCAFile)) snapshot.upstreamCAFile = *file;
    if (auto rules = storedArray<MapLocalRule>(values, Keys::mapLocalRules))
        snapshot.mapLocalRules = std::move(*rules);
    if (auto rules = storedArray<ThrottleRule>(values, Keys::throttleRules))
        snapshot.throttleRules = std::move(*rules);
    return snapshot;
}

// The writes of one save of a normalized snapshot, in a fixed key order.
PreferenceTransaction transactionFor(const OrlinthConfigurationSnapshot& normalized) {
    PreferenceTransaction transaction;
    transaction.remove(Keys::listenPort).remove(Keys::targetPort);
    // A snapshot does not carry these three switches. The constants must agree with those that
    // OrlinthConfigurationSnapshot::configuration sets, or the store would describe another
    // configuration than the one loaded from it.
    transaction.set(Keys::rewriteToLocalhost, PreferenceValue::boolean(false))
        .set(Keys::configureSystemProxy, PreferenceValue::boolean(true))
        .set(Keys::interceptHTTPS, PreferenceValue::boolean(true));
    transaction.remove(Keys::enableCORS).remove(Keys::corsURLRule);
    // A list that cannot be encoded keeps its stored value.
    if (auto data = encodedArray(normalized.headerRules))
        transaction.set(Keys::headerRules, PreferenceValue::bytes(std::move(*data)));
    // Like the header rules above, these lists are written even when empty. Removing the key
    // instead would make the next load take the defaults and undo the deletion of the last rule.
    if (auto data = encodedArray(normalized.forwardRuleGroups))
        transaction.set(Keys::forwardRuleGroups, PreferenceValue::bytes(std::move(*data)));
    if (auto data = encodedArray(normalized.corsRules))
        transaction.set(Keys::corsRules, PreferenceValue::bytes(std::move(*data)));
    if (auto data = encodedArray(normalized.mockRules))
        transaction.set(Keys::mockRules, PreferenceValue::bytes(std::move(*data)));
    transaction.set(Keys::sourceApps, PreferenceValue::string(normalized.sourceApps));
    // Absence stands for the default, so going back to it has to delete the key. Merely skipping
    // the write would leave the previous ports in the store, and the next load would return them.
    if (normalized.interceptPorts == InterceptPorts::defaultText)
        transaction.remove(Keys::interceptPorts);
    else
        transaction.set(Keys::interceptPorts, PreferenceValue::string(normalized.interceptPorts));
    if (normalized.upstreamCAFile.empty())
        transaction.remove(Keys::upstreamCAFile);
    else
        transaction.set(Keys::upstreamCAFile, PreferenceValue::string(normalized.upstreamCAFile));
    // An empty list deletes the key, since a missing key already loads as empty. The encoding is
    // tried only for a non-empty list; if it fails, the key is neither set nor removed.
    if (normalized.mapLocalRules.empty()) {
        transaction.remove(Keys::mapLocalRules);
    } else if (auto data = encodedArray(normalized.mapLocalRules)) {
        transaction.set(Keys::mapLocalRules, PreferenceValue::bytes(std::move(*data)));
    }
    if (normalized.throttleRules.empty()) {
        transaction.remove(Keys::throttleRules);
    } else if (auto data = encodedArray(normalized.throttleRules)) {
        transaction.set(Keys::throttleRules, PreferenceValue::bytes(std::move(*data)));
    }
    return transaction;
}

}  // namespace

OrlinthConfigurationRepository::OrlinthConfigurationRepository(
    std::shared_ptr<PreferenceStore> defaults,
    std::shared_ptr<DistributedNotificationCenter> notificationCenter)
    : defaults_(std::move(defaults)), notificationCenter_(std::move(notificationCenter)) {}

OrlinthConfigurationSnapshot OrlinthConfigurationRepository::loadSnapshot() const {
    // One read of the store, so every collection comes from the same moment.
    return snapshotFrom(defaults_->read());
}

ProxyConfiguration OrlinthConfigurationRepository::loadConfiguration() const {
    return loadSnapshot().configuration(0);
}

Result<OrlinthConfigurationSnapshot, OrlinthConfigurationError> OrlinthConfigurationRepository::update(
    const SnapshotChange& change, bool notify) {
    // The callback can only hand back a transaction or nothing, so the reason for a refusal and
    // the normalized snapshot leave it through these two variables.
    std::optional<OrlinthConfigurationError> refused;
    std::optional<OrlinthConfigurationSnapshot> stored;
    auto committed =
        defaults_->update([&](const PreferenceValues& values) -> std::optional<PreferenceTransaction> {
            auto snapshot = snapshotFrom(values);
            if (auto status = change(snapshot); !status) {
                refused = status.error();
                return std::nullopt;
            }
            // The validator gets the whole changed snapshot, not just the edit, so a stored rule
            // it rejects refuses the update even when `change` did not touch that rule.
            auto normalized = OrlinthConfigurationValidator::normalizedSnapshot(snapshot);
            if (!normalized) {
                refused = normalized.error();
                return std::nullopt;
            }
            stored = std::move(normalized).value();
            return transactionFor(*stored);
        });
    if (!committed) return OrlinthConfigurationError(committed.error());
    // After a refusal `stored` is empty, so this return must stay ahead of both the notification
    // and the dereference at the end.
    if (refused) return std::move(*refused);
    // The commit is durable when it returns: the other process sees it.
    if (notify) postConfigurationChanged();
    return std::move(*stored);
}

// Does not look at the stored rules: anything written since the caller loaded its snapshot is
// overwritten. An edit of the stored configuration belongs in update, which applies it to the
// current state.
OrlinthConfigurationRepository::Status OrlinthConfigurationRepository::saveSnapshot(
    const OrlinthConfigurationSnapshot& snapshot, bool notify) {
    auto normalized = OrlinthConfigurationValidator::normalizedSnapshot(snapshot);
    if (!normalized) return normalized.error();
    return write(*normalized, notify);
}

OrlinthConfigurationRepository::Status OrlinthConfigurationRepository::saveConfiguration(
    const ProxyConfiguration& configuration, bool notify) {
    // Normalization runs twice, here on the configuration and again on the snapshot in
    // saveSnapshot. Fields that fromConfiguration does not copy, such as listenPort, do not reach
    // the store.
    auto normalizedConfiguration = OrlinthConfigurationValidator::normalizedConfiguration(configuration);
    if (!normalizedConfiguration) return normalizedConfiguration.error();
    return saveSnapshot(OrlinthConfigurationSnapshot::fromConfiguration(*normalizedConfiguration), notify);
}

OrlinthConfigurationRepository::Status OrlinthConfigurationRepository::reset(bool notify) {
    return saveSnapshot(
        OrlinthConfigurationSnapshot::fromConfiguration(ProxyConfiguration::defaultConfiguration()), notify);
}

Result<std::string, OrlinthConfigurationError> OrlinthConfigurationRepository::exportSnapshot() const {
    // The normalized form is only exported, not written back. A stored configuration that the
    // validator refuses gives an error and no text.
    auto normalized = OrlinthConfigurationValidator::normalizedSnapshot(loadSnapshot());
    if (!normalized) return normalized.error();
    auto encoded = OrlinthJSONOutput::encode(normalized->toJSON(), true);
    // A snapshot holds only strings, integers, booleans, arrays and objects,
    // which always encode.
    if (!encoded) return OrlinthConfigurationError(encoded.error());
    return std::move(encoded).value();
}

OrlinthConfigurationRepository::Status OrlinthConfigurationRepository::importSnapshotData(
    std::string_view data, ImportMode mode, bool notify) {
    // Decoding comes before any access to the store, so incomplete or malformed input fails
    // without starting an update.
    auto imported = OrlinthConfigurationSnapshot::decode(data);
    if (!imported) return OrlinthConfigurationError(imported.error());
    if (mode == ImportMode::replace) return saveSnapshot(*imported, notify);
    // The merge runs inside update so that it starts from the rules stored at that moment. Merging
    // with a separately loaded snapshot and then saving could revert another writer's change.
    auto stored = update(
        [&](OrlinthConfigurationSnapshot& current) -> Status {
            current = merged(current, *imported);
            return std::monostate{};
        },
        notify);
    if (!stored) return stored.error();
    return std::monostate{};
}

// Works on its arguments alone and does not normalize the result; in an import, update does that
// afterwards. Because defaults in the import do not override, a merge cannot reset a setting:
// stored ports "8443" survive an import that has "443".
OrlinthConfigurationSnapshot OrlinthConfigurationRepository::merged(
    const OrlinthConfigurationSnapshot& current, const OrlinthConfigurationSnapshot& imported) {
    OrlinthConfigurationSnapshot result = current;
    mergeByIdentifier(result.forwardRuleGroups, imported.forwardRuleGroups);
    mergeByIdentifier(result.headerRules, imported.headerRules);
    mergeByIdentifier(result.corsRules, imported.corsRules);
    mergeByIdentifier(result.mockRules, imported.mockRules);
    mergeByIdentifier(result.mapLocalRules, imported.mapLocalRules);
    mergeByIdentifier(result.throttleRules, imported.throttleRules);
    // The app list is replaced as a whole, not united token by token: current "a\nb" with imported
    // "c" gives "c".
    if (!imported.sourceApps.empty()) result.sourceApps = imported.sourceApps;
    // Settings the imported snapshot leaves at their defaults keep the current ones.
    if (imported.interceptPorts != InterceptPorts::defaultText)
        result.interceptPorts = imported.interceptPorts;
    if (!imported.upstreamCAFile.empty()) result.upstreamCAFile = imported.upstreamCAFile;
    // The result is labelled with the current schema version and this application's identifier,
    // whatever the two inputs declared.
    result.schemaVersion = OrlinthConfigurationSnapshot::currentSchemaVersion;
    result.appIdentifier = std::string(OrlinthDefaults::appIdentifier);
    return result;
}

// The notification center may be null; posting then does nothing, and saving works without
// announcements.
void OrlinthConfigurationRepository::postConfigurationChanged() {
    if (notificationCenter_)
        notificationCenter_->post(OrlinthNotificationNames::configurationChanged,
                                  OrlinthDefaults::appIdentifier);
}

// Expects a snapshot that has passed the validator and does not check it again; saveSnapshot, its
// caller, ensures that.
OrlinthConfigurationRepository::Status OrlinthConfigurationRepository::write(
    const OrlinthConfigurationSnapshot& normalized, bool notify) {
    // The commit is durable when it returns: the other process sees it.
    auto committed = defaults_->commit(transactionFor(normalized));
    // Returning here on failure keeps listeners from being told of a change that was not stored.
    if (!committed) return OrlinthConfigurationError(committed.error());
    if (notify) postConfigurationChanged();
    return std::monostate{};
}

}  // namespace orlinth

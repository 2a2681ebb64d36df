#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/configuration/ImportMode.hpp"
#include "core/configuration/OrlinthConfigurationError.hpp"
#include "core/configuration/OrlinthConfigurationSnapshot.hpp"
#include "core/model/ProxyConfiguration.hpp"
#include "core/model/Result.hpp"
#include "core/platform/DistributedNotificationCenter.hpp"
#include "core/platform/PreferenceStore.hpp"

namespace orlinth {

// The only code that reads and writes the rule configuration in the
// application's preference domain. Every write is normalized by the
// validator first and is one transaction of the store; the change
// notification is posted, when asked for, after the write is durable.
//
// Keys: "forwardRuleGroups", "headerRules", "corsRules", "mockRules" (bytes:
// a compact JSON array of the rule records), "sourceApps" (string, one token
// per line), "rewriteToLocalhost", "configureSystemProxy", "interceptHTTPS"
// (booleans, always written as false, true, true), "interceptPorts" and
// "upstreamCAFile" (strings, removed while they hold their defaults "443" and
// "", so a store written before them stays as it was). The legacy keys
// "enableCORS", "corsURLRule" and "headers" are read as fallbacks;
// "listenPort", "targetPort", "enableCORS" and "corsURLRule" are deleted by
// every write; "headers" is never written or deleted. Other keys of the store
// are left alone.
//
// Writers never lose each other's changes: `update` loads, changes,
// normalizes and writes as one transaction of the store, so its change applies
// to the configuration as it is stored at that moment, whoever wrote it last.
// Loads take no lock.
//
// Operations run on the caller's thread and hold no state between calls.
class OrlinthConfigurationRepository {
public:
    using Status = Result<std::monostate, OrlinthConfigurationError>;
    // A change to the stored configuration: it receives the snapshot as stored
    // at this moment (freshly loaded, not normalized) and changes it in place.
    // Returning an error abandons the update with nothing written; so does an
    // exception, which passes through `update` unchanged.
    using SnapshotChange = std::function<Status(OrlinthConfigurationSnapshot& stored)>;

    OrlinthConfigurationRepository(std::shared_ptr<PreferenceStore> defaults,
                                   std::shared_ptr<DistributedNotificationCenter> notificationCenter);

    // The stored rules, each collection falling back on its own; never fails;
    // not normalized.
    OrlinthConfigurationSnapshot loadSnapshot() const;
    // `loadSnapshot` as the configuration the application runs (listen port 0).
    ProxyConfiguration loadConfiguration() const;

    // Load, change, normalize and write as one transaction: no other
    // process's write can come between the load and the write, so nothing it
    // stored is reverted. Readers are not held up; writers wait for each
    // other a bounded time (the store's lock timeout) and a writer that cannot
    // get its turn fails with the store's error and writes nothing. A
    // normalization failure writes nothing either. A result equal to what is
    // stored leaves the store untouched. Posts the notification after the
    // write when `notify` is set and the update succeeded. Returns the
    // normalized snapshot as now stored.
    //
    // `change` may be called while other writers wait: keep it to the
    // in-memory edit (parse arguments, read files and ask the user first).
    Result<OrlinthConfigurationSnapshot, OrlinthConfigurationError> update(const SnapshotChange& change,
                                                                           bool notify);

    // Stores `snapshot` as a whole, replacing every stored rule.
    Status saveSnapshot(const OrlinthConfigurationSnapshot& snapshot, bool notify);
    Status saveConfiguration(const ProxyConfiguration& configuration, bool notify);
    // Stores the default configuration's rules.
    Status reset(bool notify);
    // The stored snapshot, normalized, as pretty JSON with sorted keys.
    Result<std::string, OrlinthConfigurationError> exportSnapshot() const;
    // Decodes a complete snapshot, merges it with the stored one in `merge`
    // mode (as one `update`), normalizes and stores it.
    Status importSnapshotData(std::string_view data, ImportMode mode, bool notify);

    // Posts the configuration-changed notification with the application
    // identifier as its object.
    void postConfigurationChanged();

    // Merging as `importSnapshotData` does in `merge` mode.
    static OrlinthConfigurationSnapshot merged(const OrlinthConfigurationSnapshot& current,
                                               const OrlinthConfigurationSnapshot& imported);

private:
    Status write(const OrlinthConfigurationSnapshot& normalized, bool notify);

    std::shared_ptr<PreferenceStore> defaults_;
    std::shared_ptr<DistributedNotificationCenter> notificationCenter_;
};

}  // namespace orlinth

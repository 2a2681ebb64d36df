#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/PreferenceStore.hpp"
#include "services/system/DesktopProxySettings.hpp"

namespace orlinth {

// Points the desktop's web and secure-web proxies at the local proxy while it
// runs, and puts them back. Before it changes anything it records every
// settings store's earlier state and persists that record in the
// application's preference store, so that a later launch can put the desktop
// back even after a crash.
//
// Not safe for concurrent use; every operation runs the settings tools
// synchronously on the calling thread.
class SystemProxyController {
public:
    using Snapshot = std::map<std::string, ServiceSnapshot>;

    static constexpr std::string_view snapshotKey = "systemProxySnapshot";
    static constexpr std::string_view appliedPortKey = "systemProxyAppliedPort";

    // Loads the persisted record (absent or undecodable data: no record; a
    // port of 0 or above 65535: no port).
    explicit SystemProxyController(
        std::shared_ptr<PreferenceStore> defaults,
        std::vector<std::shared_ptr<DesktopProxyService>> services = desktopProxyServices());

    // Points every settings store at 127.0.0.1:`port`. The first call records
    // and persists the earlier settings before changing any; while a record
    // exists a further call keeps it and only changes the port.
    SystemProxyStatus apply(std::uint16_t port);
    // Writes the recorded settings back and forgets them. On failure the
    // record is kept (and persisted) so that a later call tries again.
    SystemProxyStatus restore();
    // Launch-time clean-up of settings left pointing at a local proxy that no
    // longer runs (`fallbackPort`: the configuration's default port). True
    // when stale settings were found and put back or switched off.
    Result<bool, SystemProxyError> restoreStaleIfNeeded(std::uint16_t fallbackPort);

    const Snapshot& snapshot() const { return snapshot_; }
    std::optional<std::uint16_t> appliedPort() const { return appliedPort_; }
    // The applied port (if any) and the fallback port, ascending, once each.
    std::vector<std::uint16_t> staleProxyPorts(std::uint16_t fallbackPort) const;
    // The settings stores that exist for this user, in order.
    std::vector<std::shared_ptr<DesktopProxyService>> networkServices() const;

    // How each existing store stands: "off" (no proxy), "orlinth" (points at
    // this proxy and something listens there), "stale" (points at this
    // proxy's port and nothing listens), "other" (another proxy), or
    // "unreadable".
    std::vector<std::pair<std::string, std::string>> describe(std::uint16_t fallbackPort) const;

    // The persisted form of a record; nothing when the data does not decode.
    static std::string encodeSnapshot(const Snapshot& snapshot);
    static std::optional<Snapshot> decodeSnapshot(std::string_view data);

private:
    PreferenceStoreStatus saveSnapshot();
    SystemProxyStatus setProxyEnabled(std::uint16_t port);
    std::shared_ptr<DesktopProxyService> service(const std::string& name) const;
    bool isStale(const ProxyState& state, const std::vector<std::uint16_t>& ports) const;
    // Whether `current` differs from the record only where an interrupted
    // apply or restore would have written.
    bool differsByOwnWrites(const ServiceSnapshot& current, const ServiceSnapshot& recorded,
                            const std::vector<std::uint16_t>& ports,
                            const DesktopProxyService& service) const;

    std::shared_ptr<PreferenceStore> defaults_;
    std::vector<std::shared_ptr<DesktopProxyService>> services_;
    Snapshot snapshot_;
    std::optional<std::uint16_t> appliedPort_;
};

}  // namespace orlinth

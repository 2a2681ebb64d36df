#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/Result.hpp"

namespace orlinth {

// The two proxies of a desktop that Orlinth points at itself.
enum class ProxyKind { web, secureWeb };

// "webproxy" or "securewebproxy".
std::string_view proxyKindName(ProxyKind kind);

// One proxy of one settings store as it was read.
struct ProxyState {
    bool enabled = false;
    std::string server;
    // Kept as text, exactly as the store holds it.
    std::string port;
    // The store's own entry for this proxy, where it keeps server and port in
    // one text (KDE); written back unchanged. Absent when the entry was
    // missing, and in stores that keep server and port apart.
    std::optional<std::string> value;

    friend bool operator==(const ProxyState&, const ProxyState&) = default;
};

// Everything of one settings store that Orlinth changes: both proxies and the
// store's one switch between no proxy, manual proxies and automatic
// configuration ("mode"; absent in records written without it).
struct ServiceSnapshot {
    ProxyState webProxy;
    ProxyState secureWebProxy;
    std::optional<std::string> mode;

    const ProxyState& state(ProxyKind kind) const {
        return kind == ProxyKind::web ? webProxy : secureWebProxy;
    }
    friend bool operator==(const ServiceSnapshot&, const ServiceSnapshot&) = default;
};

struct SystemProxyError {
    enum class Kind {
        // A settings tool failed (or a write did not stick): the command line
        // in `arguments` (program first), what it printed in `output`.
        commandFailed,
        // No desktop proxy settings store exists for this user.
        noNetworkServices,
        // A settings file could not be written: the path in `arguments[0]`,
        // the reason in `output`.
        settingsFileFailed,
        // The record of the earlier settings could not be saved, so nothing
        // was changed: the store's description in `output`.
        recordNotSaved,
    };
    Kind kind = Kind::commandFailed;
    std::vector<std::string> arguments;
    std::string output;

    static SystemProxyError commandFailed(std::vector<std::string> arguments, std::string output) {
        return {Kind::commandFailed, std::move(arguments), std::move(output)};
    }
    static SystemProxyError noNetworkServices() { return {Kind::noNetworkServices, {}, {}}; }

    std::string description() const;
    friend bool operator==(const SystemProxyError&, const SystemProxyError&) = default;
};

using SystemProxyStatus = Result<std::monostate, SystemProxyError>;

// One desktop proxy settings store (the "network service" of this system):
// GNOME's settings through `gsettings`, or KDE's `kioslaverc`. Every write is
// read back and fails when it did not stick.
class DesktopProxyService {
public:
    virtual ~DesktopProxyService() = default;

    // "GNOME" or "KDE".
    virtual std::string name() const = 0;
    // Whether this store exists for this user (it is then listed as a service).
    virtual bool isPresent() = 0;
    // Whether writes can reach this store at all; a recorded store that is gone
    // (its schema uninstalled) has nothing to restore.
    virtual bool isWritable() { return isPresent(); }

    // Both proxies and the mode as they are now.
    virtual Result<ServiceSnapshot, SystemProxyError> read() = 0;
    // Points one proxy at 127.0.0.1 and the port (the mode is not changed).
    virtual SystemProxyStatus pointAt(ProxyKind kind, std::uint16_t port) = 0;
    // Switches the store to its manual proxies.
    virtual SystemProxyStatus switchOn() = 0;
    // Switches the store to no proxy; servers and ports stay as they are.
    virtual SystemProxyStatus switchOff() = 0;
    // Empties the server of one proxy, which turns that proxy off and leaves
    // the other one working.
    virtual SystemProxyStatus clearServer(ProxyKind kind) = 0;
    // Writes the recorded proxies back, then the recorded mode (or, for a
    // record without one, manual when a proxy was enabled and none otherwise).
    virtual SystemProxyStatus restore(const ServiceSnapshot& snapshot) = 0;

    // The mode `switchOn` writes ("manual", "1").
    virtual std::string manualMode() const = 0;
};

// GNOME: `gsettings` on org.gnome.system.proxy ("mode") and its children
// ".http" and ".https" ("host", "port"). Present when the schema is installed.
// Never changes "ignore-hosts", "autoconfig-url" or "use-same-proxy".
class GNOMEProxyService : public DesktopProxyService {
public:
    // `program`: the gsettings to run (found in PATH without a "/").
    explicit GNOMEProxyService(std::string program = "gsettings");

    std::string name() const override { return "GNOME"; }
    bool isPresent() override;
    Result<ServiceSnapshot, SystemProxyError> read() override;
    SystemProxyStatus pointAt(ProxyKind kind, std::uint16_t port) override;
    SystemProxyStatus switchOn() override;
    SystemProxyStatus switchOff() override;
    SystemProxyStatus clearServer(ProxyKind kind) override;
    SystemProxyStatus restore(const ServiceSnapshot& snapshot) override;
    std::string manualMode() const override { return "manual"; }

    // GVariant text of a string ('…' with "\" and "'" escaped), and its reading.
    static std::string quoted(std::string_view text);
    static std::optional<std::string> unquoted(std::string_view printed);

private:
    Result<std::string, SystemProxyError> get(const std::string& schema, const std::string& key);
    // Sets the key to the GVariant text `value` and reads it back; `expected`
    // is what the read must print.
    SystemProxyStatus set(const std::string& schema, const std::string& key, const std::string& value,
                          const std::string& expected);
    SystemProxyStatus setString(const std::string& schema, const std::string& key, const std::string& text);
    SystemProxyStatus setPort(const std::string& schema, const std::string& port);

    std::string program_;
    // The installed schemas do not change while the program runs: a listing
    // that succeeded is kept.
    std::optional<bool> present_;
};

// KDE: "[Proxy Settings]" of `kioslaverc` in the configuration folder
// ("ProxyType"; "httpProxy" and "httpsProxy" as "http://127.0.0.1 P"). Writes
// with kwriteconfig6 or kwriteconfig5 when one is installed, otherwise by
// editing only the lines concerned; then announces the change to KIO on the
// session bus. Present when a KDE session runs or the file exists.
class KDEProxyService : public DesktopProxyService {
public:
    // `file`: the kioslaverc; `kdeSession`: whether a KDE session runs.
    KDEProxyService(std::filesystem::path file, bool kdeSession);
    // The user's file, and the session as the environment tells it.
    static std::unique_ptr<KDEProxyService> forCurrentUser();

    std::string name() const override { return "KDE"; }
    bool isPresent() override;
    bool isWritable() override { return true; }
    Result<ServiceSnapshot, SystemProxyError> read() override;
    SystemProxyStatus pointAt(ProxyKind kind, std::uint16_t port) override;
    SystemProxyStatus switchOn() override;
    SystemProxyStatus switchOff() override;
    SystemProxyStatus clearServer(ProxyKind kind) override;
    SystemProxyStatus restore(const ServiceSnapshot& snapshot) override;
    std::string manualMode() const override { return "1"; }

    // Server and port of an entry such as "http://127.0.0.1 8080",
    // "http://proxy:3128" or "proxy".
    static std::pair<std::string, std::string> serverAndPort(std::string_view value);

    const std::filesystem::path& file() const { return file_; }

private:
    // The raw value of a key of the group, absent when the key is missing.
    std::optional<std::string> entry(std::string_view key) const;
    // Writes (or, with nothing, deletes) one key and reads it back.
    SystemProxyStatus write(const std::string& key, const std::optional<std::string>& value);
    SystemProxyStatus writeWithTool(const std::string& tool, const std::string& key,
                                    const std::optional<std::string>& value);
    SystemProxyStatus editFile(const std::string& key, const std::optional<std::string>& value);
    void announceChange();

    std::filesystem::path file_;
    bool kdeSession_ = false;
};

// The settings stores of this user's desktop, in a fixed order (GNOME, KDE);
// listed whether present or not.
std::vector<std::shared_ptr<DesktopProxyService>> desktopProxyServices();

}  // namespace orlinth

#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/model/JSON.hpp"
#include "core/model/Result.hpp"
#include "services/upstream/BypassList.hpp"
#include "services/upstream/UpstreamRoute.hpp"

namespace orlinth {

// The upstream proxy the user set explicitly (`orlinthctl upstream set`). It
// is kept apart from the rule configuration document, in its own user-only
// file, because it may hold a password.
struct UpstreamSettings {
    UpstreamProxy proxy;
    // Absent: `BypassList::defaultList()`. Present and empty: every request
    // goes through the proxy.
    std::optional<BypassList> bypass;

    BypassList effectiveBypass() const { return bypass ? *bypass : BypassList::defaultList(); }
    // "http://host:port", with "***:***@" in place of any credentials.
    std::string maskedURL() const;

    // From "http://[user[:password]@]host:port[/]" (user and password
    // percent-decoded) and the bypass list text ("" is an empty list). The
    // error text never repeats the address, which may hold a password.
    static Result<UpstreamSettings, std::string> fromURL(std::string_view url,
                                                         std::optional<std::string_view> bypass);

    JSON toJSON() const;
    static std::optional<UpstreamSettings> fromJSON(const JSON& json);

    friend bool operator==(const UpstreamSettings&, const UpstreamSettings&) = default;
};

// The file of the explicit setting:
// `$XDG_CONFIG_HOME/com.tamblewick.orlinth/upstream.json`, 0600 in a 0700
// folder, replaced atomically (a new file created user-only, synced, renamed
// over the old one), so a reader sees the old setting or the new one and the
// password is never readable by others, not even for a moment.
class UpstreamSettingsStore {
public:
    static constexpr std::string_view fileName = "upstream.json";

    // The user's file (empty when there is no home folder).
    UpstreamSettingsStore();
    explicit UpstreamSettingsStore(std::filesystem::path file);

    static std::filesystem::path defaultPath();

    // Nothing stored: no setting. A file that cannot be read or decoded is an
    // error (the user's setting is not silently dropped).
    Result<std::optional<UpstreamSettings>, std::string> load() const;
    Result<std::monostate, std::string> save(const UpstreamSettings& settings) const;
    // True when a setting was removed.
    Result<bool, std::string> clear() const;

    // The file's identity and time of change: two different stamps mean the
    // setting may have changed in between (a save always replaces the file,
    // so it gets a new inode).
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNanoseconds = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    Stamp stamp() const;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

// Remembers the store's stamp and tells when it changed: what a running
// proxy calls from its settings-folder watcher to learn that the explicit
// setting must be read again.
class UpstreamSettingsChanges {
public:
    explicit UpstreamSettingsChanges(const UpstreamSettingsStore& store)
        : store_(store), last_(store.stamp()) {}
    // True (once) when the file was written, replaced or removed since the
    // last call (or since construction).
    bool changed() {
        auto now = store_.stamp();
        if (now == last_) return false;
        last_ = now;
        return true;
    }

private:
    const UpstreamSettingsStore& store_;
    UpstreamSettingsStore::Stamp last_;
};

}  // namespace orlinth

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace orlinth {

// The resolver's short-lived memory of answers, per (client port, proxy port)
// key: the application names it found and, beside them, the diagnostics of
// the resolution that produced them. A resolution that found no application
// stores its diagnostics but no name, so the next request resolves again.
//
// Every operation takes the lock only for its own map access and is safe
// from any thread. Instants are passed in, so tests drive the clock.
class SourceAppCache {
public:
    using Clock = std::chrono::system_clock;
    using Instant = Clock::time_point;

    static constexpr std::chrono::milliseconds cacheLifetime{2000};
    static constexpr std::size_t maxCacheEntries = 512;

    struct CacheEntry {
        std::optional<std::string> appName;
        // The owning process's executable name, stored with its name.
        std::optional<std::string> executableName;
        Instant expiresAt;
    };

    // A hit carries the stored names; a miss is nothing.
    struct CachedNames {
        std::optional<std::string> appName;
        std::optional<std::string> executableName;
    };

    // "53122->61877", or "53122->*" without a proxy port.
    static std::string cacheKey(std::uint16_t clientPort, std::optional<std::uint16_t> proxyPort);

    // A valid entry is one whose expiry is strictly later than `now`; an
    // expired entry is removed when it is looked up.
    std::optional<CachedNames> cachedAppName(const std::string& key, Instant now);
    std::optional<std::string> cachedDiagnostics(const std::string& key, Instant now);

    // Nothing is stored without a name (or without diagnostics). Each store
    // prunes both maps at `now`; the names map is then cut to the 512 entries
    // that expire last.
    void store(const std::optional<std::string>& appName, const std::optional<std::string>& executableName,
               const std::string& key, Instant now);
    void storeDiagnostics(const std::optional<std::string>& diagnostics, const std::string& key, Instant now);

    std::size_t nameCount() const;
    std::size_t diagnosticsCount() const;

private:
    // Entries by key, and their keys ordered by expiry, so that expired and
    // excess entries are found without a scan.
    struct TimedMap {
        struct Slot {
            CacheEntry entry;
            std::multimap<Instant, std::string>::iterator order;
        };
        std::unordered_map<std::string, Slot> slots;
        std::multimap<Instant, std::string> byExpiry;

        const CacheEntry* find(const std::string& key) const;
        void put(const std::string& key, CacheEntry entry);
        void erase(const std::string& key);
        void dropExpired(Instant now);
        void dropEarliest();
    };

    void pruneCache(Instant now);  // with the lock held

    mutable std::mutex lock_;
    TimedMap cache_;
    TimedMap diagnosticsCache_;  // appName holds the text
};

}  // namespace orlinth

/*
 * Each of the two maps pairs a hash map with an index ordered by expiry, and a slot keeps the
 * iterator of its index row so that both sides change together. Lookups, stores and counts take
 * the lock; the map helpers and the pruning take none and rely on the caller holding it. The mutex
 * is not recursive, so code under it must not call those locking methods.
 */
#include "services/attribution/SourceAppCache.hpp"

namespace orlinth {

std::string SourceAppCache::cacheKey(std::uint16_t clientPort, std::optional<std::uint16_t> proxyPort) {
    return std::to_string(clientPort) + "->" + (proxyPort ? std::to_string(*proxyPort) : std::string("*"));
}

const SourceAppCache::CacheEntry* SourceAppCache::TimedMap::find(const std::string& key) const {
    auto found = slots.find(key);
    return found == slots.end() ? nullptr : &found->second.entry;
}

void SourceAppCache::TimedMap::put(const std::string& key, CacheEntry entry) {
    // Emplacing leaves an existing slot untouched, so without this a repeated key would keep its
    // old entry and gain a second index row.
    erase(key);
    auto order = byExpiry.emplace(entry.expiresAt, key);
    slots.emplace(key, Slot{std::move(entry), order});
}

void SourceAppCache::TimedMap::erase(const std::string& key) {
    auto found = slots.find(key);
    if (found == slots.end()) return;
    // Erasing by iterator removes just this key's row, even when other keys expire at the same
    // instant.
    byExpiry.erase(found->second.order);
    slots.erase(found);
}

void SourceAppCache::TimedMap::dropExpired(Instant now) {
    while (!byExpiry.empty() && byExpiry.begin()->first <= now) dropEarliest();
}

// Needs a non-empty index. The slot goes first because its key is read from the index row.
void SourceAppCache::TimedMap::dropEarliest() {
    auto earliest = byExpiry.begin();
    slots.erase(earliest->second);
    byExpiry.erase(earliest);
}

std::optional<SourceAppCache::CachedNames> SourceAppCache::cachedAppName(const std::string& key,
                                                                         Instant now) {
    std::lock_guard guard(lock_);
    const CacheEntry* entry = cache_.find(key);
    if (!entry) return std::nullopt;
    // An entry stored at 1000 ms expires at 3000 ms: a lookup at 2999 hits, one at 3000 misses,
    // matching the bound used for pruning.
    if (entry->expiresAt > now) return CachedNames{entry->appName, entry->executableName};
    cache_.erase(key);
    return std::nullopt;
}

std::optional<std::string> SourceAppCache::cachedDiagnostics(const std::string& key, Instant now) {
    std::lock_guard guard(lock_);
    const CacheEntry* entry = diagnosticsCache_.find(key);
    if (!entry) return std::nullopt;
    if (entry->expiresAt > now) return entry->appName;
    diagnosticsCache_.erase(key);
    return std::nullopt;
}

void SourceAppCache::store(const std::optional<std::string>& appName,
                           const std::optional<std::string>& executableName, const std::string& key,
                           Instant now) {
    if (!appName) return;
    std::lock_guard guard(lock_);
    cache_.put(key, CacheEntry{appName, executableName, now + cacheLifetime});
    pruneCache(now);
}

void SourceAppCache::storeDiagnostics(const std::optional<std::string>& diagnostics, const std::string& key,
                                      Instant now) {
    if (!diagnostics) return;
    std::lock_guard guard(lock_);
    diagnosticsCache_.put(key, CacheEntry{diagnostics, std::nullopt, now + cacheLifetime});
    pruneCache(now);
}

// A 513th live name pushes out the earliest to expire, which can be the one just stored if its
// instant is older than the others'.
void SourceAppCache::pruneCache(Instant now) {
    cache_.dropExpired(now);
    diagnosticsCache_.dropExpired(now);
    // The names map keeps the 512 entries that expire last.
    while (cache_.slots.size() > maxCacheEntries) cache_.dropEarliest();
}

std::size_t SourceAppCache::nameCount() const {
    std::lock_guard guard(lock_);
    return cache_.slots.size();
}

std::size_t SourceAppCache::diagnosticsCount() const {
    std::lock_guard guard(lock_);
    return diagnosticsCache_.slots.size();
}

}  // namespace orlinth

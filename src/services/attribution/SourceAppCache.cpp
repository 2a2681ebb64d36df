#include "services/attribution/SourceAppCache.hpp"

#include <algorithm>
#include <vector>

namespace orlinth {

std::string SourceAppCache::cacheKey(std::uint16_t clientPort, std::optional<std::uint16_t> proxyPort) {
    return std::to_string(clientPort) + "->" + (proxyPort ? std::to_string(*proxyPort) : std::string("*"));
}

std::optional<SourceAppCache::CachedNames> SourceAppCache::cachedAppName(const std::string& key,
                                                                         Instant now) {
    std::lock_guard guard(lock_);
    auto found = cache_.find(key);
    if (found == cache_.end()) return std::nullopt;
    if (found->second.expiresAt > now)
        return CachedNames{found->second.appName, found->second.executableName};
    cache_.erase(found);
    return std::nullopt;
}

std::optional<std::string> SourceAppCache::cachedDiagnostics(const std::string& key, Instant now) {
    std::lock_guard guard(lock_);
    auto found = diagnosticsCache_.find(key);
    if (found == diagnosticsCache_.end()) return std::nullopt;
    if (found->second.expiresAt > now) return found->second.appName;
    diagnosticsCache_.erase(found);
    return std::nullopt;
}

void SourceAppCache::store(const std::optional<std::string>& appName,
                           const std::optional<std::string>& executableName, const std::string& key,
                           Instant now) {
    if (!appName) return;
    std::lock_guard guard(lock_);
    cache_[key] = CacheEntry{appName, executableName, now + cacheLifetime};
    pruneCache(now);
}

void SourceAppCache::storeDiagnostics(const std::optional<std::string>& diagnostics, const std::string& key,
                                      Instant now) {
    if (!diagnostics) return;
    std::lock_guard guard(lock_);
    diagnosticsCache_[key] = CacheEntry{diagnostics, std::nullopt, now + cacheLifetime};
    pruneCache(now);
}

void SourceAppCache::pruneCache(Instant now) {
    // Sweeping expired entries is linear in the maps' size, so under a burst of
    // new connections it runs at most every sweep interval, and whenever the
    // names map is over its bound. Lookups never return an expired entry.
    if (cache_.size() <= maxCacheEntries && now >= lastSweep_ && now - lastSweep_ < sweepInterval) return;
    lastSweep_ = now;
    std::erase_if(cache_, [now](const auto& item) { return item.second.expiresAt <= now; });
    std::erase_if(diagnosticsCache_, [now](const auto& item) { return item.second.expiresAt <= now; });
    if (cache_.size() <= maxCacheEntries) return;
    std::vector<std::pair<Instant, const std::string*>> byExpiry;
    byExpiry.reserve(cache_.size());
    for (const auto& [key, entry] : cache_) byExpiry.emplace_back(entry.expiresAt, &key);
    const std::size_t excess = cache_.size() - maxCacheEntries;
    std::nth_element(byExpiry.begin(), byExpiry.begin() + static_cast<std::ptrdiff_t>(excess - 1),
                     byExpiry.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> doomed;
    doomed.reserve(excess);
    for (std::size_t i = 0; i < excess; ++i) doomed.push_back(*byExpiry[i].second);
    for (const auto& key : doomed) cache_.erase(key);
}

std::size_t SourceAppCache::nameCount() const {
    std::lock_guard guard(lock_);
    return cache_.size();
}

std::size_t SourceAppCache::diagnosticsCount() const {
    std::lock_guard guard(lock_);
    return diagnosticsCache_.size();
}

}  // namespace orlinth

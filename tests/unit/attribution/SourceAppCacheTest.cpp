/*
 * Pins the lifetime and size rules of the cache that remembers which application a connection
 * belonged to. Names and diagnostics are counted separately but share their keys, and an entry
 * ages from the instant handed in when it is stored. The tests pass their own instants, so they
 * neither sleep nor read a clock.
 */
#include "services/attribution/SourceAppCache.hpp"

#include <gtest/gtest.h>

using namespace orlinth;
using namespace std::chrono_literals;

namespace {

const SourceAppCache::Instant start = SourceAppCache::Instant{} + 1000h;

}  // namespace

TEST(SourceAppCache, KeysNameBothPorts) {
    EXPECT_EQ(SourceAppCache::cacheKey(53122, 61877), "53122->61877");
    // An unknown proxy port becomes "*", so such a request does not share an entry with one that
    // names the port.
    EXPECT_EQ(SourceAppCache::cacheKey(53122, std::nullopt), "53122->*");
}

TEST(SourceAppCache, NamesAndDiagnosticsLiveTwoSecondsFromTheRequest) {
    SourceAppCache cache;
    const auto key = SourceAppCache::cacheKey(1, 2);
    cache.store("Chromium", "chromium", key, start);
    cache.storeDiagnostics("libproc=matched,pid=7", key, start);

    // One millisecond before the entry expires at start + 2 s.
    auto hit = cache.cachedAppName(key, start + 1999ms);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->appName, "Chromium");
    EXPECT_EQ(hit->executableName, "chromium");
    EXPECT_EQ(cache.cachedDiagnostics(key, start + 1999ms), "libproc=matched,pid=7");
    EXPECT_FALSE(cache.cachedAppName(SourceAppCache::cacheKey(1, 3), start));

    // Valid only while the expiry is strictly later; an expired entry is
    // dropped when it is looked up.
    EXPECT_FALSE(cache.cachedAppName(key, start + 2s));
    EXPECT_FALSE(cache.cachedDiagnostics(key, start + 2s));
    EXPECT_EQ(cache.nameCount(), 0u);
    EXPECT_EQ(cache.diagnosticsCount(), 0u);
}

TEST(SourceAppCache, AMissIsNotCachedAsAName) {
    SourceAppCache cache;
    const auto key = SourceAppCache::cacheKey(1, std::nullopt);
    cache.store(std::nullopt, std::nullopt, key, start);
    cache.storeDiagnostics("libproc=miss,lsof=exit1", key, start);
    // Storing no name leaves no entry, so a failed lookup is not remembered as an answer, while
    // its diagnostics stay readable.
    EXPECT_FALSE(cache.cachedAppName(key, start));
    EXPECT_EQ(cache.cachedDiagnostics(key, start), "libproc=miss,lsof=exit1");
    cache.storeDiagnostics(std::nullopt, key, start + 1s);  // nothing replaces the text
    EXPECT_EQ(cache.cachedDiagnostics(key, start + 1s), "libproc=miss,lsof=exit1");
}

TEST(SourceAppCache, The513thNameEvictsTheEarliestExpiry) {
    SourceAppCache cache;
    // Entry i is stored at start + i µs, so entry 0 expires first.
    for (int i = 0; i < 513; ++i) {
        // Entry 512 is the 513th name, one over the limit of 512. Entry 0 expires first, at start
        // + 2 s, and goes; entry 1 expires 1 µs later and stays.
        cache.store("app" + std::to_string(i), std::nullopt,
                    SourceAppCache::cacheKey(static_cast<std::uint16_t>(i), 1),
                    start + std::chrono::microseconds(i));
        cache.storeDiagnostics("d", SourceAppCache::cacheKey(static_cast<std::uint16_t>(i), 1),
                               start + std::chrono::microseconds(i));
    }
    // Later than the last store at 512 µs and well before the first expiry, so a miss here can
    // come only from eviction.
    const auto now = start + 1ms;
    EXPECT_EQ(cache.nameCount(), 512u);
    EXPECT_FALSE(cache.cachedAppName(SourceAppCache::cacheKey(0, 1), now));
    EXPECT_TRUE(cache.cachedAppName(SourceAppCache::cacheKey(1, 1), now));
    EXPECT_EQ(cache.cachedAppName(SourceAppCache::cacheKey(512, 1), now)->appName, "app512");
    // The diagnostics have no count bound.
    EXPECT_EQ(cache.diagnosticsCount(), 513u);

    // A store after everything expired sweeps both maps.
    cache.store("late", std::nullopt, SourceAppCache::cacheKey(9999, 1), start + 10s);
    // The last of the loop's entries expired just after start + 2 s. Storing a name sweeps the
    // diagnostics as well, although none is added.
    EXPECT_EQ(cache.nameCount(), 1u);
    EXPECT_EQ(cache.diagnosticsCount(), 0u);
}

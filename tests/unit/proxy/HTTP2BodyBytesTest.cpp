#include <gtest/gtest.h>

#include <string>

#include "services/proxy/HTTP2Fields.hpp"

using namespace orlinth;

// A body sent in DATA frames while more of it keeps arriving, never all sent
// at once: every byte goes out once and in order, and the buffer holds no
// more than about twice what waits (before, it grew to the whole body).
TEST(HTTP2BodyBytes, ABodyAppendedToWhileItIsSentStaysBounded) {
    std::string body;
    std::size_t offset = 0;
    std::string sent;
    std::size_t largest = 0;
    std::uint8_t frame[16384];
    std::size_t produced = 0;
    const std::size_t total = 64 << 20;
    const auto byteAt = [](std::size_t i) { return static_cast<char>('a' + (i * 7) % 26); };
    while (sent.size() < total) {
        // 40 KiB arrive, 32 KiB go out: some always waits.
        for (std::size_t i = 0; i < 40 * 1024 && produced < total; ++i) body.push_back(byteAt(produced++));
        for (int frames = 0; frames < 2 || (produced == total && offset < body.size()); ++frames) {
            const auto take = std::min(sizeof frame, body.size() - offset);
            if (take == 0) break;
            takeBodyBytes(body, offset, frame, take);
            sent.append(reinterpret_cast<const char*>(frame), take);
        }
        largest = std::max(largest, body.size());
    }
    ASSERT_EQ(sent.size(), total);
    for (std::size_t i = 0; i < total; i += 4093) ASSERT_EQ(sent[i], byteAt(i)) << i;
    EXPECT_EQ(body.size() - offset, 0u);
    EXPECT_LT(largest, 32u << 20);
}

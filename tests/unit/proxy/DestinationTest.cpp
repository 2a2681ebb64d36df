#include "services/proxy/Destination.hpp"

#include <gtest/gtest.h>

using namespace orlinth;

namespace {

struct HostAndPortCase {
    std::string input;
    std::optional<std::string> host;  // nullopt: invalid
    std::uint16_t port = 0;
};

}  // namespace

TEST(Destination, HostAndPortTexts) {
    const std::vector<HostAndPortCase> cases = {
        {"example.com:8443", "example.com", 8443},
        {"example.com", "example.com", 443},
        {"  Example.COM:80 \r\n", "Example.COM", 80},
        {"[::1]:8443", "::1", 8443},
        {"[::1]", "::1", 443},
        {"[::1]junk", "::1", 443},
        {"[]:80", "", 80},
        {"::1", "::1", 443},
        {"example.com:", "example.com:", 443},
        {"example.com:+80", "example.com", 80},
        {"example.com:-0", "example.com", 0},
        {"example.com:65535", "example.com", 65535},
        {"example.com:http", std::nullopt},
        {"example.com:65536", std::nullopt},
        {"example.com:-1", std::nullopt},
        {"example.com: 80", std::nullopt},
        {"a:b:c", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[::1]:x", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = Destination::fromHostAndPort(c.input, 443);
        if (!c.host) {
            ASSERT_FALSE(parsed) << c.input;
            EXPECT_EQ(parsed.error(), ProxyDestinationError::invalidHost(c.input)) << c.input;
            EXPECT_EQ(parsed.error().description(), "目标地址无效：" + c.input);
            continue;
        }
        ASSERT_TRUE(parsed) << c.input;
        EXPECT_EQ(parsed->host, *c.host) << c.input;
        EXPECT_EQ(parsed->port, c.port) << c.input;
    }
}

TEST(Destination, FromRequestHead) {
    auto head = [](std::string target, HeaderList headers) {
        return RequestHead{"GET", target, 11, headers};
    };

    auto absolute =
        Destination::fromRequestHead(head("http://example.com:8080/a", {{"Host", "other:1"}}), 80);
    ASSERT_TRUE(absolute);
    EXPECT_EQ(*absolute, (Destination{"example.com", 8080}));

    auto defaultPort = Destination::fromRequestHead(head("http://example.com/a", {}), 80);
    ASSERT_TRUE(defaultPort);
    EXPECT_EQ(*defaultPort, (Destination{"example.com", 80}));

    auto literal = Destination::fromRequestHead(head("http://[::1]:3000/", {}), 80);
    ASSERT_TRUE(literal);
    EXPECT_EQ(*literal, (Destination{"::1", 3000}));

    auto fromHost =
        Destination::fromRequestHead(head("/x", {{"HOST", "example.com:81"}, {"Host", "ignored"}}), 80);
    ASSERT_TRUE(fromHost);
    EXPECT_EQ(*fromHost, (Destination{"example.com", 81}));

    auto missing = Destination::fromRequestHead(head("/x", {}), 80);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description(), "请求缺少 Host 头。");

    auto badHost = Destination::fromRequestHead(head("/x", {{"Host", "example.com:abc"}}), 80);
    ASSERT_FALSE(badHost);
    EXPECT_EQ(badHost.error().description(), "目标地址无效：example.com:abc");

    // A URL port beyond 16 bits is refused, not truncated.
    auto hugePort = Destination::fromRequestHead(head("http://example.com:99999/", {}), 80);
    ASSERT_FALSE(hugePort);
    EXPECT_EQ(hugePort.error().description(), "目标地址无效：http://example.com:99999/");
}

TEST(Destination, HostHeaderValue) {
    EXPECT_EQ((Destination{"example.com", 80}).hostHeaderValue(), "example.com");
    EXPECT_EQ((Destination{"example.com", 443}).hostHeaderValue(), "example.com");
    EXPECT_EQ((Destination{"example.com", 8080}).hostHeaderValue(), "example.com:8080");
    EXPECT_EQ((Destination{"::1", 8080}).hostHeaderValue(), "[::1]:8080");
    EXPECT_EQ((Destination{"::1", 80}).hostHeaderValue(), "[::1]");
}

#include <gtest/gtest.h>

#include "services/proxy/ProxyOwnPages.hpp"

using namespace orlinth;

// Every spelling of the proxy's own address must be recognised: one that is
// not gets forwarded to the proxy again, without end.
TEST(ProxyOwnPages, EverySpellingOfTheOwnAddressIsRecognised) {
    struct Case {
        std::string host;
        std::uint16_t port;
        bool own;
    };
    const Case cases[] = {
        {"127.0.0.1", 8899, true},
        {"LOCALHOST", 8899, true},
        {"127.1", 8899, true},
        {"0x7f000001", 8899, true},
        {"2130706433", 8899, true},
        {"0177.0.0.1", 8899, true},
        {"0.0.0.0", 8899, true},
        {"::1", 8899, true},
        {"::ffff:127.0.0.1", 8899, true},
        {"::", 8899, true},
        {"127.0.0.1", 8900, false},
        {"127.0.0.2", 8899, false},
        {"10.0.0.1", 8899, false},
        {"::ffff:10.0.0.1", 8899, false},
        {"example.test", 8899, false},
        {"2001:db8::1", 8899, false},
        {"", 8899, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProxyOwnPages::isOwnAddress(Destination{c.host, c.port}, 8899), c.own)
            << c.host << ":" << c.port;
    }
    EXPECT_TRUE(
        ProxyOwnPages::isOwnAddress(Destination{"192.168.1.5", 8899}, 8899, std::string("192.168.1.5")));
}

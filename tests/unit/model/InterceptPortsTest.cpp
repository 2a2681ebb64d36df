#include "core/model/InterceptPorts.hpp"

#include <gtest/gtest.h>

#include "core/model/ProxyConfiguration.hpp"

using namespace orlinth;

TEST(InterceptPorts, ListsParseToTheirNormalForm) {
    struct Case {
        const char* text;
        const char* normal;
    };
    const Case cases[] = {
        {"443", "443"},
        {" 443 , 8443 ", "443, 8443"},
        {"443，8443\n3000-3999", "443, 8443, 3000-3999"},
        {"443 8443\t9443", "443, 8443, 9443"},
        {"3000 - 3999, 443", "3000-3999, 443"},
        {"1-65535", "1-65535"},
        {"8443-8443", "8443"},
        {"443,,443", "443, 443"},
    };
    for (const auto& c : cases) {
        auto parsed = InterceptPorts::parse(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->text(), c.normal) << c.text;
        EXPECT_EQ(InterceptPorts::parse(parsed->text()).value(), *parsed) << "the normal form reads back";
    }
}

TEST(InterceptPorts, BadListsNameTheirFirstBadItem) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "拦截端口不能为空：至少填写一个端口，例如 443。"},
        {" , \n", "拦截端口不能为空：至少填写一个端口，例如 443。"},
        {"443, abc", "拦截端口“abc”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {"0", "拦截端口“0”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {"65536", "拦截端口“65536”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {"0443000", "拦截端口“0443000”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {"-443", "拦截端口“-443”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {"3000-", "拦截端口“3000-”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {"1-2-3", "拦截端口“1-2-3”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {"+443", "拦截端口“+443”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {"3999-3000", "拦截端口范围“3999-3000”无效：结束端口小于起始端口。"},
    };
    for (const auto& c : cases) {
        auto parsed = InterceptPorts::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), c.message) << c.text;
    }
}

TEST(InterceptPorts, ContainsAndTheConfigurationsDecision) {
    auto ports = InterceptPorts::parse("443, 8443, 3000-3999").value();
    for (std::uint16_t port : {443, 8443, 3000, 3500, 3999}) EXPECT_TRUE(ports.contains(port)) << port;
    for (std::uint16_t port : {80, 442, 444, 2999, 4000, 8444}) EXPECT_FALSE(ports.contains(port)) << port;

    ProxyConfiguration configuration;
    EXPECT_EQ(configuration.interceptPorts, "443");
    EXPECT_TRUE(configuration.interceptsPort(443));
    EXPECT_FALSE(configuration.interceptsPort(8443));
    configuration.interceptPorts = "8443";
    EXPECT_FALSE(configuration.interceptsPort(443));
    EXPECT_TRUE(configuration.interceptsPort(8443));
    // A list that never passed the validator (a hand-edited store) means
    // the default rather than decrypting nothing or everything.
    configuration.interceptPorts = "8443, nonsense";
    EXPECT_TRUE(configuration.interceptsPort(443));
    EXPECT_FALSE(configuration.interceptsPort(8443));
}

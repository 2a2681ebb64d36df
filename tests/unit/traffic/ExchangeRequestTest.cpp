// A recorded request as curl text and as the bytes replayed to the proxy.
#include <gtest/gtest.h>

#include "core/platform/ChildProcess.hpp"
#include "services/traffic/ExchangeRequest.hpp"

using namespace orlinth;

namespace {

TrafficRecord recorded(std::string method, std::string url) {
    TrafficRecord record;
    record.method = std::move(method);
    record.url = std::move(url);
    record.answer = std::string(TrafficRecord::upstream);
    record.requestHeaders = {
        {"Host", "example.test"}, {"Proxy-Connection", "keep-alive"}, {"Accept", "*/*"}, {"X-Empty", ""}};
    return record;
}

}  // namespace

TEST(ExchangeRequest, WhatCannotRunAgainIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(TrafficRecord&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"tunnel", [](TrafficRecord& r) { r.answer = std::string(TrafficRecord::tunnel); }, "隧道"},
        {"body not captured", [](TrafficRecord& r) { r.requestBodySize = 4; }, "没有被记录"},
        {"body truncated",
         [](TrafficRecord& r) {
             r.requestBodySize = 10;
             r.requestBody = TrafficBody{"abcd", false, true};
         },
         "截断"},
        {"body shorter than sent",
         [](TrafficRecord& r) {
             r.requestBodySize = 10;
             r.requestBody = TrafficBody{"abcd", false, false};
         },
         "截断"},
        {"line feed in a header",
         [](TrafficRecord& r) {
             r.requestHeaders.push_back({"X-A", "1\r\nX-Smuggled: 1"});
         },
         "请求头无效"},
        {"not an http URL", [](TrafficRecord& r) { r.url = "ftp://example.test/"; }, "无法重发"},
        {"space in the method", [](TrafficRecord& r) { r.method = "GET /x"; }, "无法重发"},
    };
    for (const auto& c : cases) {
        auto record = recorded("POST", "http://example.test/a");
        c.change(record);
        auto curl = curlCommandLine(record);
        auto bytes = proxyRequestBytes(record);
        ASSERT_FALSE(curl) << c.name;
        ASSERT_FALSE(bytes) << c.name;
        EXPECT_NE(curl.error().description.find(c.reason), std::string::npos)
            << c.name << ": " << curl.error().description;
    }
}

TEST(ExchangeRequest, TheReplayIsOneFramedRequestInAbsoluteForm) {
    auto record = recorded("POST", "https://example.test:8443/a?b=1");
    record.requestBodySize = 3;
    record.requestBody = TrafficBody{"eAB5", true, false};  // "x\0y"
    auto bytes = proxyRequestBytes(record);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes.value(),
              std::string("POST https://example.test:8443/a?b=1 HTTP/1.1\r\nHost: example.test:8443\r\n"
                          "Accept: */*\r\nX-Empty: \r\nContent-Length: 3\r\nConnection: close\r\n\r\n") +
                  std::string("x\0y", 3));
}

TEST(ExchangeRequest, CurlTextKeepsEveryByteThroughBash) {
    // bash reads the quoted words back; printf shows what curl would get.
    for (std::string body : {std::string("it's $HOME `x` \\n\n\"q\""), std::string("a\0b", 3)}) {
        auto record = recorded("HEAD", "http://example.test/");
        auto head = curlCommandLine(record);
        ASSERT_TRUE(head);
        EXPECT_EQ(head.value().rfind("curl --head 'http://example.test/'", 0), 0u) << head.value();
        EXPECT_NE(head.value().find("-H 'X-Empty;'"), std::string::npos);
        EXPECT_EQ(head.value().find("Proxy-Connection"), std::string::npos);

        record = recorded("PUT", "http://example.test/");
        record.requestBodySize = body.size();
        record.requestBody = body.find('\0') == std::string::npos
                                 ? TrafficBody{body, false, false}
                                 : TrafficBody{base64Encoded(body), true, false};
        auto line = curlCommandLine(record);
        ASSERT_TRUE(line);
        // A stand-in curl that writes out its --data-binary argument.
        const std::string script =
            "curl() { while [ $# -gt 0 ]; do if [ \"$1\" = --data-binary ]; then "
            "case \"$2\" in @*) cat \"${2#@}\";; *) printf %s \"$2\";; esac; fi; shift; done; }\n" +
            line.value();
        auto ran = runProcess("bash", {"-c", script}, {});
        EXPECT_EQ(ran.exitStatus, 0) << ran.standardError;
        EXPECT_EQ(ran.standardOutput, body) << line.value();
    }
}

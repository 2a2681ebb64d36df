#include "services/proxy/EngineAnswers.hpp"

#include <gtest/gtest.h>

using namespace orlinth;

TEST(EngineAnswers, ErrorAnswerCountsUTF8Bytes) {
    // 7 Chinese characters of 3 bytes, 9 ASCII bytes, and the line feed.
    EXPECT_EQ(EngineAnswers::errorResponse(400, "目标地址无效：example.com:http"),
              "HTTP/1.1 400 Bad Request\r\n"
              "x-orlinth-rule: proxy=active; matched=error\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 38\r\n"
              "Connection: close\r\n"
              "\r\n"
              "目标地址无效：example.com:http\n");
}

TEST(EngineAnswers, ConnectAcceptedKeepsTheRequestVersion) {
    EXPECT_EQ(
        EngineAnswers::connectAccepted(11),
        "HTTP/1.1 200 OK\r\nProxy-Agent: orlinth\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(
        EngineAnswers::connectAccepted(10),
        "HTTP/1.0 200 OK\r\nProxy-Agent: orlinth\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
}

TEST(EngineAnswers, MockAnswer) {
    const HeaderList cors = {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/html"}};
    const HeaderList debug = {{"x-orlinth-rule", "proxy=active; mock=/api"}};
    EXPECT_EQ(EngineAnswers::mockResponse(11, 201, "{\"a\":\"é\"}", cors, debug),
              "HTTP/1.1 201 Created\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "x-orlinth-rule: proxy=active; mock=/api\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 10\r\n"
              "Connection: close\r\n"
              "\r\n"
              "{\"a\":\"é\"}");
    // A code without a standard reason phrase gets an empty one; no body for
    // an empty body.
    EXPECT_EQ(EngineAnswers::mockResponse(10, 299, "", {}, {}),
              "HTTP/1.0 299 \r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    // A code that cannot stand in a status line is written as 200.
    EXPECT_TRUE(EngineAnswers::mockResponse(11, 99, "", {}, {}).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(EngineAnswers::mockResponse(11, 100000, "", {}, {}).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(EngineAnswers, MockAnswersTakeTheRegisteredReasonPhrases) {
    // The IANA registry's phrase for a code it names, else an empty one.
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {103, "Early Hints"},
        {200, "OK"},
        {226, "IM Used"},
        {308, "Permanent Redirect"},
        {413, "Content Too Large"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {451, "Unavailable For Legal Reasons"},
        {511, "Network Authentication Required"},
        {306, ""},
        {418, ""},
        {444, ""},
        {499, ""},
        {599, ""},
        {999, ""},
    };
    for (const auto& [status, phrase] : cases) {
        EXPECT_TRUE(EngineAnswers::mockResponse(11, status, "", {}, {})
                        .starts_with("HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n"))
            << status;
    }
}

TEST(EngineAnswers, PreflightAndBadGateway) {
    const HeaderList cors = {{"Access-Control-Allow-Origin", "http://a"}, {"Vary", "Origin"}};
    const HeaderList debug = {{"x-orlinth-rule", "proxy=active; cors=/api; app=all"}};
    EXPECT_EQ(EngineAnswers::corsPreflightResponse(11, cors, debug),
              "HTTP/1.1 204 No Content\r\n"
              "Access-Control-Allow-Origin: http://a\r\n"
              "Vary: Origin\r\n"
              "x-orlinth-rule: proxy=active; cors=/api; app=all\r\n"
              "Content-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(EngineAnswers::badGatewayResponse("无法连接上游 a:1：Connection refused", debug),
              "HTTP/1.1 502 Bad Gateway\r\n"
              "x-orlinth-rule: proxy=active; cors=/api; app=all\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 57\r\n"
              "Connection: close\r\n\r\n"
              "Bad Gateway: 无法连接上游 a:1：Connection refused\n");
}

TEST(HTTPMessage, HeadsCannotGainLines) {
    ResponseHead head{11, 200, "OK\r\nX-Injected: 1", {{"X-A", "1\r\nX-Injected: 2"}}};
    EXPECT_EQ(serialize(head), "HTTP/1.1 200 OKX-Injected: 1\r\nX-A: 1X-Injected: 2\r\n\r\n");
}

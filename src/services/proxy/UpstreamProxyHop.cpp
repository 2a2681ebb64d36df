#include "services/proxy/UpstreamProxyHop.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <variant>

namespace orlinth::UpstreamProxyHop {

namespace asio = boost::asio;

namespace {

// The largest answer head a proxy may give to CONNECT.
constexpr std::size_t answerHeadLimit = 64 * 1024;

}  // namespace

std::string authority(const std::string& host, std::uint16_t port) {
    const bool bracket = host.find(':') != std::string::npos && (host.empty() || host.front() != '[');
    return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string connectRequest(const UpstreamProxy& proxy, const std::string& host, std::uint16_t port) {
    const auto target = authority(host, port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (auto credentials = proxy.proxyAuthorization())
        request += "Proxy-Authorization: " + *credentials + "\r\n";
    request += "\r\n";
    return request;
}

std::string unreachableMessage(const UpstreamProxy& proxy, std::string_view errorText) {
    return "无法连接上游代理 " + proxy.authority() + "：" + std::string(errorText);
}

std::string refusedMessage(const UpstreamProxy& proxy, unsigned status, std::string_view reason,
                           bool sentCredentials) {
    std::string answer = std::to_string(status);
    if (!reason.empty()) answer += " " + std::string(reason);
    // A CONNECT is answered by the proxy itself: 401 (as some proxies answer
    // credentials they refuse) means the same as 407 there.
    if (status == 407 || status == 401) {
        return "上游代理 " + proxy.authority() + " 要求身份验证（" + answer + "）：" +
               (sentCredentials ? "它不接受所设置的用户名和密码。" : "未设置用户名和密码。");
    }
    return "上游代理 " + proxy.authority() + " 拒绝了请求（" + answer + "）。";
}

Awaitable<TunnelOutcome> openTunnel(asio::ip::tcp::socket& socket, const UpstreamProxy& proxy,
                                    const std::string& host, std::uint16_t port, const TimeLimits& limits) {
    using namespace asio::experimental::awaitable_operators;
    const auto request = connectRequest(proxy, host, port);
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(request), useTuple);
    if (writeError) co_return TunnelOutcome{unreachableMessage(proxy, writeError.message())};

    // The head is read a byte at a time: nothing after it may be taken from
    // the socket, since that belongs to the tunnel.
    std::string head;
    asio::steady_timer timer(co_await asio::this_coro::executor, limits.upstreamSilence);
    bool timedOut = false;
    auto watch = [&]() -> Awaitable<void> {
        auto [ec] = co_await timer.async_wait(useTuple);
        if (!ec) {
            timedOut = true;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    };
    auto read = [&]() -> Awaitable<boost::system::error_code> {
        char byte = 0;
        while (head.size() < answerHeadLimit) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), useTuple);
            if (ec) co_return ec;
            head.push_back(byte);
            if (head.ends_with("\r\n\r\n")) co_return boost::system::error_code{};
        }
        co_return asio::error::message_size;
    };
    auto result = co_await (read() || watch());
    if (result.index() == 1) co_return TunnelOutcome{unreachableMessage(proxy, "Connection timed out")};
    auto ec = std::get<0>(result);
    if (timedOut) ec = asio::error::timed_out;
    if (ec) {
        if (ec == asio::error::eof) co_return TunnelOutcome{unreachableMessage(proxy, "连接在应答前被关闭")};
        co_return TunnelOutcome{unreachableMessage(proxy, ec.message())};
    }
    // "HTTP/1.x SSS reason"
    unsigned status = 0;
    std::string reason;
    if (head.starts_with("HTTP/1.") && head.size() > 12 && head[8] == ' ') {
        for (std::size_t i = 9; i < 12; ++i) {
            if (head[i] < '0' || head[i] > '9') {
                status = 0;
                break;
            }
            status = status * 10 + static_cast<unsigned>(head[i] - '0');
        }
        auto lineEnd = head.find("\r\n");
        if (status && lineEnd > 13) reason = head.substr(13, lineEnd - 13);
    }
    if (status == 0) co_return TunnelOutcome{unreachableMessage(proxy, "应答无法解析")};
    if (status / 100 != 2)
        co_return TunnelOutcome{
            refusedMessage(proxy, status, reason, proxy.proxyAuthorization().has_value())};
    co_return TunnelOutcome{};
}

}  // namespace orlinth::UpstreamProxyHop

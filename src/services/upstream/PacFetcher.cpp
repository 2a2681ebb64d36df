/*
 * Obtains the text of a proxy configuration script from a file or a web server. fetch loops over
 * one address after another: a file address is read at once, while an http or https address goes
 * to get, whose answer is the script, a redirect that starts the next turn, or an error. get
 * blocks the calling thread while a coroutine on a private io_context resolves, connects and, for
 * https, does the TLS handshake; exchange then sends the request over whichever stream resulted.
 * Failures thrown inside the coroutine are caught there and come back as a PacScriptError.
 */
#include "services/upstream/PacFetcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <optional>

#include "core/platform/FileAccess.hpp"
#include "services/proxy/UpstreamTLSContext.hpp"

namespace orlinth::PacFetcher {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Turns each % followed by two hex digits into one byte, so "a%20b" becomes "a b". An incomplete
// or malformed escape is copied through unchanged, which also means std::stoi is only ever given
// two hex digits and cannot throw.
std::string percentDecoded(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            result += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

// What fetch needs from a response to decide the next step. An empty location means that there is
// no redirect target, so a 3xx answer without one is treated as a failed fetch.
struct Answer {
    unsigned status = 0;
    std::string body;
    std::string location;
};

// Shared by the plain socket and the TLS stream. host and target are held by reference across
// suspensions, so they must outlive the coroutine; get keeps them as locals declared before its
// io_context. A write, read or parse error is thrown to the caller.
template <class Stream>
asio::awaitable<Answer> exchange(Stream& stream, const std::string& host, const std::string& target) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host);
    request.set(http::field::user_agent, "orlinth");
    request.set(http::field::accept, "application/x-ns-proxy-autoconfig, */*");
    request.set(http::field::connection, "close");
    co_await http::async_write(stream, request, asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body over the limit makes the read below fail, so an oversized script is refused while it
    // arrives instead of being held in full first.
    parser.body_limit(maximumSize);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    Answer answer;
    answer.status = parser.get().result_int();
    answer.body = std::move(parser.get().body());
    if (auto location = parser.get().find(http::field::location); location != parser.get().end())
        answer.location = std::string(location->value());
    co_return answer;
}

// One GET of an http(s) URL, bounded by the time left.
Result<Answer, PacScriptError> get(const boost::urls::url_view& url, std::chrono::milliseconds timeout) {
    std::optional<Result<Answer, PacScriptError>> outcome;
    bool secure = url.scheme() == "https";
    std::string host = url.host_address();
    std::string port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80");
    // A request target must begin with a slash, so an empty path with the query "v=1" is sent as
    // "/?v=1".
    std::string target = std::string(url.encoded_path().empty() ? "/" : url.encoded_path());
    if (url.has_query()) target += "?" + std::string(url.encoded_query());
    // The Host header keeps an explicit port, such as "name:8080", whereas host above is the bare
    // name used for the lookup, SNI and the certificate check.
    std::string hostField = std::string(url.encoded_host_and_port());
    UpstreamTLSContext tls;
    // Made last, so that a fetch cut off by the time limit is torn down (with
    // its sockets and TLS stream) before anything it refers to.
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                tcp::resolver resolver(io);
                auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
                tcp::socket socket(io);
                co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
                if (!secure) {
                    outcome = co_await exchange(socket, hostField, target);
                    co_return;
                }
                std::string error;
                auto* context = tls.context(error);
                if (!context) {
                    outcome = PacScriptError{error};
                    co_return;
                }
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
                // The server name has to be set before the handshake, because it travels in the
                // client's first message and may decide which certificate the server presents.
                if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
                    throw std::runtime_error("SNI");
                stream.set_verify_callback(asio::ssl::host_name_verification(host));
                co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
                outcome = co_await exchange(stream, hostField, target);
            } catch (const std::exception& error) {
                // asio::detached discards an exception that leaves the coroutine. Without this
                // catch outcome would stay empty and a refused connection, for instance, would be
                // reported as a timeout.
                outcome = PacScriptError{error.what()};
            }
        },
        asio::detached);
    // Returns early once the coroutine has finished. If the time runs out first, outcome is still
    // empty, and that is the only sign of a timeout.
    io.run_for(timeout);
    if (!outcome) return PacScriptError{"超时"};
    return std::move(*outcome);
}

// Built from scheme, host and port alone, so user info, path and query do not reach the error
// messages.
std::string where(const boost::urls::url_view& url) {
    return std::string(url.scheme()) + "://" + std::string(url.encoded_host_and_port());
}

}  // namespace

Result<std::string, PacScriptError> fetch(const std::string& address, std::chrono::milliseconds timeout) {
    // Fixed once for the whole chain: with a 10 s timeout and a first hop that took 4 s, the next
    // hop gets 6 s.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string current = address;
    // Six turns allow the first request plus five redirects. A sixth redirect answer ends the loop
    // and gives the error at the bottom.
    for (int redirects = 0; redirects <= 5; ++redirects) {
        auto parsed = boost::urls::parse_absolute_uri(current);
        if (!parsed) return PacScriptError{"自动配置脚本的地址无效"};
        boost::urls::url_view url = *parsed;
        if (url.scheme() == "file") {
            auto contents = files::readWholeFile(percentDecoded(url.encoded_path()));
            if (!contents) return PacScriptError{contents.error().description};
            // A script of exactly 4194304 bytes is still accepted.
            if (contents->size() > maximumSize) return PacScriptError{"自动配置脚本过大"};
            return std::move(contents.value());
        }
        if (url.scheme() != "http" && url.scheme() != "https")
            return PacScriptError{"自动配置脚本只支持 http、https 和 file 地址"};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return PacScriptError{"无法获取自动配置脚本 " + where(url) + "：超时"};
        auto answer = get(url, left);
        if (!answer)
            return PacScriptError{"无法获取自动配置脚本 " + where(url) + "：" + answer.error().description};
        if (answer->status >= 300 && answer->status < 400 && !answer->location.empty()) {
            // Location may be relative, so it is resolved against the address just fetched:
            // "/b.pac" keeps the scheme, host and port. url is a view into current, so the result
            // is built in next before current is overwritten.
            auto reference = boost::urls::parse_uri_reference(answer->location);
            boost::urls::url next;
            if (!reference || !boost::urls::resolve(url, *reference, next))
                return PacScriptError{"自动配置脚本的重定向地址无效"};
            current = std::string(next.buffer());
            continue;
        }
        if (answer->status != 200)
            return PacScriptError{"无法获取自动配置脚本 " + where(url) + "：HTTP " +
                                  std::to_string(answer->status)};
        return std::move(answer->body);
    }
    return PacScriptError{"自动配置脚本的重定向次数过多"};
}

}  // namespace orlinth::PacFetcher

#include "services/traffic/ExchangeRequest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/model/Text.hpp"

namespace orlinth {

namespace {

// Fields the sender of a message writes itself: framing, connection
// management, and the target's host (curl and the replay take it from the URL).
bool isSendersOwnField(std::string_view name) {
    static constexpr std::array<std::string_view, 9> own = {
        "host", "content-length", "transfer-encoding",  "connection", "proxy-connection", "keep-alive",
        "te",   "upgrade",        "proxy-authorization"};
    const auto lower = text::lowercased(name);
    return std::find(own.begin(), own.end(), lower) != own.end();
}

bool isToken(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool isFieldValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Bytes outside printable ASCII, and "%", as %XX: any name fits one field.
std::string percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x21 || c > 0x7e || c == '%') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool isReplayableURL(std::string_view url) {
    if (!(url.starts_with("http://") || url.starts_with("https://"))) return false;
    return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

struct RequestParts {
    std::vector<HTTPHeaderField> headers;
    std::string body;
};

Result<RequestParts, ExchangeRequestError> requestParts(const TrafficRecord& record) {
    if (record.answer == TrafficRecord::tunnel)
        return ExchangeRequestError{"隧道记录没有可重发的请求（只有 CONNECT 与转发的字节数）。"};
    if (!isToken(record.method) || !isReplayableURL(record.url))
        return ExchangeRequestError{"流量记录的请求方法或 URL 无法重发：" + record.method + " " + record.url};
    RequestParts parts;
    for (const auto& field : record.requestHeaders) {
        if (isSendersOwnField(field.name)) continue;
        if (!isToken(field.name) || !isFieldValue(field.value))
            return ExchangeRequestError{"流量记录中的请求头无效：" + field.name};
        parts.headers.push_back(field);
    }
    if (record.requestBodySize > 0) {
        const ExchangeRequestError truncated{"请求体在记录时被截断，无法完整重发。"};
        if (!record.requestBody)
            return ExchangeRequestError{
                "请求体没有被记录，无法完整重发（用 orlinthctl traffic settings --bodies on "
                "打开请求体记录）。"};
        if (record.requestBody->truncated) return truncated;
        if (record.requestBody->base64) {
            auto decoded = base64Decoded(record.requestBody->text);
            if (!decoded) return truncated;
            parts.body = std::move(*decoded);
        } else {
            parts.body = record.requestBody->text;
        }
        if (parts.body.size() != record.requestBodySize) return truncated;
    }
    return parts;
}

}  // namespace

std::string bashQuoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

Result<std::string, ExchangeRequestError> curlCommandLine(const TrafficRecord& record,
                                                          const std::optional<std::string>& proxyURL) {
    auto parts = requestParts(record);
    if (!parts) return parts.error();
    const auto& request = parts.value();
    std::string line = "curl";
    // HEAD must be asked for as such, or curl waits for a body that never comes.
    if (record.method == "HEAD")
        line += " --head";
    else if (record.method != "GET" || !request.body.empty())
        line += " -X " + bashQuoted(record.method);
    line += " " + bashQuoted(record.url);
    for (const auto& field : request.headers) {
        // "Name;" is curl's way to send a field with an empty value.
        line += " \\\n  -H " +
                bashQuoted(field.value.empty() ? field.name + ";" : field.name + ": " + field.value);
    }
    if (!request.body.empty()) {
        if (request.body.find('\0') == std::string::npos) {
            line += " \\\n  --data-binary " + bashQuoted(request.body);
        } else {
            // Bytes a bash word cannot hold arrive through base64.
            line += " \\\n  --data-binary @<(printf %s " + bashQuoted(base64Encoded(request.body)) +
                    " | base64 -d)";
        }
    }
    if (proxyURL) line += " \\\n  --proxy " + bashQuoted(*proxyURL);
    return line;
}

Result<std::string, ExchangeRequestError> proxyRequestBytes(const TrafficRecord& record,
                                                            const std::optional<std::string>& replayToken) {
    auto parts = requestParts(record);
    if (!parts) return parts.error();
    const auto& request = parts.value();
    // The authority of the URL names the host; the proxy takes it from there.
    const auto authorityStart = record.url.find("://") + 3;
    const auto authorityEnd = record.url.find_first_of("/?#", authorityStart);
    const std::string authority =
        record.url.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos
                                                                            : authorityEnd - authorityStart);
    std::string bytes = record.method + " " + record.url + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    for (const auto& field : request.headers) bytes += field.name + ": " + field.value + "\r\n";
    if (replayToken && !replayToken->empty() && isFieldValue(*replayToken)) {
        bytes += std::string(replayTokenField) + ": " + *replayToken + "\r\n";
        if (record.app) bytes += std::string(replayAppField) + ": " + percentEncoded(*record.app) + "\r\n";
        if (record.appExecutable)
            bytes +=
                std::string(replayExecutableField) + ": " + percentEncoded(*record.appExecutable) + "\r\n";
    }
    if (!request.body.empty() || record.method == "POST" || record.method == "PUT" ||
        record.method == "PATCH")
        bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    bytes += "Connection: close\r\n\r\n";
    bytes += request.body;
    return bytes;
}

Result<int, ExchangeRequestError> sendToLocalProxy(std::uint16_t port, const std::string& request,
                                                   std::chrono::seconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ExchangeRequestError{std::string("无法创建套接字：") + std::strerror(errno)};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return ExchangeRequestError{"无法连接到代理 127.0.0.1:" + std::to_string(port) + "：" +
                                    std::strerror(errno)};
    std::size_t sent = 0;
    while (sent < request.size()) {
        auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ExchangeRequestError{std::string("发送请求失败：") + std::strerror(errno)};
        sent += static_cast<std::size_t>(n);
    }
    // Only the status line is needed; the rest is read and dropped so the
    // proxy finishes (and records) the exchange.
    std::string head;
    char buffer[16384];
    for (;;) {
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ExchangeRequestError{std::string("读取应答失败：") + std::strerror(errno)};
        if (n == 0) break;
        if (head.size() < 64) head.append(buffer, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 200 OK"
    if (head.size() < 12 || !head.starts_with("HTTP/1."))
        return ExchangeRequestError{std::string("代理的应答无法解析。")};
    int status = 0;
    auto [end, error] = std::from_chars(head.data() + 9, head.data() + 12, status);
    if (error != std::errc() || end != head.data() + 12)
        return ExchangeRequestError{std::string("代理的应答无法解析。")};
    return status;
}

}  // namespace orlinth

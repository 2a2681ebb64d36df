#include "services/proxy/HTTPMessage.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace orlinth {

namespace headers {

namespace {
char lowerASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool namesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    }
    return true;
}

std::optional<std::string_view> first(const HeaderList& list, std::string_view name) {
    for (const auto& field : list) {
        if (namesEqual(field.name, name)) return std::string_view(field.value);
    }
    return std::nullopt;
}

bool contains(const HeaderList& list, std::string_view name) {
    return first(list, name).has_value();
}

bool hasToken(const HeaderList& list, std::string_view name, std::string_view token) {
    for (const auto& field : list) {
        if (!namesEqual(field.name, name)) continue;
        std::string_view rest(field.value);
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (namesEqual(item, token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

void remove(HeaderList& list, std::string_view name) {
    std::erase_if(list, [&](const HTTPHeaderField& field) { return namesEqual(field.name, name); });
}

void replaceOrAdd(HeaderList& list, std::string_view name, std::string_view value) {
    HTTPHeaderField field{std::string(name), std::string(value)};
    remove(list, name);
    list.push_back(std::move(field));
}

}  // namespace headers

bool isUpgradeRequest(const RequestHead& head) {
    return headers::contains(head.headers, "Upgrade") &&
           headers::hasToken(head.headers, "Connection", "upgrade");
}

std::string_view standardReasonPhrase(unsigned status) {
    // The IANA HTTP Status Code Registry; codes it marks unused, and codes it
    // does not list, have no phrase.
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

namespace {

// `text` without its CR and LF bytes, appended run by run.
void appendClean(std::string& out, std::string_view text) {
    if (text.empty()) return;
    // Nearly always neither is there: two vectorised scans, one copy.
    if (!std::memchr(text.data(), '\r', text.size()) && !std::memchr(text.data(), '\n', text.size())) {
        out.append(text);
        return;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        out.append(text.data() + start, i - start);
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

void appendVersion(std::string& out, unsigned version) {
    out += version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

void appendFields(std::string& out, const HeaderList& list) {
    for (const auto& field : list) {
        appendClean(out, field.name);
        out += ": ";
        appendClean(out, field.value);
        out += "\r\n";
    }
}

}  // namespace

std::string serialize(const RequestHead& head) {
    std::string out;
    out.reserve(256);
    appendClean(out, head.method);
    out += ' ';
    appendClean(out, head.target);
    out += ' ';
    appendVersion(out, head.version);
    out += "\r\n";
    appendFields(out, head.headers);
    out += "\r\n";
    return out;
}

void appendSerialized(std::string& out, const ResponseHead& head) {
    appendVersion(out, head.version);
    char digits[8];
    auto status = std::min(head.status, 999u);
    auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
    out += ' ';
    // A status line always carries three digits.
    for (auto length = end - digits; length < 3; ++length) out += '0';
    out.append(digits, end);
    out += ' ';
    appendClean(out, head.reason);
    out += "\r\n";
    appendFields(out, head.headers);
    out += "\r\n";
}

std::string serialize(const ResponseHead& head) {
    std::string out;
    out.reserve(256);
    appendSerialized(out, head);
    return out;
}

bool isFramingField(std::string_view name) {
    return headers::namesEqual(name, "Content-Length") || headers::namesEqual(name, "Transfer-Encoding");
}

ConnectionFields::ConnectionFields(const HeaderList& list, bool keepUpgrade) : keepUpgrade_(keepUpgrade) {
    for (const auto& field : list) {
        if (!headers::namesEqual(field.name, "Connection")) continue;
        std::string_view value = field.value;
        while (!value.empty()) {
            auto comma = value.find(',');
            auto token = value.substr(0, comma);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
            while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
            if (!token.empty()) named_.emplace_back(token);
        }
    }
}

bool ConnectionFields::contains(std::string_view name) const {
    if (headers::namesEqual(name, "Upgrade")) return !keepUpgrade_;
    if (isFramingField(name) || headers::namesEqual(name, "Connection") ||
        headers::namesEqual(name, "Keep-Alive") || headers::namesEqual(name, "Proxy-Connection") ||
        headers::namesEqual(name, "TE"))
        return true;
    return std::any_of(named_.begin(), named_.end(),
                       [&](const std::string& token) { return headers::namesEqual(name, token); });
}

void removeConnectionFields(HeaderList& list, bool keepUpgrade) {
    const ConnectionFields connectionFields(list, keepUpgrade);
    std::erase_if(list, [&](const HTTPHeaderField& field) { return connectionFields.contains(field.name); });
}

bool isChunkedTransferEncoding(const HeaderList& list) {
    std::optional<std::string_view> last;
    for (const auto& field : list) {
        if (headers::namesEqual(field.name, "Transfer-Encoding")) last = field.value;
    }
    if (!last) return false;
    auto value = *last;
    if (auto comma = value.rfind(','); comma != std::string_view::npos) value.remove_prefix(comma + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return headers::namesEqual(value, "chunked");
}

std::string chunkSizeLine(std::size_t size) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
    std::string line(digits, end);
    line += "\r\n";
    return line;
}

void appendChunk(std::string& out, std::string_view data) {
    if (data.empty()) return;
    out += chunkSizeLine(data.size());
    out.append(data);
    out += "\r\n";
}

void appendLastChunk(std::string& out, const HeaderList& trailers) {
    out += "0\r\n";
    appendFields(out, trailers);
    out += "\r\n";
}

}  // namespace orlinth

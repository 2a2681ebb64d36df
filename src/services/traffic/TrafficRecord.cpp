#include "services/traffic/TrafficRecord.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/model/Text.hpp"

namespace orlinth {

namespace {

bool readHeaders(const JSON& json, const char* key, std::vector<HTTPHeaderField>& out) {
    auto found = json.find(key);
    if (found == json.end()) return true;
    if (!found->is_array()) return false;
    for (const auto& entry : *found) {
        if (!entry.is_object()) return false;
        auto name = entry.find("name");
        auto value = entry.find("value");
        if (name == entry.end() || value == entry.end() || !name->is_string() || !value->is_string())
            return false;
        out.push_back({name->get<std::string>(), value->get<std::string>()});
    }
    return true;
}

bool readBody(const JSON& json, const char* key, std::optional<TrafficBody>& out) {
    auto found = json.find(key);
    if (found == json.end()) return true;
    if (!found->is_object()) return false;
    auto text = found->find("text");
    if (text == found->end() || !text->is_string()) return false;
    TrafficBody body;
    body.text = text->get<std::string>();
    if (auto encoding = found->find("encoding"); encoding != found->end()) {
        if (*encoding != "base64") return false;
        body.base64 = true;
    }
    if (auto truncated = found->find("truncated"); truncated != found->end()) {
        if (!truncated->is_boolean()) return false;
        body.truncated = truncated->get<bool>();
    }
    out = std::move(body);
    return true;
}

template <class T>
bool readOptional(const JSON& json, const char* key, std::optional<T>& out) {
    auto found = json.find(key);
    if (found == json.end()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string()) return false;
    } else if constexpr (std::is_same_v<T, double>) {
        if (!found->is_number()) return false;
    } else {
        if (!found->is_number_integer()) return false;
    }
    out = found->get<T>();
    return true;
}

// Appends `text` as a JSON string the way `JSON::dump` writes it with UTF-8
// kept and invalid bytes replaced.
void appendString(std::string& out, std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (!ascii && text::validUTF8(text) != text) {
        // Rare: the serializer's own replacement of invalid bytes.
        out += JSON(std::string(text)).dump(-1, ' ', false, JSON::error_handler_t::replace);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

// One member: a comma unless first, the key, the colon.
void appendKey(std::string& out, std::string_view key) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
}

void appendNumber(std::string& out, double value) {
    // Doubles in the serializer's shortest form.
    out += JSON(value).dump();
}

void appendHeaders(std::string& out, std::string_view key, const std::vector<HTTPHeaderField>& headers) {
    if (headers.empty()) return;
    appendKey(out, key);
    out += '[';
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"name\":";
        appendString(out, headers[i].name);
        out += ",\"value\":";
        appendString(out, headers[i].value);
        out += '}';
    }
    out += ']';
}

void appendBody(std::string& out, std::string_view key, const std::optional<TrafficBody>& body) {
    if (!body) return;
    appendKey(out, key);
    out += "{\"text\":";
    appendString(out, body->text);
    if (body->base64) out += ",\"encoding\":\"base64\"";
    if (body->truncated) out += ",\"truncated\":true";
    out += '}';
}

}  // namespace

TrafficBody TrafficBody::capture(std::string_view bytes, std::size_t limit) {
    TrafficBody body;
    body.truncated = bytes.size() > limit;
    const std::string_view kept = bytes.substr(0, limit);
    // A character cut by the bound does not make the text binary.
    const std::size_t tries = body.truncated ? std::min<std::size_t>(3, kept.size() - 1) : 0;
    for (std::size_t cut = 0; cut <= tries; ++cut) {
        const auto candidate = kept.substr(0, kept.size() - cut);
        if (text::validUTF8(candidate) == candidate) {
            body.text = std::string(candidate);
            return body;
        }
    }
    body.text = base64Encoded(kept);
    body.base64 = true;
    return body;
}

JSON TrafficRecord::toJSON() const {
    // One writer for both forms: the value is the line read back.
    return JSON::parse(toJSONLine());
}

std::string TrafficRecord::toJSONLine() const {
    std::string out;
    out.reserve(512);
    out += '{';
    auto string = [&](std::string_view key, std::string_view value) {
        appendKey(out, key);
        appendString(out, value);
    };
    auto optionalString = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) string(key, *value);
    };
    auto integer = [&](std::string_view key, auto value) {
        appendKey(out, key);
        out += std::to_string(value);
    };
    auto boolean = [&](std::string_view key, bool value) {
        appendKey(out, key);
        out += value ? "true" : "false";
    };
    integer("seq", seq);
    string("startedAt", utcTimestamp(startedAt));
    appendKey(out, "timings");
    out += "{\"totalMs\":";
    appendNumber(out, totalMs);
    if (connectMs) {
        out += ",\"connectMs\":";
        appendNumber(out, *connectMs);
    }
    if (firstByteMs) {
        out += ",\"firstByteMs\":";
        appendNumber(out, *firstByteMs);
    }
    out += '}';
    optionalString("app", app);
    optionalString("appDiagnostics", appDiagnostics);
    optionalString("appExecutable", appExecutable);
    string("method", method);
    string("url", url);
    optionalString("forwardedURL", forwardedURL);
    string("answer", answer);
    boolean("intercepted", intercepted);
    optionalString("clientProtocol", clientProtocol);
    optionalString("upstreamProtocol", upstreamProtocol);
    optionalString("error", error);
    if (status) integer("status", *status);
    appendHeaders(out, "requestHeaders", requestHeaders);
    appendHeaders(out, "upstreamRequestHeaders", upstreamRequestHeaders);
    appendHeaders(out, "upstreamResponseHeaders", upstreamResponseHeaders);
    appendHeaders(out, "responseHeaders", responseHeaders);
    integer("requestBodySize", requestBodySize);
    integer("responseBodySize", responseBodySize);
    appendBody(out, "requestBody", requestBody);
    appendBody(out, "responseBody", responseBody);
    optionalString("diagnostic", diagnostic);
    optionalString("forwarding", forwarding);
    optionalString("upstreamRoute", upstreamRoute);
    if (insecureUpstream) boolean("insecureUpstream", true);
    if (bytesUp) integer("bytesUp", *bytesUp);
    if (bytesDown) integer("bytesDown", *bytesDown);
    if (droppedBefore > 0) integer("droppedBefore", droppedBefore);
    out += '}';
    return out;
}

Result<TrafficRecord, std::string> TrafficRecord::fromJSON(const JSON& json) {
    if (!json.is_object()) return std::string("not an object");
    TrafficRecord record;
    auto seq = json.find("seq");
    auto startedAt = json.find("startedAt");
    auto method = json.find("method");
    auto url = json.find("url");
    auto answer = json.find("answer");
    if (seq == json.end() || !seq->is_number_unsigned()) return std::string("seq");
    if (startedAt == json.end() || !startedAt->is_string()) return std::string("startedAt");
    if (method == json.end() || !method->is_string()) return std::string("method");
    if (url == json.end() || !url->is_string()) return std::string("url");
    if (answer == json.end() || !answer->is_string()) return std::string("answer");
    record.seq = seq->get<std::uint64_t>();
    auto started = parseUTCTimestamp(startedAt->get<std::string>());
    if (!started) return std::string("startedAt");
    record.startedAt = *started;
    record.method = method->get<std::string>();
    record.url = url->get<std::string>();
    record.answer = answer->get<std::string>();

    if (auto timings = json.find("timings"); timings != json.end()) {
        if (!timings->is_object()) return std::string("timings");
        std::optional<double> total;
        if (!readOptional(*timings, "totalMs", total) ||
            !readOptional(*timings, "connectMs", record.connectMs) ||
            !readOptional(*timings, "firstByteMs", record.firstByteMs))
            return std::string("timings");
        record.totalMs = total.value_or(0);
    }
    std::optional<std::int64_t> status;
    std::optional<std::uint64_t> requestBodySize, responseBodySize, dropped;
    if (!readOptional(json, "app", record.app) ||
        !readOptional(json, "appDiagnostics", record.appDiagnostics) ||
        !readOptional(json, "appExecutable", record.appExecutable) ||
        !readOptional(json, "forwardedURL", record.forwardedURL) ||
        !readOptional(json, "error", record.error) || !readOptional(json, "status", status) ||
        !readOptional(json, "diagnostic", record.diagnostic) ||
        !readOptional(json, "forwarding", record.forwarding) ||
        !readOptional(json, "upstreamRoute", record.upstreamRoute) ||
        !readOptional(json, "clientProtocol", record.clientProtocol) ||
        !readOptional(json, "upstreamProtocol", record.upstreamProtocol) ||
        !readOptional(json, "bytesUp", record.bytesUp) ||
        !readOptional(json, "bytesDown", record.bytesDown) ||
        !readOptional(json, "requestBodySize", requestBodySize) ||
        !readOptional(json, "responseBodySize", responseBodySize) ||
        !readOptional(json, "droppedBefore", dropped))
        return std::string("mistyped member");
    if (status) record.status = static_cast<int>(*status);
    record.requestBodySize = requestBodySize.value_or(0);
    record.responseBodySize = responseBodySize.value_or(0);
    record.droppedBefore = dropped.value_or(0);
    if (auto insecure = json.find("insecureUpstream"); insecure != json.end()) {
        if (!insecure->is_boolean()) return std::string("insecureUpstream");
        record.insecureUpstream = insecure->get<bool>();
    }
    if (auto intercepted = json.find("intercepted"); intercepted != json.end()) {
        if (!intercepted->is_boolean()) return std::string("intercepted");
        record.intercepted = intercepted->get<bool>();
    }
    if (!readHeaders(json, "requestHeaders", record.requestHeaders) ||
        !readHeaders(json, "upstreamRequestHeaders", record.upstreamRequestHeaders) ||
        !readHeaders(json, "upstreamResponseHeaders", record.upstreamResponseHeaders) ||
        !readHeaders(json, "responseHeaders", record.responseHeaders))
        return std::string("headers");
    if (!readBody(json, "requestBody", record.requestBody) ||
        !readBody(json, "responseBody", record.responseBody))
        return std::string("body");
    return record;
}

std::string utcTimestamp(std::int64_t millisecondsSinceEpoch) {
    std::time_t seconds = static_cast<std::time_t>(millisecondsSinceEpoch / 1000);
    int milliseconds = static_cast<int>(millisecondsSinceEpoch % 1000);
    if (milliseconds < 0) {
        milliseconds += 1000;
        --seconds;
    }
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, milliseconds);
    return text;
}

std::optional<std::int64_t> parseUTCTimestamp(std::string_view text) {
    // Exactly "YYYY-MM-DDTHH:MM:SS.mmmZ", as `utcTimestamp` writes it, with
    // every field in its range (the day within its month).
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
    }
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    const int milliseconds = number(20, 3);
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = monthDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day < 1 || day > days) return std::nullopt;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return static_cast<std::int64_t>(::timegm(&parts)) * 1000 + milliseconds;
}

std::int64_t currentTimeMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string base64Encoded(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> base64Decoded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(3 * (text.size() / 4) + 1, '\0');
    int written =
        ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(written);
    // EVP_DecodeBlock counts the padding as data.
    if (!text.empty() && text.back() == '=') --size;
    if (text.size() > 1 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

}  // namespace orlinth

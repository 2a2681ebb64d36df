/*
 * Turns a traffic record into what a view shows: host, path, size and time texts, what answered,
 * the rules that matched, and a body in its most readable form. The URL helpers rest on
 * `authorityRange`, which cuts the string by position and checks nothing else about it. `bodyView`
 * tries image, hex, JSON and plain text in that order, and uses `hexDump` for the second.
 */
#include "app/traffic/ExchangePresentation.hpp"

#include <QDateTime>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace orlinth::exchange {

namespace {

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Sizes are compared first because `std::equal` would otherwise read past a shorter `b`. The casts
// matter too: `std::tolower` is undefined for a negative char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Where the authority of `url` begins and ends (after "scheme://").
std::pair<std::size_t, std::size_t> authorityRange(std::string_view url) {
    auto scheme = url.find("://");
    // An empty range means that the URL names no authority; callers test for it with begin == end.
    if (scheme == std::string_view::npos) return {0, 0};
    const auto begin = scheme + 3;
    auto end = url.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = url.size();
    return {begin, end};
}

}  // namespace

std::vector<MatchedRule> matchedRules(const std::string& diagnostic) {
    std::vector<MatchedRule> rules;
    std::string_view rest = diagnostic;
    while (!rest.empty()) {
        auto end = rest.find("; ");
        std::string_view entry = rest.substr(0, end);
        // For "proxy=active; forward=api" the first cut is at 12. "proxy" has no branch below and
        // adds nothing; the last entry finds no separator, so `rest` becomes empty and the loop
        // ends.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        auto key = entry.substr(0, equals);
        // The split is at the first '=', so a value may itself contain one.
        auto value = entry.substr(equals + 1);
        if (key == "forward")
            rules.push_back({"forward", "forwarding", QStringLiteral("转发"), q(value)});
        else if (key == "header")
            rules.push_back({"header", "headers", QStringLiteral("头"), q(value)});
        else if (key == "cors")
            rules.push_back({"cors", "cors", QStringLiteral("CORS"), q(value)});
        else if (key == "mock")
            rules.push_back({"mock", "mock", QStringLiteral("MOCK"), q(value)});
        else if (key == "mapLocal")
            rules.push_back({"mapLocal", "mapLocal", QStringLiteral("本地映射"), q(value)});
        else if (key == "throttle")
            rules.push_back({"throttle", "throttle", QStringLiteral("限速"), q(value)});
    }
    return rules;
}

QString answerText(const TrafficRecord& record) {
    const auto& answer = record.answer;
    if (answer == TrafficRecord::upstream)
        return record.forwardedURL ? QStringLiteral("转发规则") : QStringLiteral("上游");
    if (answer == TrafficRecord::mock) return QStringLiteral("MOCK");
    if (answer == TrafficRecord::mapLocal) return QStringLiteral("本地文件");
    if (answer == TrafficRecord::corsPreflight) return QStringLiteral("CORS 预检");
    if (answer == TrafficRecord::tunnel) return QStringLiteral("隧道");
    if (answer == TrafficRecord::proxyPage) return QStringLiteral("代理页面");
    if (answer == TrafficRecord::engineError) return QStringLiteral("错误");
    // An answer without a label of its own is shown as recorded.
    return q(answer);
}

bool isOutOfScope(const TrafficRecord& record) {
    return record.answer == TrafficRecord::upstream && !record.diagnostic;
}

QString hostOf(const TrafficRecord& record) {
    // A tunnel records a bare host:port, in which `authorityRange` would find nothing.
    if (record.answer == TrafficRecord::tunnel) return q(record.url);
    auto [begin, end] = authorityRange(record.url);
    if (begin == end) return {};
    std::string_view authority = std::string_view(record.url).substr(begin, end - begin);
    // Leaves out user information: "u:p@h:81" becomes "h:81".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return q(authority);
}

QString pathOf(const TrafficRecord& record) {
    if (record.answer == TrafficRecord::tunnel) return {};
    auto [begin, end] = authorityRange(record.url);
    // Without an authority there is nothing to split off, so the whole URL counts as the path.
    if (begin == end) return q(record.url);
    auto path = std::string_view(record.url).substr(end);
    return path.empty() ? QStringLiteral("/") : q(path);
}

std::string urlWithoutQuery(const std::string& url) {
    auto end = url.find_first_of("?#", authorityRange(url).second);
    return end == std::string::npos ? url : url.substr(0, end);
}

QString sizeText(std::uint64_t bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024) return QString::number(static_cast<double>(bytes) / 1024.0, 'f', 1) + " KB";
    return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1) + " MB";
}

QString durationText(double milliseconds) {
    // A negative duration is shown as "0 ms".
    if (milliseconds < 1000) return QString::number(std::max(0.0, milliseconds), 'f', 0) + " ms";
    return QString::number(milliseconds / 1000.0, 'f', 1) + " s";
}

QString timeOfDayText(std::int64_t millisecondsSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch).toString(QStringLiteral("HH:mm:ss"));
}

std::string headerValue(const std::vector<HTTPHeaderField>& fields, std::string_view name) {
    for (const auto& field : fields)
        if (equalsIgnoringCase(field.name, name)) return field.value;
    // An empty result stands for a missing field as well as for an empty value.
    return {};
}

QString hexDump(std::string_view bytes, std::size_t limit) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto shown = std::min(bytes.size(), limit);
    QString out;
    out.reserve(static_cast<qsizetype>(shown / 16 + 1) * 76);
    for (std::size_t line = 0; line < shown; line += 16) {
        out += QStringLiteral("%1  ").arg(static_cast<qulonglong>(line), 8, 16, QLatin1Char('0'));
        std::string ascii;
        for (std::size_t i = line; i < line + 16; ++i) {
            if (i < shown) {
                auto byte = static_cast<unsigned char>(bytes[i]);
                out += QLatin1Char(digits[byte >> 4]);
                out += QLatin1Char(digits[byte & 15]);
                out += QLatin1Char(' ');
                ascii += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
            } else {
                // Blanks as wide as one byte keep the ASCII column of a short last line aligned: 5
                // bytes are followed by 11 of them.
                out += QStringLiteral("   ");
            }
            if (i == line + 7) out += QLatin1Char(' ');
        }
        out += QStringLiteral(" |") +
               QString::fromLatin1(ascii.data(), static_cast<qsizetype>(ascii.size())) +
               QStringLiteral("|\n");
    }
    // With 70000 bytes and a limit of 65536, the 4464 left over are reported as "4.4 KB".
    if (bytes.size() > shown)
        out += QStringLiteral("… ") + sizeText(bytes.size() - shown) + QStringLiteral(" 未显示\n");
    return out;
}

QVariantMap bodyView(const std::optional<TrafficBody>& body, std::uint64_t size,
                     const std::string& contentType) {
    // The common keys are set up front, so that each early return below hands out a complete map.
    QVariantMap view{
        {"size", sizeText(size)}, {"truncated", false}, {"text", QString()}, {"source", QString()}};
    if (!body) {
        // `size` is counted apart from the captured text. No body with size 0 means there was
        // none; no body with size 512 means it went uncaptured.
        view["kind"] = size == 0 ? QStringLiteral("none") : QStringLiteral("notCaptured");
        return view;
    }
    view["truncated"] = body->truncated;
    // "Image/PNG; a=b" becomes "image/png", so that parameters and letter case don't affect the
    // tests below.
    std::string type = contentType.substr(0, contentType.find(';'));
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A cut-off image is not offered as a picture; it goes on to the hex or text form.
    if (type.starts_with("image/") && !body->truncated) {
        view["kind"] = QStringLiteral("image");
        const auto encoded = body->base64 ? body->text : base64Encoded(body->text);
        view["source"] = QStringLiteral("data:") + q(type) + QStringLiteral(";base64,") + q(encoded);
        return view;
    }
    if (body->base64) {
        // Text that fails to decode gives an empty dump.
        auto bytes = base64Decoded(body->text).value_or(std::string());
        view["kind"] = QStringLiteral("hex");
        view["text"] = hexDump(bytes);
        return view;
    }
    // Text: JSON (by type or by look) pretty-printed when it parses whole.
    const bool looksJSON = type.ends_with("json") || type.ends_with("+json") ||
                           (!body->text.empty() && (body->text.front() == '{' || body->text.front() == '['));
    if (looksJSON && !body->truncated) {
        // Parsing without exceptions: a failure comes back as a discarded value and the body falls
        // through to plain text.
        auto json = JSON::parse(body->text, nullptr, false);
        if (!json.is_discarded()) {
            view["kind"] = QStringLiteral("json");
            // The replace handler matters because `dump` would otherwise throw on invalid UTF-8.
            view["text"] = q(json.dump(2, ' ', false, JSON::error_handler_t::replace));
            return view;
        }
    }
    // A text too long to lay out at once is shown in part.
    constexpr std::size_t shownText = 256 * 1024;
    view["kind"] = QStringLiteral("text");
    if (body->text.size() > shownText) {
        // Steps back over UTF-8 continuation bytes so that no character is split. If a three-byte
        // character starts at 262143, the byte at 262144 is a continuation and the cut moves to
        // 262143.
        auto cut = shownText;
        while (cut > 0 && (static_cast<unsigned char>(body->text[cut]) & 0xC0) == 0x80) --cut;
        // "truncated" stays as it was: it speaks of the capture, not of this shortened display.
        view["text"] = q(std::string_view(body->text).substr(0, cut)) + QStringLiteral("\n…");
    } else {
        view["text"] = q(body->text);
    }
    return view;
}

}  // namespace orlinth::exchange

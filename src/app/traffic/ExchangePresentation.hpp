#pragma once

#include <QString>
#include <QVariantMap>

#include <string>
#include <vector>

#include "services/traffic/TrafficRecord.hpp"

namespace orlinth {

// How the traffic view reads a record: what answered, which rules matched,
// whether the request was within the application selection, and how a
// captured body is best shown. Pure functions, no state.
namespace exchange {

// A rule named by the diagnostic value: its kind ("forward", "header",
// "cors", "mock"), the panel tab that edits it, and what the value says of it.
struct MatchedRule {
    std::string kind;
    QString tab;
    QString label;
    QString text;
};

// The rules of a diagnostic value ("proxy=active; forward=api; cors=/x; ..."),
// in its order. "matched=none", the application and selection entries are not
// rules.
std::vector<MatchedRule> matchedRules(const std::string& diagnostic);

// What answered, as the list shows it: "上游", "转发规则" (upstream after a
// forward rule), "MOCK", "CORS 预检", "隧道", "错误", "代理页面".
QString answerText(const TrafficRecord& record);

// An exchange of an application outside the selection: the engine handled
// it as a plain proxy, with no rule and no diagnostic value. Tunnels carry no
// diagnostic value either way and are never counted as outside.
bool isOutOfScope(const TrafficRecord& record);

// The host (with a port other than the scheme's) and the path with query of
// the record's URL; a tunnel's host:port is all host.
QString hostOf(const TrafficRecord& record);
QString pathOf(const TrafficRecord& record);
// The URL without its query and fragment.
std::string urlWithoutQuery(const std::string& url);

// "1.2 KB", "3 B".
QString sizeText(std::uint64_t bytes);
// "85 ms", "1.4 s".
QString durationText(double milliseconds);
// Local time of day: "14:03:27" (the detail shows the milliseconds).
QString timeOfDayText(std::int64_t millisecondsSinceEpoch);

// The value of the first header field named `name` (letter case ignored).
std::string headerValue(const std::vector<HTTPHeaderField>& fields, std::string_view name);

// How a body is shown: {"kind": "none" (no body), "notCaptured" (capture was
// off), "json" / "text" (the text, JSON pretty-printed), "image" ("source" a
// data: URL), "hex" (a hex dump), "truncated", "size", "text"}.
QVariantMap bodyView(const std::optional<TrafficBody>& body, std::uint64_t size,
                     const std::string& contentType);

// Up to `limit` bytes as a hex dump, 16 bytes a line with their ASCII column.
QString hexDump(std::string_view bytes, std::size_t limit = 64 * 1024);

}  // namespace exchange

}  // namespace orlinth

/*
 * Turns traffic records into one HAR JSON document and writes text to disk by way of a temporary
 * file. harDocument walks the records in order and hands them to entry, which builds the request,
 * response and timings with small helpers for headers, query and body. The helpers share no state,
 * so an entry depends on its record alone. The file writer knows nothing of HAR: a caller
 * serialises the document first and passes the text.
 */
#include "services/traffic/HARExport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/BuildInfo.hpp"
#include "core/model/Text.hpp"
#include "services/proxy/HTTPMessage.hpp"

namespace orlinth {

namespace {

// Keeps the order and repeated names of the list, so two Set-Cookie fields stay two objects.
JSON harHeaders(const std::vector<HTTPHeaderField>& list) {
    JSON array = JSON::array();
    for (const auto& field : list) array.push_back(JSON{{"name", field.name}, {"value", field.value}});
    return array;
}

// The first field with the name wins. Only the field's own name is lowercased here, so callers
// must pass `name` in lower case or nothing matches.
std::optional<std::string> headerValue(const std::vector<HTTPHeaderField>& list, std::string_view name) {
    for (const auto& field : list)
        if (text::asciiLowercased(field.name) == name) return field.value;
    return std::nullopt;
}

JSON queryString(const std::string& url) {
    JSON array = JSON::array();
    auto question = url.find('?');
    if (question == std::string::npos) return array;
    std::string_view query(url);
    // Without a "#", find gives npos and the count is still larger than what is left, so substr
    // stops at the end of the URL.
    query = query.substr(question + 1, url.find('#', question) - question - 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            auto equals = pair.find('=');
            array.push_back(
                JSON{{"name", std::string(pair.substr(0, equals))},
                     {"value", equals == std::string_view::npos ? std::string()
                                                                : std::string(pair.substr(equals + 1))}});
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return array;
}

// Takes the object by value so the caller can move it in and get it back extended. Without a
// captured body there is no "text" member at all, which differs from an empty text.
JSON bodyText(JSON target, const std::optional<TrafficBody>& body) {
    if (!body) return target;
    target["text"] = body->text;
    if (body->base64) target["encoding"] = "base64";
    return target;
}

JSON entry(const TrafficRecord& record) {
    const bool isTunnel = record.answer == TrafficRecord::tunnel;
    const std::string url = isTunnel ? "https://" + record.url + "/" : record.url;
    // Both as the client spoke them.
    const std::string version = record.clientProtocol.value_or("HTTP/1.1");

    // -1 is HAR's mark for a size that is not known. A tunnel has no request body of its own, so
    // its relayed upstream bytes stand in for the body size.
    JSON request{{"method", record.method},
                 {"url", url},
                 {"httpVersion", version},
                 {"cookies", JSON::array()},
                 {"headers", harHeaders(record.requestHeaders)},
                 {"queryString", queryString(url)},
                 {"headersSize", -1},
                 {"bodySize", isTunnel ? static_cast<std::int64_t>(record.bytesUp.value_or(0))
                                       : static_cast<std::int64_t>(record.requestBodySize)}};
    // A body that was counted but not captured still gets postData, with an empty text, so that a
    // reader can tell the request had a body.
    if (record.requestBodySize > 0 || record.requestBody) {
        JSON postData{{"mimeType", headerValue(record.requestHeaders, "content-type").value_or("")}};
        if (record.requestBody) {
            postData["text"] = record.requestBody->text;
            // HAR defines "encoding" for response content but not for postData, so the base64 mark
            // goes into the comment here.
            if (record.requestBody->base64) postData["comment"] = "base64";
        } else {
            postData["text"] = "";
        }
        request["postData"] = std::move(postData);
    }

    const int status = record.status.value_or(0);
    JSON content{{"size", static_cast<std::int64_t>(isTunnel ? record.bytesDown.value_or(0)
                                                             : record.responseBodySize)},
                 {"mimeType", headerValue(record.responseHeaders, "content-type").value_or("")}};
    content = bodyText(std::move(content), record.responseBody);
    JSON response{{"status", status},
                  {"statusText", std::string(standardReasonPhrase(static_cast<unsigned>(status)))},
                  {"httpVersion", version},
                  {"cookies", JSON::array()},
                  {"headers", harHeaders(record.responseHeaders)},
                  {"content", std::move(content)},
                  {"redirectURL", headerValue(record.responseHeaders, "location").value_or("")},
                  {"headersSize", -1},
                  {"bodySize", static_cast<std::int64_t>(isTunnel ? record.bytesDown.value_or(0)
                                                                  : record.responseBodySize)}};

    // connect, then wait for the first byte, then receive the rest.
    const double total = std::max(0.0, record.totalMs);
    // Both time marks count from the start of the exchange, so the phases are differences. With
    // connect 20, first byte 50 and total 80, wait is 30 and receive is 30, and the three add up
    // to 80.
    const double connect = record.connectMs.value_or(-1);
    const double firstByte = record.firstByteMs.value_or(total);
    // A missing connect time is -1 in the output but must count as 0 here, or wait would grow by
    // one millisecond. A missing first byte was replaced by the total, which leaves receive at 0.
    const double wait = std::max(0.0, firstByte - std::max(0.0, connect));
    const double receive = std::max(0.0, total - std::max(0.0, connect) - wait);
    JSON timings{{"blocked", -1}, {"dns", -1},          {"connect", connect}, {"send", 0},
                 {"wait", wait},  {"receive", receive}, {"ssl", -1}};

    // A readable summary for viewers that show comments, such as "answer=upstream; intercepted".
    // The same facts follow in structured form in `extra`.
    std::string comment = "answer=" + record.answer;
    if (record.intercepted) comment += "; intercepted";
    if (record.forwardedURL) comment += "; forwardedURL=" + *record.forwardedURL;
    if (record.error) comment += "; error=" + *record.error;

    // Optional members are left out when unset instead of being written as null, so readers must
    // test for the key.
    JSON extra{{"seq", record.seq}, {"answer", record.answer}, {"intercepted", record.intercepted}};
    if (record.app) extra["app"] = *record.app;
    if (record.forwardedURL) extra["forwardedURL"] = *record.forwardedURL;
    if (record.error) extra["error"] = *record.error;
    if (record.diagnostic) extra["diagnostic"] = *record.diagnostic;
    if (record.forwarding) extra["forwarding"] = *record.forwarding;

    return JSON{{"startedDateTime", utcTimestamp(record.startedAt)},
                {"time", total},
                {"request", std::move(request)},
                {"response", std::move(response)},
                {"cache", JSON::object()},
                {"timings", std::move(timings)},
                {"comment", comment},
                {"_orlinth", std::move(extra)}};
}

}  // namespace

// Starting from an explicit array keeps "entries" an array even when there are no records.
JSON harDocument(const std::vector<TrafficRecord>& records) {
    JSON entries = JSON::array();
    for (const auto& record : records) entries.push_back(entry(record));
    return JSON{{"log",
                 {{"version", "1.2"},
                  {"creator", {{"name", "orlinth"}, {"version", std::string(build::version)}}},
                  {"entries", std::move(entries)}}}};
}

Result<bool, std::string> writePrivateFileAtomically(const std::filesystem::path& path,
                                                     const std::string& contents) {
    // The temporary file must sit in the target's folder, since rename cannot move a file across
    // file systems. A bare file name has an empty parent and uses the current folder.
    auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    // mkostemp overwrites the six X characters in place, so from then on `pattern` holds the real
    // name that the cleanup and the rename need.
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
    // Takes the error number as an argument because close and unlink may change errno; the callers
    // below save it before cleaning up.
    auto failure = [&](int error) {
        return "无法写入文件：" + path.string() + "（" + std::strerror(error) + "）";
    };
    if (fd < 0) return failure(errno);
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop goes on from `written`, and a call
    // interrupted by a signal is repeated. Empty contents skip the loop and give an empty file.
    while (written < contents.size()) {
        auto n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            return failure(error);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(pattern.c_str());
        return failure(error);
    }
    // Replaces an existing target in one step, so readers see either the old contents or the new.
    // The result has the temporary file's permissions, not those of the file it replaced.
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(pattern.c_str());
        return failure(error);
    }
    return true;
}

}  // namespace orlinth

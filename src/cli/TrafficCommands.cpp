// `orlinthctl traffic …` and `orlinthctl explain`: the traffic log through
// the engine's own record reader, and the engine's own rule decision.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <variant>

#include "cli/CLICommand.hpp"
#include "cli/CLICommandTable.hpp"
#include "cli/CLIError.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/configuration/RunningConfiguration.hpp"
#include "core/model/Text.hpp"
#include "core/platform/Paths.hpp"
#include "core/platform/ProxyRuntimeState.hpp"
#include "services/proxy/RequestExplanation.hpp"
#include "services/traffic/ExchangeRequest.hpp"
#include "services/traffic/HARExport.hpp"
#include "services/traffic/TrafficLog.hpp"
#include "services/upstream/UpstreamRouter.hpp"

namespace orlinth {

namespace {

std::int64_t integerOption(const ParsedArguments& arguments, const std::string& name, std::int64_t minimum,
                           std::int64_t maximum, std::int64_t fallback) {
    auto text = arguments.option(name);
    if (!text) return fallback;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || value < minimum || value > maximum)
        throw CLIError::invalidArgument("--" + name + " 需要 " + std::to_string(minimum) + "-" +
                                        std::to_string(maximum) + " 之间的整数。");
    return value;
}

std::optional<bool> switchOption(const ParsedArguments& arguments, const std::string& name) {
    auto text = arguments.option(name);
    if (!text) return std::nullopt;
    if (*text == "on") return true;
    if (*text == "off") return false;
    throw CLIError::invalidArgument("--" + name + " 只支持 on 或 off。");
}

// The records that pass the list filters, oldest first.
struct TrafficFilter {
    std::optional<std::string> url;
    std::optional<std::string> app;
    std::optional<int> status;

    bool accepts(const TrafficRecord& record) const {
        if (url && !text::containsIgnoringCase(record.url, *url) &&
            !(record.forwardedURL && text::containsIgnoringCase(*record.forwardedURL, *url)))
            return false;
        if (app && !(record.app && text::containsIgnoringCase(*record.app, *app))) return false;
        if (status && record.status != *status) return false;
        return true;
    }
};

TrafficFilter filterOf(const ParsedArguments& arguments) {
    TrafficFilter filter;
    filter.url = arguments.option("url");
    filter.app = arguments.option("app");
    if (arguments.option("status"))
        filter.status = static_cast<int>(integerOption(arguments, "status", 100, 999, 0));
    return filter;
}

JSON summary(const TrafficRecord& record) {
    JSON json{{"seq", record.seq},
              {"startedAt", utcTimestamp(record.startedAt)},
              {"method", record.method},
              {"url", record.url},
              {"answer", record.answer},
              {"intercepted", record.intercepted},
              {"status", record.status ? JSON(*record.status) : JSON(nullptr)},
              {"totalMs", record.totalMs},
              {"app", record.app ? JSON(*record.app) : JSON(nullptr)}};
    if (record.forwardedURL) json["forwardedURL"] = *record.forwardedURL;
    if (record.error) json["error"] = *record.error;
    if (record.bytesUp) json["bytesUp"] = *record.bytesUp;
    if (record.bytesDown) json["bytesDown"] = *record.bytesDown;
    return json;
}

std::string humanExplanation(const JSON& data) {
    auto text = [](const JSON& value) { return value.is_string() ? value.get<std::string>() : value.dump(); };
    std::string out =
        data["request"]["method"].get<std::string>() + " " + text(data["request"]["url"]) + "\n";
    out += "应答：" + text(data["answer"]) + "\n";
    if (data.contains("scope")) out += "范围：" + text(data["scope"]) + "\n";
    if (data.contains("error")) out += "错误：" + text(data["error"]) + "\n";
    if (data.contains("forwardRule") && !data["forwardRule"].is_null())
        out += "转发规则：" + text(data["forwardRule"]["matchText"]) + " -> " +
               text(data["forwardRule"]["target"]) + "\n";
    if (data.contains("forwardedURL") && data["answer"] == "upstream")
        out += "上游地址：" + text(data["forwardedURL"]) + "\n";
    if (data.contains("upstream") && data["upstream"].is_object())
        out += "上游代理：" + text(data["upstream"]["route"]) + "\n";
    if (data.contains("headerRules")) {
        for (const char* stage : {"request", "response"})
            for (const auto& rule : data["headerRules"][stage])
                out += std::string("Header 规则（") + stage + "）：" + text(rule["headersText"]) + "\n";
    }
    if (data.contains("cors") && !data["cors"]["rules"].empty())
        out += std::string("CORS：") +
               (data["cors"]["preflight"].get<bool>() ? "代理应答预检" : "添加 CORS 头") + "\n";
    if (data.contains("mock") && !data["mock"].is_null())
        out += "MOCK：" + text(data["mock"]["status"]) + " " + text(data["mock"]["body"]) + "\n";
    if (data.contains("upstreamRequestHeaders") && data["answer"] == "upstream") {
        out += "发往上游的请求头：\n";
        for (const auto& field : data["upstreamRequestHeaders"])
            out += "  " + text(field["name"]) + ": " + text(field["value"]) + "\n";
    }
    if (data.contains("diagnostic") && !data["diagnostic"].is_null())
        out += "x-orlinth-rule: " + text(data["diagnostic"]) + "\n";
    if (data.contains("forwarding") && !data["forwarding"].is_null())
        out += "X-Orlinth-Forwarding: " + text(data["forwarding"]) + "\n";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The record with sequence number `seq`; `invalidArgument` when the log has none.
TrafficRecord recordWithSequence(const std::filesystem::path& path, std::int64_t seq,
                                 const std::string& seqText) {
    auto contents = readTrafficLog(path);
    for (auto it = contents.records.rbegin(); it != contents.records.rend(); ++it)
        if (it->seq == static_cast<std::uint64_t>(seq)) return std::move(*it);
    throw CLIError::invalidArgument("未找到流量记录：" + seqText + "。");
}

std::uint64_t lastRecordedSequence(const std::filesystem::path& path) {
    auto contents = readTrafficLog(path);
    std::uint64_t last = 0;
    for (const auto& record : contents.records) last = std::max(last, record.seq);
    return last;
}

// Follows the log at `path`: hands each complete line written after `offset`
// to `line`, also across rotation (the rest of the old file first) and a
// clear, until `line` returns false or a termination signal arrives.
void followLog(const std::filesystem::path& path, off_t offset,
               const std::function<bool(std::string_view)>& line) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGPIPE);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    const timespec poll{0, 200 * 1000 * 1000};

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
        ::close(fd);
        fd = -1;
    }
    std::string pending;
    // A line longer than the log's bound is no record; it is passed over.
    constexpr std::size_t longestLine = trafficLogLineLimit;
    bool skipping = false;
    auto drain = [&]() -> bool {
        char buffer[65536];
        for (;;) {
            auto n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return true;
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            while (!chunk.empty()) {
                auto end = chunk.find('\n');
                if (end == std::string_view::npos) {
                    if (!skipping) pending.append(chunk);
                    if (pending.size() > longestLine) {
                        pending.clear();
                        skipping = true;
                    }
                    break;
                }
                if (!skipping) {
                    pending.append(chunk.substr(0, end));
                    if (!line(pending)) return false;
                }
                pending.clear();
                skipping = false;
                chunk.remove_prefix(end + 1);
            }
        }
    };
    for (;;) {
        if (fd >= 0 && !drain()) break;
        siginfo_t info;
        if (::sigtimedwait(&stops, &info, &poll) >= 0) break;
        struct stat current {};
        if (::stat(path.c_str(), &current) != 0) continue;  // cleared: wait for a new file
        struct stat opened {};
        if (fd >= 0 && ::fstat(fd, &opened) == 0 && opened.st_ino == current.st_ino &&
            opened.st_dev == current.st_dev && current.st_size >= ::lseek(fd, 0, SEEK_CUR))
            continue;
        // Rotated, replaced or cleared and started anew: the rest of the old
        // file, then the new one from its start.
        if (fd >= 0) {
            if (!drain()) break;
            ::close(fd);
        }
        pending.clear();
        skipping = false;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace

void CLICommand::traffic() {
    std::string subcommand = positional(1, "traffic 子命令");
    if (!CLICommandTable::hasSubcommand("traffic", subcommand)) unknownSubcommand("traffic", subcommand);
    const auto path = defaultTrafficLogPath();
    if (path.empty()) throw CLIError::commandFailed(paths::missingHomeDescription());

    if (subcommand == "list") {
        const auto limit = integerOption(arguments_, "limit", 1, 100000, 50);
        const auto filter = filterOf(arguments_);
        auto contents = readTrafficLog(path);
        JSON records = JSON::array();
        std::size_t matched = 0;
        for (auto it = contents.records.rbegin(); it != contents.records.rend(); ++it) {
            if (!filter.accepts(*it)) continue;
            ++matched;
            if (records.size() < static_cast<std::size_t>(limit)) records.push_back(summary(*it));
        }
        JSON data{{"records", std::move(records)},
                  {"matched", matched},
                  {"skippedLines", contents.skippedLines},
                  {"droppedRecords", contents.droppedRecords}};
        return printSuccess(data, std::nullopt);
    }
    if (subcommand == "show") {
        const std::string seqText = arguments_.require("seq");
        const auto seq = integerOption(arguments_, "seq", 1, std::numeric_limits<std::int64_t>::max(), 0);
        auto contents = readTrafficLog(path);
        for (auto it = contents.records.rbegin(); it != contents.records.rend(); ++it) {
            if (it->seq == static_cast<std::uint64_t>(seq)) return printSuccess(it->toJSON(), std::nullopt);
        }
        throw CLIError::invalidArgument("未找到流量记录：" + seqText + "。");
    }
    if (subcommand == "export") {
        const std::string file = arguments_.require("har");
        const auto filter = filterOf(arguments_);
        auto contents = readTrafficLog(path);
        std::vector<TrafficRecord> selected;
        for (auto& record : contents.records)
            if (filter.accepts(record)) selected.push_back(std::move(record));
        if (auto limit = arguments_.option("limit"); limit) {
            const auto count = static_cast<std::size_t>(integerOption(arguments_, "limit", 1, 100000, 50));
            if (selected.size() > count) selected.erase(selected.begin(), selected.end() - count);
        }
        auto encoded = harDocument(selected).dump(2, ' ', false, JSON::error_handler_t::replace) + "\n";
        auto written = writePrivateFileAtomically(file, encoded);
        if (!written) throw CLIPassedOnError(written.error());
        JSON data{{"file", file}, {"entries", selected.size()}};
        return printSuccess(data, "HAR 已导出");
    }
    if (subcommand == "clear") {
        std::string error;
        if (!clearTrafficLog(path, error)) throw CLIPassedOnError("无法清空流量记录：" + error);
        std::map<std::string, std::string> data{{"cleared", "true"}};
        return printSuccess(data, "流量记录已清空");
    }
    if (subcommand == "settings") {
        auto log = switchOption(arguments_, "log");
        auto bodies = switchOption(arguments_, "bodies");
        auto store = OrlinthDefaults::appDefaults();
        auto settings = TrafficLogSettings::load(store->read());
        const bool changing = log || bodies;
        if (changing) {
            if (log) settings.enabled = *log;
            if (bodies) settings.captureBodies = *bodies;
            PreferenceTransaction transaction;
            settings.store(transaction);
            if (auto status = store->commit(transaction); !status)
                throw CLIPassedOnError(status.error().description());
            repository_.postConfigurationChanged();
        }
        JSON data{{"log", settings.enabled},
                  {"bodies", settings.captureBodies},
                  {"bodyLimitBytes", TrafficLogSettings::bodyLimit},
                  {"path", path.string()}};
        return printSuccess(data, changing ? std::optional<std::string>("流量记录设置已保存") : std::nullopt);
    }
    if (subcommand == "curl") {
        const std::string seqText = arguments_.require("seq");
        const auto seq = integerOption(arguments_, "seq", 1, std::numeric_limits<std::int64_t>::max(), 0);
        auto proxy = arguments_.option("proxy");
        if (proxy && proxy->empty()) throw CLIError::invalidArgument("缺少参数 --proxy。");
        auto record = recordWithSequence(path, seq, seqText);
        auto line = curlCommandLine(record, proxy);
        if (!line) throw CLIError::invalidArgument(line.error().description);
        if (human_) return CLIPrinter::printRawData(line.value());
        JSON data{{"seq", record.seq}, {"curl", line.value()}};
        return printSuccess(data, std::nullopt);
    }
    if (subcommand == "replay") {
        const std::string seqText = arguments_.require("seq");
        const auto seq = integerOption(arguments_, "seq", 1, std::numeric_limits<std::int64_t>::max(), 0);
        std::optional<std::uint16_t> port;
        if (arguments_.option("port"))
            port = static_cast<std::uint16_t>(integerOption(arguments_, "port", 1, 65535, 0));
        const auto running = ProxyRuntimeState::load();
        if (!port) port = running.livePort();
        if (!port)
            throw CLIError::commandFailed(
                "没有正在运行的 Orlinth 代理（先启动 orlinth，或用 --port 指定端口）。");
        auto record = recordWithSequence(path, seq, seqText);
        // The running proxy's token makes the replay count as the recorded
        // application's (only for that proxy).
        std::optional<std::string> token;
        if (running.livePort() == port) token = running.replayToken;
        auto request = proxyRequestBytes(record, token);
        if (!request) throw CLIError::invalidArgument(request.error().description);
        const auto before = lastRecordedSequence(path);
        auto sent = sendToLocalProxy(*port, request.value(), std::chrono::seconds(120));
        if (!sent) throw CLIError::commandFailed(sent.error().description);
        const int status = sent.value();
        // The proxy records the exchange once it has finished it; the log's
        // writer may need a moment.
        JSON newSeq = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto settings = TrafficLogSettings::load(OrlinthDefaults::appDefaults()->read());
        while (settings.enabled && std::chrono::steady_clock::now() < deadline) {
            auto contents = readTrafficLog(path);
            for (const auto& written : contents.records)
                if (written.seq > before && written.method == record.method && written.url == record.url) {
                    newSeq = written.seq;
                    break;
                }
            if (!newSeq.is_null()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        JSON data{{"replayOf", record.seq}, {"seq", newSeq}, {"status", status}};
        return printSuccess(data, "已通过代理重发，状态 " + std::to_string(status));
    }
    if (subcommand == "tail") {
        const auto limit = integerOption(arguments_, "limit", 0, 100000, 10);
        const auto filter = filterOf(arguments_);
        // The records written so far, then what comes after them.
        struct stat before {};
        const off_t offset = ::stat(path.c_str(), &before) == 0 ? before.st_size : 0;
        auto contents = readTrafficLog(path);
        // A record written between the two reads comes once.
        std::uint64_t printedUpTo = 0;
        for (const auto& record : contents.records) printedUpTo = std::max(printedUpTo, record.seq);
        std::vector<const TrafficRecord*> last;
        for (auto it = contents.records.rbegin();
             it != contents.records.rend() && last.size() < static_cast<std::size_t>(limit); ++it)
            if (filter.accepts(*it)) last.push_back(&*it);
        for (auto it = last.rbegin(); it != last.rend(); ++it)
            if (!CLIPrinter::printJSONLine(summary(**it))) return;
        followLog(path, offset, [&](std::string_view line) {
            auto json = JSON::parse(line, nullptr, false);
            if (json.is_discarded()) return true;
            auto record = TrafficRecord::fromJSON(json);
            if (!record || record->seq <= printedUpTo || !filter.accepts(record.value())) return true;
            return CLIPrinter::printJSONLine(summary(record.value()));
        });
        return;
    }
    unknownSubcommand("traffic", subcommand);
}

void CLICommand::explain() {
    RequestExplanationInput input;
    input.url = arguments_.require("url");
    if (auto method = arguments_.option("method"); method && !method->empty()) input.method = *method;
    if (auto app = arguments_.option("app"); app && !app->empty()) input.app = *app;
    const auto configuration = runningConfiguration(repository_);
    // The upstream setting as the running proxy reads it (the explicit
    // setting, the desktop's as it was before Orlinth, its script).
    UpstreamRouter::Options options;
    options.listenPort = configuration.listenPort;
    auto router =
        std::make_shared<UpstreamRouter>(options, OrlinthDefaults::appDefaults(), UpstreamSettingsStore());
    router->refresh();
    input.route = [router](const RouteTarget& target) { return router->route(target); };
    auto explained = explainRequest(configuration, input);
    if (!explained) throw CLIError::invalidArgument(explained.error());
    if (human_) return CLIPrinter::printRawData(humanExplanation(explained.value()));
    printSuccess(explained.value(), std::nullopt);
}

}  // namespace orlinth

// `orlinthctl traffic …` and `orlinthctl explain`: the traffic log through
// the engine's own record reader, and the engine's own rule decision.
#include <charconv>
#include <limits>
#include <map>

#include "cli/CLICommand.hpp"
#include "cli/CLICommandTable.hpp"
#include "cli/CLIError.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/configuration/RunningConfiguration.hpp"
#include "core/model/Text.hpp"
#include "core/platform/Paths.hpp"
#include "services/proxy/RequestExplanation.hpp"
#include "services/traffic/HARExport.hpp"
#include "services/traffic/TrafficLog.hpp"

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
    unknownSubcommand("traffic", subcommand);
}

void CLICommand::explain() {
    RequestExplanationInput input;
    input.url = arguments_.require("url");
    if (auto method = arguments_.option("method"); method && !method->empty()) input.method = *method;
    if (auto app = arguments_.option("app"); app && !app->empty()) input.app = *app;
    auto explained = explainRequest(runningConfiguration(repository_), input);
    if (!explained) throw CLIError::invalidArgument(explained.error());
    if (human_) return CLIPrinter::printRawData(humanExplanation(explained.value()));
    printSuccess(explained.value(), std::nullopt);
}

}  // namespace orlinth

// `orlinthctl upstream …`: the upstream proxy that the running proxy sends its
// requests through, kept in its own user-only file beside the configuration.
#include "cli/CLICommand.hpp"
#include "cli/CLICommandTable.hpp"
#include "cli/CLIError.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "services/upstream/DesktopUpstreamSources.hpp"
#include "services/upstream/UpstreamSettings.hpp"

namespace orlinth {

namespace {

// The explicit setting as shown to people: the credentials as "***".
JSON settingsJSON(const std::optional<UpstreamSettings>& settings) {
    if (!settings) return JSON{{"configured", false}};
    JSON json{{"configured", true},
              {"url", settings->maskedURL()},
              {"host", settings->proxy.host},
              {"port", settings->proxy.port},
              {"credentials", settings->proxy.username ? JSON("***") : JSON(nullptr)},
              {"bypass", settings->effectiveBypass().entries()},
              {"bypassDefault", !settings->bypass.has_value()}};
    return json;
}

}  // namespace

void CLICommand::upstream() {
    std::string subcommand = positional(1, "upstream 子命令");
    if (!CLICommandTable::hasSubcommand("upstream", subcommand)) unknownSubcommand("upstream", subcommand);
    UpstreamSettingsStore store;

    if (subcommand == "set") {
        std::string url = arguments_.require("url");
        if (arguments_.hasFlag("bypass")) throw CLIError::invalidArgument("缺少参数 --bypass 的值。");
        auto bypass = arguments_.option("bypass");
        auto settings = UpstreamSettings::fromURL(
            url, bypass ? std::optional<std::string_view>(*bypass) : std::optional<std::string_view>());
        if (!settings) throw CLIError::invalidArgument(settings.error());
        if (auto saved = store.save(settings.value()); !saved) throw CLIPassedOnError(saved.error());
        return printSuccess(settingsJSON(settings.value()), "上游代理已设置：" + settings->maskedURL());
    }
    if (subcommand == "get") {
        auto stored = store.load();
        if (!stored) throw CLIPassedOnError(stored.error());
        JSON data = settingsJSON(stored.value());
        auto policy = DesktopUpstreamSources::appPolicy(*OrlinthDefaults::appDefaults(), store);
        data["effective"] =
            JSON{{"kind", policy.kindName()}, {"source", policy.source}, {"proxy", policy.summary()}};
        if (!policy.notes.empty()) data["effective"]["notes"] = policy.notes;
        return printSuccess(data, std::nullopt);
    }
    // clear
    auto cleared = store.clear();
    if (!cleared) throw CLIPassedOnError(cleared.error());
    JSON data{{"cleared", cleared.value()}};
    printSuccess(data, cleared.value() ? "上游代理设置已清除" : "没有上游代理设置");
}

}  // namespace orlinth

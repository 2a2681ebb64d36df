#pragma once

#include <span>
#include <string_view>

// The commands and subcommands orlinthctl accepts. The dispatcher refuses
// every word that is not listed here, and the command manifest lists exactly
// these (a test keeps the two in step).
namespace orlinth::CLICommandTable {

struct Entry {
    std::string_view command;
    std::span<const std::string_view> subcommands;  // empty: the command takes none
};

inline constexpr std::string_view configSubcommands[] = {"get", "reset", "export", "import"};
inline constexpr std::string_view forwardSubcommands[] = {"list",        "add",    "add-rule", "remove",
                                                          "remove-rule", "enable", "disable"};
inline constexpr std::string_view headerSubcommands[] = {"list", "add", "remove", "enable", "disable"};
inline constexpr std::string_view corsSubcommands[] = {"list", "add", "remove", "enable", "disable"};
inline constexpr std::string_view mockSubcommands[] = {"list", "add", "remove", "enable", "disable"};
inline constexpr std::string_view mapLocalSubcommands[] = {"list",   "add",    "update",
                                                           "remove", "enable", "disable"};
inline constexpr std::string_view throttleSubcommands[] = {"list",   "add",    "update",
                                                           "remove", "enable", "disable"};
inline constexpr std::string_view sourceAppsSubcommands[] = {"get", "set", "add", "remove", "clear"};
inline constexpr std::string_view aiSubcommands[] = {"manifest", "schema", "examples", "skill",
                                                     "install-skill"};
inline constexpr std::string_view appSubcommands[] = {"open"};
inline constexpr std::string_view cliSubcommands[] = {"path", "install", "uninstall"};
inline constexpr std::string_view certSubcommands[] = {"status", "install", "uninstall", "path"};
inline constexpr std::string_view trafficSubcommands[] = {"list",     "show", "export", "clear",
                                                          "settings", "curl", "replay", "tail"};
inline constexpr std::string_view upstreamSubcommands[] = {"set", "get", "clear"};
inline constexpr std::string_view interceptPortsSubcommands[] = {"get", "set"};
inline constexpr std::string_view upstreamCASubcommands[] = {"set", "get", "clear"};
inline constexpr std::string_view importSubcommands[] = {"whistle"};

inline constexpr Entry entries[] = {
    {"help", {}},
    {"version", {}},
    {"doctor", {}},
    {"config", configSubcommands},
    {"forward", forwardSubcommands},
    {"header", headerSubcommands},
    {"cors", corsSubcommands},
    {"mock", mockSubcommands},
    {"maplocal", mapLocalSubcommands},
    {"throttle", throttleSubcommands},
    {"source-apps", sourceAppsSubcommands},
    {"ai", aiSubcommands},
    {"app", appSubcommands},
    {"cli", cliSubcommands},
    {"cert", certSubcommands},
    {"traffic", trafficSubcommands},
    {"explain", {}},
    {"upstream", upstreamSubcommands},
    {"intercept-ports", interceptPortsSubcommands},
    {"upstream-ca", upstreamCASubcommands},
    {"import", importSubcommands},
};

constexpr const Entry* find(std::string_view command) {
    for (const auto& entry : entries)
        if (entry.command == command) return &entry;
    return nullptr;
}

constexpr bool hasSubcommand(std::string_view command, std::string_view subcommand) {
    const Entry* entry = find(command);
    if (!entry) return false;
    for (auto word : entry->subcommands)
        if (word == subcommand) return true;
    return false;
}

}  // namespace orlinth::CLICommandTable

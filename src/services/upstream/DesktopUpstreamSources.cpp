/*
 * Collects the upstream proxy settings found in GNOME, KDE and the environment and passes them on
 * for a policy to be chosen. GNOME is read through a child process, KDE from its kioslaverc file,
 * and both turn printed or stored text into a DesktopProxyReading. Where a snapshot is recorded
 * for a desktop, its mode and proxies take the place of the live ones, while the remaining
 * settings are still read live. gather joins these readings with the stored explicit setting, and
 * appPolicy feeds the result to choosePolicy.
 */
#include "services/upstream/DesktopUpstreamSources.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>

#include "core/model/ProxyConfiguration.hpp"
#include "core/platform/ChildProcess.hpp"
#include "core/platform/Paths.hpp"

namespace orlinth::DesktopUpstreamSources {
namespace {

// Parent of the ".http", ".https" and ".socks" schemas, whose names are built from it below.
// Listing it recursively returns their keys too.
constexpr std::string_view proxySchema = "org.gnome.system.proxy";

// Returns a view into the argument, so the result must not outlive the text it came from.
std::string_view trimmed(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// Reads the last space-separated word as a whole number from 1 to 65535. Zero, signs and trailing
// characters all give no port.
std::optional<std::uint16_t> portOf(std::string_view text) {
    text = trimmed(text);
    if (auto space = text.rfind(' '); space != std::string_view::npos)
        text.remove_prefix(space + 1);  // "int32 8080"
    unsigned port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// A proxy needs both a host and a usable port; with either missing there is none. Credentials
// start out unset, and readGNOME may add them later.
std::optional<UpstreamProxy> proxyOf(std::string_view host, std::string_view port) {
    host = trimmed(host);
    auto number = portOf(port);
    if (host.empty() || !number) return std::nullopt;
    return UpstreamProxy{std::string(host), *number, std::nullopt, std::nullopt};
}

// The elements of a printed GVariant string array: "['a', "b'c"]" or "@as []".
std::vector<std::string> stringArray(std::string_view printed) {
    // Walks from quote to quote and ignores what lies between, such as commas and spaces. For
    // ['a', "b'c"] it finds a, then b'c, because an element ends only at the kind of quote that
    // opened it.
    std::vector<std::string> elements;
    auto open = printed.find('[');
    if (open == std::string_view::npos) return elements;
    std::size_t i = open + 1;
    while (i < printed.size()) {
        char quote = printed[i];
        if (quote != '\'' && quote != '"') {
            ++i;
            continue;
        }
        // A backslash skips the character after it, so an escaped quote does not end the element.
        // The skip can pass the end of the text, which the next check treats as an unterminated
        // element: it is dropped and those before it are kept.
        std::size_t j = i + 1;
        while (j < printed.size() && printed[j] != quote) j += printed[j] == '\\' ? 2 : 1;
        if (j >= printed.size()) break;
        // The quotes are passed along, as unquoted works on the printed form. An element it cannot
        // read is left out.
        if (auto text = GNOMEProxyService::unquoted(printed.substr(i, j - i + 1)))
            elements.push_back(std::move(*text));
        i = j + 1;
    }
    return elements;
}

// An unknown or empty mode counts as no proxy.
DesktopProxyReading::Mode gnomeMode(std::string_view mode) {
    if (mode == "manual") return DesktopProxyReading::Mode::manual;
    if (mode == "auto") return DesktopProxyReading::Mode::automatic;
    return DesktopProxyReading::Mode::none;
}

// The values of one group of an INI-style file.
std::map<std::string, std::string> iniGroup(const std::filesystem::path& file, std::string_view group) {
    // A file that cannot be opened gives an empty map, the same as a file without the group. A key
    // that appears twice keeps its last value.
    std::map<std::string, std::string> values;
    std::ifstream stream(file);
    std::string line;
    bool inGroup = false;
    while (std::getline(stream, line)) {
        auto text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            // Every header line sets the flag anew, so the group ends at the next header and goes
            // on if its own header appears again.
            inGroup = text == "[" + std::string(group) + "]";
            continue;
        }
        if (!inGroup) continue;
        // Splits at the first "=", so a value may contain more of them, as a script URL with a
        // query does.
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        auto key = trimmed(text.substr(0, equals));
        // "key[$e]" and other flags.
        if (auto flags = key.find('['); flags != std::string_view::npos) key = key.substr(0, flags);
        // The flags are already cut off, so "httpProxy[$e]=x" is stored under "httpProxy".
        values[std::string(key)] = std::string(trimmed(text.substr(equals + 1)));
    }
    return values;
}

// A blank value means no proxy, and a server without a port gets 8080.
std::optional<UpstreamProxy> kdeProxy(std::string_view value) {
    if (trimmed(value).empty()) return std::nullopt;
    auto [server, port] = KDEProxyService::serverAndPort(value);
    return proxyOf(server, port.empty() ? std::string_view("8080") : std::string_view(port));
}

// The lower-case name wins. A variable that is set but blank is passed over, so the upper-case one
// can still supply the value.
std::optional<std::string> environmentValue(const char* lower, const char* upper) {
    for (const char* name : {lower, upper})
        if (const char* value = std::getenv(name); value && !trimmed(value).empty())
            return std::string(trimmed(value));
    return std::nullopt;
}

}  // namespace

std::optional<UpstreamProxy> proxyFromText(std::string_view text, std::uint16_t defaultPort) {
    text = trimmed(text);
    std::string url(text);
    if (url.find("://") == std::string::npos) url = "http://" + url;
    auto parsed = UpstreamSettings::fromURL(url, std::nullopt);
    if (!parsed) {
        // No port: the default one.
        auto rest = std::string_view(url).substr(url.find("://") + 3);
        auto authority = rest.substr(0, rest.find_first_of("/?#"));
        auto host =
            authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
        // The colons inside "[::1]" belong to the address, so for a bracketed host only "]:" shows
        // a port. If a port is there, the failure had another cause and adding a second port would
        // not help.
        bool hasPort = host.starts_with('[') ? host.find("]:") != std::string_view::npos
                                             : host.find(':') != std::string_view::npos;
        if (hasPort) return std::nullopt;
        std::string withPort = url.substr(0, url.find("://") + 3) + std::string(authority) + ":" +
                               std::to_string(defaultPort) + std::string(rest.substr(authority.size()));
        parsed = UpstreamSettings::fromURL(withPort, std::nullopt);
        if (!parsed) return std::nullopt;
    }
    // Only the proxy is handed back; anything else the parsed settings hold is dropped.
    return parsed->proxy;
}

// Gives nothing when the program fails, even if a record exists, because the bypass list, script
// URL and credentials come from its output in both cases.
std::optional<DesktopProxyReading> readGNOME(const std::optional<ServiceSnapshot>& recorded,
                                             const std::string& program) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    auto result = runProcess(program, {"list-recursively", std::string(proxySchema)}, options);
    if (!result.succeeded()) return std::nullopt;
    // Lines have the form "schema key value" and are cut at the second space, so values may
    // contain spaces. "org.gnome.system.proxy.http port 8080" is stored as
    // "org.gnome.system.proxy.http port" with the value "8080".
    std::map<std::string, std::string, std::less<>> values;
    std::string_view output(result.standardOutput);
    while (!output.empty()) {
        auto end = output.find('\n');
        auto line = trimmed(output.substr(0, end));
        auto first = line.find(' ');
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos)
            values[std::string(line.substr(0, second))] = std::string(trimmed(line.substr(second + 1)));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    // Returns the value as printed, quotes included, which suits numbers, booleans and arrays;
    // `text` below removes the quoting of strings. A missing key reads as empty in both.
    auto value = [&](std::string_view schema, std::string_view key) -> std::string {
        auto found = values.find(std::string(schema) + " " + std::string(key));
        return found == values.end() ? std::string() : found->second;
    };
    auto text = [&](std::string_view schema, std::string_view key) {
        return GNOMEProxyService::unquoted(value(schema, key)).value_or("");
    };
    const std::string http = std::string(proxySchema) + ".http";
    const std::string https = std::string(proxySchema) + ".https";

    DesktopProxyReading reading;
    reading.service = "GNOME";
    reading.bypass = BypassList(stringArray(value(proxySchema, "ignore-hosts")));
    reading.pacURL = text(proxySchema, "autoconfig-url");
    if (recorded) {
        reading.recorded = true;
        // A record without a mode is judged by its proxies: if either one is enabled it counts as
        // manual.
        std::string mode = recorded->mode.value_or(
            recorded->webProxy.enabled || recorded->secureWebProxy.enabled ? "manual" : "none");
        reading.mode = gnomeMode(mode);
        reading.httpProxy = proxyOf(recorded->webProxy.server, recorded->webProxy.port);
        reading.httpsProxy = proxyOf(recorded->secureWebProxy.server, recorded->secureWebProxy.port);
    } else {
        reading.mode = gnomeMode(text(proxySchema, "mode"));
        reading.httpProxy = proxyOf(text(http, "host"), value(http, "port"));
        reading.httpsProxy = proxyOf(text(https, "host"), value(https, "port"));
    }
    // Must run before the credentials are applied, so that the copied proxy gets them as well. It
    // also fills a missing HTTPS proxy when a record is in use.
    if (!reading.httpsProxy && value(proxySchema, "use-same-proxy") == "true")
        reading.httpsProxy = reading.httpProxy;
    // The credentials belong to the HTTP proxy. The HTTPS one receives them only if its authority
    // is the same, so they are not sent to a different server.
    if (value(http, "use-authentication") == "true" && reading.httpProxy) {
        auto user = text(http, "authentication-user");
        if (!user.empty()) {
            auto password = text(http, "authentication-password");
            for (auto* proxy : {&reading.httpProxy, &reading.httpsProxy}) {
                if (!*proxy || (*proxy)->authority() != reading.httpProxy->authority()) continue;
                (*proxy)->username = user;
                (*proxy)->password = password;
            }
        }
    }
    // Without this note, a manual mode with nothing but a SOCKS host would look like a reading
    // with no proxy and no reason given.
    if (reading.mode == DesktopProxyReading::Mode::manual && !reading.httpProxy && !reading.httpsProxy &&
        !text(std::string(proxySchema) + ".socks", "host").empty())
        reading.notes.push_back("只设置了 SOCKS 代理，不受支持");
    return reading;
}

// Gives nothing only when there is neither a record nor a file. With a record, a missing file just
// leaves the live values empty.
std::optional<DesktopProxyReading> readKDE(const std::filesystem::path& kioslaverc,
                                           const std::optional<ServiceSnapshot>& recorded) {
    // Passing an error code makes exists report a failure as false instead of throwing.
    std::error_code error;
    if (!recorded && !std::filesystem::exists(kioslaverc, error)) return std::nullopt;
    auto values = iniGroup(kioslaverc, "Proxy Settings");
    auto value = [&](const std::string& key) {
        auto found = values.find(key);
        return found == values.end() ? std::string() : found->second;
    };
    DesktopProxyReading reading;
    reading.service = "KDE";
    std::string type = value("ProxyType");
    std::string httpEntry = value("httpProxy");
    std::string httpsEntry = value("httpsProxy");
    // The record replaces the type and both proxy entries before they are parsed, so recorded and
    // live values go through the same kdeProxy steps below.
    if (recorded) {
        reading.recorded = true;
        type = recorded->mode.value_or(recorded->webProxy.enabled || recorded->secureWebProxy.enabled ? "1"
                                                                                                      : "0");
        httpEntry = recorded->webProxy.value.value_or("");
        httpsEntry = recorded->secureWebProxy.value.value_or("");
    }
    // With the exception list reversed, NoProxyFor names the hosts that should use the proxy.
    // Reading it as a bypass list would turn its meaning around, so the list stays empty and a
    // note says so.
    if (value("ReversedException") != "true") {
        reading.bypass = BypassList::parse(value("NoProxyFor"));
    } else {
        reading.notes.push_back("“仅对列表中的地址使用代理”不受支持，已当作没有例外");
    }
    // Types 1 and 2 set a mode. Types 3 and 4 leave the initial mode and add a note for the user;
    // other values leave the mode alone without a note.
    if (type == "1") {
        reading.mode = DesktopProxyReading::Mode::manual;
        reading.httpProxy = kdeProxy(httpEntry);
        reading.httpsProxy = kdeProxy(httpsEntry);
    } else if (type == "2") {
        reading.mode = DesktopProxyReading::Mode::automatic;
        reading.pacURL = value("Proxy Config Script");
    } else if (type == "3") {
        reading.notes.push_back("自动发现代理（WPAD）不受支持");
    } else if (type == "4") {
        reading.notes.push_back("“使用系统代理环境变量”请在 orlinth 的环境中设置 http_proxy");
    }
    return reading;
}

// Puts GNOME before KDE when both give a reading, and a desktop without one is left out.
std::vector<DesktopProxyReading> readDesktops(PreferenceStore& defaults) {
    SystemProxyController::Snapshot record;
    // A missing or undecodable snapshot becomes an empty record, so the desktops are then read
    // live.
    if (auto data = defaults.bytes(SystemProxyController::snapshotKey))
        record = SystemProxyController::decodeSnapshot(*data).value_or(SystemProxyController::Snapshot{});
    auto recordOf = [&](const std::string& name) -> std::optional<ServiceSnapshot> {
        auto found = record.find(name);
        if (found == record.end()) return std::nullopt;
        return found->second;
    };
    std::vector<DesktopProxyReading> readings;
    if (auto gnome = readGNOME(recordOf("GNOME"))) readings.push_back(std::move(*gnome));
    // An empty config folder would turn the path into a relative "kioslaverc" in the current
    // directory, so KDE is skipped.
    auto home = paths::configHome();
    if (!home.empty())
        if (auto kde = readKDE(home / "kioslaverc", recordOf("KDE"))) readings.push_back(std::move(*kde));
    return readings;
}

// A variable that is unset or cannot be parsed leaves its proxy empty, and the others are still
// read. Proxies given without a port get 1080.
EnvironmentProxyReading readEnvironment() {
    EnvironmentProxyReading reading;
    if (auto http = environmentValue("http_proxy", "HTTP_PROXY"))
        reading.httpProxy = proxyFromText(*http, 1080);
    if (auto https = environmentValue("https_proxy", "HTTPS_PROXY"))
        reading.httpsProxy = proxyFromText(*https, 1080);
    if (auto none = environmentValue("no_proxy", "NO_PROXY")) reading.bypass = BypassList::parse(*none);
    return reading;
}

// A failed load does not stop the gathering: the explicit setting stays unset, and the error text
// is passed on only if the caller gave a place for it. Desktops are read on every call, which runs
// a child process with a timeout of 30 seconds, so this can block.
UpstreamInputs gather(const UpstreamSettingsStore& store, PreferenceStore& defaults, std::uint16_t listenPort,
                      bool consultEnvironment, std::string* loadError) {
    UpstreamInputs inputs;
    inputs.listenPort = listenPort;
    auto stored = store.load();
    if (stored) {
        inputs.explicitSetting = stored.value();
    } else if (loadError) {
        *loadError = stored.error();
    }
    if (consultEnvironment) inputs.environment = readEnvironment();
    inputs.desktops = readDesktops(defaults);
    return inputs;
}

// Uses the recorded applied port when there is one and the default listen port otherwise. The
// range is checked before the cast, as 70000 would wrap to 4464. The environment is left out, and
// a failure to load the stored setting is not reported here.
UpstreamPolicy appPolicy(PreferenceStore& defaults, const UpstreamSettingsStore& store) {
    std::uint16_t port = ProxyConfiguration{}.listenPort;
    if (auto applied = defaults.integer(SystemProxyController::appliedPortKey);
        applied && *applied > 0 && *applied <= 65535)
        port = static_cast<std::uint16_t>(*applied);
    return choosePolicy(gather(store, defaults, port, /*consultEnvironment=*/false));
}

}  // namespace orlinth::DesktopUpstreamSources

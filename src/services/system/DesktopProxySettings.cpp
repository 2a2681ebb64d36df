#include "services/system/DesktopProxySettings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/platform/ChildProcess.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "core/platform/Paths.hpp"

namespace orlinth {
namespace fs = std::filesystem;

namespace {

constexpr auto toolTimeout = std::chrono::seconds(30);

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    auto start = text.find_first_not_of(space);
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(space);
    return text.substr(start, end - start + 1);
}

std::string joinedNonEmpty(std::string_view first, std::string_view second) {
    std::string result(first);
    if (!second.empty()) {
        if (!result.empty()) result += '\n';
        result += second;
    }
    return result;
}

// Standard output and standard error of a tool as one text: the non-empty
// ones, in that order, joined with a line break. A tool that could not be
// started yields the reason.
std::string combinedOutput(const ProcessResult& result) {
    if (!result.launched) return result.launchError;
    std::string output = joinedNonEmpty(trimmed(result.standardOutput), trimmed(result.standardError));
    if (result.timedOut) output = joinedNonEmpty(output, "超时");
    return output;
}

std::vector<std::string> commandLine(const std::string& program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program);
    return arguments;
}

// Whether `name` is an executable file in one of PATH's folders.
bool inPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view entries(path);
    while (true) {
        auto separator = entries.find(':');
        std::string_view entry = entries.substr(0, separator);
        if (!entry.empty()) {
            fs::path candidate = fs::path(entry) / name;
            std::error_code error;
            if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return true;
        }
        if (separator == std::string_view::npos) return false;
        entries.remove_prefix(separator + 1);
    }
}

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// KConfig's escapes in values: \s \t \n \r \\.
std::string kconfigDecoded(std::string_view raw) {
    std::string result;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            result += raw[i];
            continue;
        }
        char next = raw[++i];
        switch (next) {
            case 's':
                result += ' ';
                break;
            case 't':
                result += '\t';
                break;
            case 'n':
                result += '\n';
                break;
            case 'r':
                result += '\r';
                break;
            case '\\':
                result += '\\';
                break;
            default:
                result += '\\';
                result += next;
        }
    }
    return result;
}

constexpr std::string_view proxyGroup = "[Proxy Settings]";

std::string kdeKey(ProxyKind kind) {
    return kind == ProxyKind::web ? "httpProxy" : "httpsProxy";
}

const std::string proxySchema = "org.gnome.system.proxy";
std::string gnomeSchema(ProxyKind kind) {
    return kind == ProxyKind::web ? proxySchema + ".http" : proxySchema + ".https";
}

}  // namespace

std::string_view proxyKindName(ProxyKind kind) {
    return kind == ProxyKind::web ? "webproxy" : "securewebproxy";
}

std::string SystemProxyError::description() const {
    switch (kind) {
        case Kind::commandFailed: {
            std::string command;
            for (const auto& argument : arguments) {
                if (!command.empty()) command += ' ';
                command += argument;
            }
            return "`" + command + "` 执行失败：" + output;
        }
        case Kind::noNetworkServices:
            return "未找到可配置的网络服务。";
        case Kind::settingsFileFailed:
            return "无法写入 " + (arguments.empty() ? std::string() : arguments.front()) + "：" + output;
        case Kind::recordNotSaved:
            return "无法保存系统代理的原有设置，未做任何更改：" + output;
    }
    return output;
}

// ---------------------------------------------------------------------------
// GNOME

GNOMEProxyService::GNOMEProxyService(std::string program) : program_(std::move(program)) {}

bool GNOMEProxyService::isPresent() {
    if (present_) return *present_;
    ProcessOptions options;
    options.timeout = toolTimeout;
    auto result = runProcess(program_, {"list-schemas"}, options);
    if (!result.succeeded()) return false;
    std::set<std::string_view> schemas;
    std::string_view output(result.standardOutput);
    while (!output.empty()) {
        auto end = output.find('\n');
        schemas.insert(trimmed(output.substr(0, end)));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    present_ = schemas.contains(proxySchema) && schemas.contains(gnomeSchema(ProxyKind::web)) &&
               schemas.contains(gnomeSchema(ProxyKind::secureWeb));
    return *present_;
}

std::string GNOMEProxyService::quoted(std::string_view text) {
    std::string result = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') result += '\\';
        result += c;
    }
    result += '\'';
    return result;
}

std::optional<std::string> GNOMEProxyService::unquoted(std::string_view printed) {
    printed = trimmed(printed);
    if (printed.size() < 2) return std::nullopt;
    char quote = printed.front();
    if ((quote != '\'' && quote != '"') || printed.back() != quote) return std::nullopt;
    std::string result;
    auto appendCodePoint = [&result](unsigned long point) {
        if (point < 0x80) {
            result += static_cast<char>(point);
        } else if (point < 0x800) {
            result += static_cast<char>(0xC0 | (point >> 6));
            result += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            result += static_cast<char>(0xE0 | (point >> 12));
            result += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (point >> 18));
            result += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (point & 0x3F));
        }
    };
    std::string_view body = printed.substr(1, printed.size() - 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c != '\\') {
            result += c;
            continue;
        }
        if (++i == body.size()) return std::nullopt;
        char escaped = body[i];
        switch (escaped) {
            case 'n':
                result += '\n';
                break;
            case 't':
                result += '\t';
                break;
            case 'r':
                result += '\r';
                break;
            case 'b':
                result += '\b';
                break;
            case 'f':
                result += '\f';
                break;
            case 'v':
                result += '\v';
                break;
            case 'a':
                result += '\a';
                break;
            case 'u':
            case 'U': {
                std::size_t digits = escaped == 'u' ? 4 : 8;
                std::string hex(body.substr(i + 1, digits));
                if (hex.size() != digits) return std::nullopt;
                char* end = nullptr;
                unsigned long point = std::strtoul(hex.c_str(), &end, 16);
                if (end != hex.c_str() + hex.size()) return std::nullopt;
                appendCodePoint(point);
                i += digits;
                break;
            }
            default:
                result += escaped;  // \\ \' \" and anything else stands for itself
        }
    }
    return result;
}

Result<std::string, SystemProxyError> GNOMEProxyService::get(const std::string& schema,
                                                             const std::string& key) {
    ProcessOptions options;
    options.timeout = toolTimeout;
    std::vector<std::string> arguments{"get", schema, key};
    auto result = runProcess(program_, arguments, options);
    if (!result.succeeded())
        return SystemProxyError::commandFailed(commandLine(program_, arguments), combinedOutput(result));
    return std::string(trimmed(result.standardOutput));
}

SystemProxyStatus GNOMEProxyService::set(const std::string& schema, const std::string& key,
                                         const std::string& value, const std::string& expected) {
    ProcessOptions options;
    options.timeout = toolTimeout;
    std::vector<std::string> arguments{"set", schema, key, value};
    auto result = runProcess(program_, arguments, options);
    auto output = combinedOutput(result);
    if (!result.succeeded()) return SystemProxyError::commandFailed(commandLine(program_, arguments), output);
    // Without a session bus the dconf backend drops the write with only a
    // warning: only a read shows whether it stuck.
    auto readBack = get(schema, key);
    if (!readBack) return readBack.error();
    bool stuck = *readBack == expected;
    if (!stuck && expected.size() >= 2 && expected.front() == '\'') {
        auto text = unquoted(*readBack);
        stuck = text && quoted(*text) == expected;
    }
    if (!stuck)
        return SystemProxyError::commandFailed(commandLine(program_, arguments),
                                               joinedNonEmpty(output, "写入后读回：" + *readBack));
    return std::monostate{};
}

SystemProxyStatus GNOMEProxyService::setString(const std::string& schema, const std::string& key,
                                               const std::string& text) {
    return set(schema, key, quoted(text), quoted(text));
}

SystemProxyStatus GNOMEProxyService::setPort(const std::string& schema, const std::string& port) {
    return set(schema, "port", port, std::string(trimmed(port)));
}

Result<ServiceSnapshot, SystemProxyError> GNOMEProxyService::read() {
    // One run for every key: "SCHEMA KEY VALUE" per line.
    ProcessOptions options;
    options.timeout = toolTimeout;
    std::vector<std::string> arguments{"list-recursively", proxySchema};
    auto result = runProcess(program_, arguments, options);
    if (!result.succeeded())
        return SystemProxyError::commandFailed(commandLine(program_, arguments), combinedOutput(result));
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
    auto value = [&](const std::string& schema, std::string_view key) -> std::optional<std::string> {
        auto found = values.find(schema + " " + std::string(key));
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
    ServiceSnapshot snapshot;
    auto mode = value(proxySchema, "mode");
    if (!mode) return SystemProxyError::commandFailed(commandLine(program_, arguments), "缺少 mode");
    snapshot.mode = unquoted(*mode).value_or(*mode);
    for (auto kind : {ProxyKind::web, ProxyKind::secureWeb}) {
        auto host = value(gnomeSchema(kind), "host");
        auto port = value(gnomeSchema(kind), "port");
        if (!host || !port)
            return SystemProxyError::commandFailed(commandLine(program_, arguments),
                                                   "缺少 " + gnomeSchema(kind) + " host/port");
        ProxyState state;
        state.server = unquoted(*host).value_or(*host);
        state.port = *port;
        state.enabled = snapshot.mode == "manual" && !state.server.empty();
        (kind == ProxyKind::web ? snapshot.webProxy : snapshot.secureWebProxy) = std::move(state);
    }
    return snapshot;
}

SystemProxyStatus GNOMEProxyService::pointAt(ProxyKind kind, std::uint16_t port) {
    if (auto status = setString(gnomeSchema(kind), "host", "127.0.0.1"); !status) return status;
    return setPort(gnomeSchema(kind), std::to_string(port));
}

SystemProxyStatus GNOMEProxyService::switchOn() {
    return setString(proxySchema, "mode", "manual");
}

SystemProxyStatus GNOMEProxyService::switchOff() {
    return setString(proxySchema, "mode", "none");
}

SystemProxyStatus GNOMEProxyService::clearServer(ProxyKind kind) {
    return setString(gnomeSchema(kind), "host", "");
}

SystemProxyStatus GNOMEProxyService::restore(const ServiceSnapshot& snapshot) {
    for (auto kind : {ProxyKind::web, ProxyKind::secureWeb}) {
        const auto& state = snapshot.state(kind);
        if (auto status = setString(gnomeSchema(kind), "host", state.server); !status) return status;
        if (!state.port.empty()) {
            if (auto status = setPort(gnomeSchema(kind), state.port); !status) return status;
        }
    }
    std::string mode = snapshot.mode.value_or(
        snapshot.webProxy.enabled || snapshot.secureWebProxy.enabled ? "manual" : "none");
    return setString(proxySchema, "mode", mode);
}

// ---------------------------------------------------------------------------
// KDE

KDEProxyService::KDEProxyService(fs::path file, bool kdeSession)
    : file_(std::move(file)), kdeSession_(kdeSession) {}

std::unique_ptr<KDEProxyService> KDEProxyService::forCurrentUser() {
    bool session = false;
    if (const char* full = std::getenv("KDE_FULL_SESSION"); full && std::string_view(full) == "true")
        session = true;
    if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP")) {
        std::string_view list(desktops);
        while (!list.empty()) {
            auto separator = list.find(':');
            auto name = list.substr(0, separator);
            if (name == "KDE" || name == "kde" || name == "Plasma") session = true;
            if (separator == std::string_view::npos) break;
            list.remove_prefix(separator + 1);
        }
    }
    return std::make_unique<KDEProxyService>(paths::configHome() / "kioslaverc", session);
}

bool KDEProxyService::isPresent() {
    std::error_code error;
    return kdeSession_ || fs::exists(file_, error);
}

std::pair<std::string, std::string> KDEProxyService::serverAndPort(std::string_view value) {
    value = trimmed(value);
    if (auto scheme = value.find("://"); scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
    std::string_view server = value;
    std::string_view port;
    if (auto space = value.find_last_of(" \t"); space != std::string_view::npos) {
        server = trimmed(value.substr(0, space));
        port = trimmed(value.substr(space + 1));
    } else if (auto colon = value.rfind(':');
               colon != std::string_view::npos && value.find(']', colon) == std::string_view::npos) {
        server = value.substr(0, colon);
        port = value.substr(colon + 1);
        if (auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
    }
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return {std::string(server), std::string(port)};
}

std::optional<std::string> KDEProxyService::entry(std::string_view key) const {
    std::istringstream lines(readWholeFile(file_));
    bool inGroup = false;
    std::optional<std::string> found;
    for (std::string line; std::getline(lines, line);) {
        auto text = trimmed(line);
        if (text.starts_with('[')) {
            inGroup = text == proxyGroup;
            continue;
        }
        if (!inGroup || text.starts_with('#')) continue;
        auto equals = text.find('=');
        if (equals == std::string_view::npos || trimmed(text.substr(0, equals)) != key) continue;
        found = std::string(trimmed(text.substr(equals + 1)));
    }
    return found;
}

Result<ServiceSnapshot, SystemProxyError> KDEProxyService::read() {
    ServiceSnapshot snapshot;
    snapshot.mode = entry("ProxyType").value_or("");
    for (auto kind : {ProxyKind::web, ProxyKind::secureWeb}) {
        ProxyState state;
        state.value = entry(kdeKey(kind));
        if (state.value) std::tie(state.server, state.port) = serverAndPort(kconfigDecoded(*state.value));
        state.enabled = snapshot.mode == "1" && !state.server.empty();
        (kind == ProxyKind::web ? snapshot.webProxy : snapshot.secureWebProxy) = std::move(state);
    }
    return snapshot;
}

SystemProxyStatus KDEProxyService::write(const std::string& key, const std::optional<std::string>& value) {
    SystemProxyStatus status = std::monostate{};
    if (inPath("kwriteconfig6"))
        status = writeWithTool("kwriteconfig6", key, value);
    else if (inPath("kwriteconfig5"))
        status = writeWithTool("kwriteconfig5", key, value);
    else
        status = editFile(key, value);
    if (!status) return status;
    announceChange();
    return status;
}

SystemProxyStatus KDEProxyService::writeWithTool(const std::string& tool, const std::string& key,
                                                 const std::optional<std::string>& value) {
    std::vector<std::string> arguments{"--file", file_.string(), "--group", "Proxy Settings", "--key", key};
    if (value)
        arguments.push_back(kconfigDecoded(*value));
    else
        arguments.push_back("--delete");
    std::error_code ignored;
    fs::create_directories(file_.parent_path(), ignored);
    ProcessOptions options;
    options.timeout = toolTimeout;
    auto result = runProcess(tool, arguments, options);
    auto output = combinedOutput(result);
    if (!result.succeeded()) return SystemProxyError::commandFailed(commandLine(tool, arguments), output);
    auto readBack = entry(key);
    bool stuck = value ? readBack && kconfigDecoded(*readBack) == kconfigDecoded(*value) : !readBack;
    if (!stuck)
        return SystemProxyError::commandFailed(
            commandLine(tool, arguments), joinedNonEmpty(output, "写入后读回：" + readBack.value_or("")));
    return std::monostate{};
}

SystemProxyStatus KDEProxyService::editFile(const std::string& key, const std::optional<std::string>& value) {
    auto failure = [this](std::string reason) {
        return SystemProxyError{
            SystemProxyError::Kind::settingsFileFailed, {file_.string()}, std::move(reason)};
    };
    std::error_code error;
    bool existed = fs::exists(file_, error);
    std::string original = existed ? readWholeFile(file_) : std::string();

    // The file as lines with their line ends.
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < original.size();) {
        auto end = original.find('\n', start);
        end = end == std::string::npos ? original.size() : end + 1;
        lines.push_back(original.substr(start, end - start));
        start = end;
    }
    std::optional<std::size_t> groupStart;
    std::size_t groupEnd = lines.size();
    std::optional<std::size_t> keyLine;
    std::size_t lastContent = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto text = trimmed(lines[i]);
        if (text.starts_with('[')) {
            if (groupStart) {
                groupEnd = i;
                break;
            }
            if (text == proxyGroup) {
                groupStart = i;
                lastContent = i;
            }
            continue;
        }
        if (!groupStart) continue;
        if (!text.empty()) lastContent = i;
        auto equals = text.find('=');
        if (!text.starts_with('#') && equals != std::string_view::npos &&
            trimmed(text.substr(0, equals)) == key)
            keyLine = i;
    }

    if (!value) {
        if (!keyLine) return std::monostate{};
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*keyLine));
        --groupEnd;
        // A group left without any line of its own goes too, with the blank
        // line that separated it from the one before.
        bool empty = true;
        for (std::size_t i = *groupStart + 1; i < groupEnd; ++i) empty = empty && trimmed(lines[i]).empty();
        if (empty) {
            std::size_t first = *groupStart;
            if (first > 0 && trimmed(lines[first - 1]).empty()) --first;
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first),
                        lines.begin() + static_cast<std::ptrdiff_t>(groupEnd));
        }
    } else if (keyLine) {
        // Only the value changes; the key, the "=" and the spaces around it stay.
        std::string& line = lines[*keyLine];
        auto equals = line.find('=');
        auto valueStart = line.find_first_not_of(" \t", equals + 1);
        if (valueStart == std::string::npos) valueStart = line.size();
        std::string ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with('\n') ? "\n" : "";
        line = line.substr(0, std::min(valueStart, line.size() - ending.size())) + *value + ending;
    } else if (groupStart) {
        if (!lines[lastContent].ends_with('\n')) lines[lastContent] += '\n';
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastContent + 1), key + "=" + *value + "\n");
    } else {
        if (!lines.empty()) {
            if (!lines.back().ends_with('\n')) lines.back() += '\n';
            lines.push_back("\n");
        }
        lines.push_back(std::string(proxyGroup) + "\n");
        lines.push_back(key + "=" + *value + "\n");
    }

    std::string contents;
    for (const auto& line : lines) contents += line;

    fs::create_directories(file_.parent_path(), error);
    struct stat status {};
    mode_t mode = existed && ::stat(file_.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0600;
    std::string temporary = (file_.parent_path() / (file_.filename().string() + ".orlinth-XXXXXX")).string();
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return failure(std::strerror(errno));
    bool written = true;
    for (std::size_t offset = 0; offset < contents.size();) {
        auto count = ::write(fd, contents.data() + offset, contents.size() - offset);
        if (count < 0) {
            if (errno == EINTR) continue;
            written = false;
            break;
        }
        offset += static_cast<std::size_t>(count);
    }
    int savedErrno = errno;
    if (written && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) {
        written = false;
        savedErrno = errno;
    }
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) {
        if (written) savedErrno = errno;
        ::unlink(temporary.c_str());
        return failure(std::strerror(savedErrno));
    }
    if (entry(key) != value) return failure("写入后读回的值不同");
    return std::monostate{};
}

void KDEProxyService::announceChange() {
    // KIO's workers reread their proxy settings on this signal.
    emitSessionBusSignal({"/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration"}, "");
}

SystemProxyStatus KDEProxyService::pointAt(ProxyKind kind, std::uint16_t port) {
    return write(kdeKey(kind), "http://127.0.0.1 " + std::to_string(port));
}

SystemProxyStatus KDEProxyService::switchOn() {
    return write("ProxyType", "1");
}

SystemProxyStatus KDEProxyService::switchOff() {
    return write("ProxyType", "0");
}

SystemProxyStatus KDEProxyService::clearServer(ProxyKind kind) {
    return write(kdeKey(kind), "");
}

SystemProxyStatus KDEProxyService::restore(const ServiceSnapshot& snapshot) {
    for (auto kind : {ProxyKind::web, ProxyKind::secureWeb}) {
        const auto& state = snapshot.state(kind);
        std::optional<std::string> value = state.value;
        if (!value && !state.server.empty())
            value = "http://" + state.server + (state.port.empty() ? "" : " " + state.port);
        if (auto status = write(kdeKey(kind), value); !status) return status;
    }
    std::optional<std::string> mode = snapshot.mode;
    if (!mode) mode = snapshot.webProxy.enabled || snapshot.secureWebProxy.enabled ? "1" : "0";
    // An empty recorded mode stands for a missing key.
    return write("ProxyType", mode->empty() ? std::nullopt : mode);
}

std::vector<std::shared_ptr<DesktopProxyService>> desktopProxyServices() {
    return {std::make_shared<GNOMEProxyService>(), KDEProxyService::forCurrentUser()};
}

}  // namespace orlinth

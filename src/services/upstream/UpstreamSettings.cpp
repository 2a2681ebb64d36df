/*
 * Reads the explicit upstream setting from a URL or from JSON and keeps it in a file of its own.
 * fromURL and fromJSON build the same structure and refuse the whole input when a part is wrong,
 * so no half-filled setting comes out. The store replaces its file through a temporary one and a
 * rename, so a reader finds either the old contents or the new. An empty path means that no
 * configuration folder is known, and each operation of the store checks for it first.
 */
#include "services/upstream/UpstreamSettings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/configuration/OrlinthDefaults.hpp"
#include "core/platform/FileAccess.hpp"
#include "core/platform/Paths.hpp"

namespace orlinth {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view urlForm = "需要 http://[用户名:密码@]主机:端口 形式的地址";

std::string invalidURL(std::string_view reason) {
    return "上游代理地址无效：" + std::string(reason) + "（" + std::string(urlForm) + "）。";
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        // Two characters must follow the '%'. In "%41" the check is 2 >= 3 and passes on; "%4" is
        // refused.
        if (i + 2 >= text.size()) return std::nullopt;
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // Both characters have to be hex digits: "%4g" stops after one digit and is refused.
        if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
        result += static_cast<char>(value);
        i += 2;
    }
    return result;
}

bool isHostNameCharacter(char c) {
    // ASCII only, without the locale. The colon is missing on purpose for fromURL, which relies on
    // that to refuse an IPv6 address without brackets.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

std::string failure(std::string_view action, const fs::path& path, int code) {
    return std::string(action) + "：" + path.string() + "（" + std::strerror(code) + "）";
}

// Creates `directory` and missing parents user-only.
bool makeFolders(const fs::path& directory) {
    fs::path partial;
    for (const auto& part : directory) {
        partial /= part;
        // EEXIST is the normal case for the upper folders. Those keep the mode they have; 0700
        // applies to the ones created here.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::string UpstreamSettings::maskedURL() const {
    // The mask has the same form whether or not a password is set, so it does not tell which.
    return std::string("http://") + (proxy.username ? "***:***@" : "") + proxy.authority();
}

Result<UpstreamSettings, std::string> UpstreamSettings::fromURL(std::string_view url,
                                                                std::optional<std::string_view> bypass) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size()) return invalidURL("缺少 http://");
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return invalidURL("只支持 http:// 代理");
    std::string_view rest = url.substr(scheme.size());
    auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // A lone trailing slash is accepted, as many tools add one; "/x", "/?" or "#" are refused.
    if (authorityEnd != std::string_view::npos && rest.substr(authorityEnd) != "/")
        return invalidURL("地址不能带路径、查询或片段");

    UpstreamSettings settings;
    // Searching for the last '@' lets a raw '@' in the password through; the host cannot contain
    // one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        auto userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        // The first colon ends the user name, so a colon within the name must be written as %3A,
        // while the password may contain plain ones.
        auto colon = userinfo.find(':');
        auto user = percentDecoded(userinfo.substr(0, colon));
        if (!user || user->empty()) return invalidURL("用户名为空或编码有误");
        settings.proxy.username = *user;
        // "u@gw:1" leaves the password unset and "u:@gw:1" sets an empty one.
        if (colon != std::string_view::npos) {
            auto password = percentDecoded(userinfo.substr(colon + 1));
            if (!password) return invalidURL("密码编码有误");
            settings.proxy.password = *password;
        }
    }

    std::string_view host;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return invalidURL("IPv6 地址缺少 ]");
        host = authority.substr(1, close - 1);
        in6_addr address{};
        // The literal is checked here because it may hold colons, which the host name check would
        // refuse. It is stored without the brackets; authority() puts them back.
        if (::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1)
            return invalidURL("IPv6 地址无效");
        auto after = authority.substr(close + 1);
        if (after.empty() || after.front() != ':') return invalidURL("缺少端口");
        portText = after.substr(1);
    } else {
        // For "::1:3128" the last colon leaves "::1" as the host, and the character check then
        // refuses it.
        auto colon = authority.rfind(':');
        if (colon == std::string_view::npos) return invalidURL("缺少端口");
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
        if (host.empty()) return invalidURL("缺少主机");
        for (char c : host)
            if (!isHostNameCharacter(c)) return invalidURL("主机名含有无效字符");
    }
    unsigned port = 0;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The value stays in an unsigned until the range is known, so a port above 65535 is refused
    // instead of wrapping round.
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535)
        return invalidURL("端口需要 1-65535 之间的整数");
    settings.proxy.host = std::string(host);
    settings.proxy.port = static_cast<std::uint16_t>(port);
    // Not given and given but empty are kept apart: the first leaves `bypass` unset, the second
    // sets an empty list.
    if (bypass) settings.bypass = BypassList::parse(*bypass);
    return settings;
}

// Contains the password in clear text, unlike maskedURL, so the result belongs in the user-only
// file and not in a log. Unset fields are left out, which lets fromJSON restore them as unset.
JSON UpstreamSettings::toJSON() const {
    JSON json{{"host", proxy.host}, {"port", proxy.port}};
    if (proxy.username) json["username"] = *proxy.username;
    if (proxy.password) json["password"] = *proxy.password;
    if (bypass) json["bypass"] = bypass->entries();
    return json;
}

std::optional<UpstreamSettings> UpstreamSettings::fromJSON(const JSON& json) {
    if (!json.is_object()) return std::nullopt;
    UpstreamSettings settings;
    auto host = json.find("host");
    auto port = json.find("port");
    if (host == json.end() || !host->is_string() || host->get<std::string>().empty()) return std::nullopt;
    // is_number_unsigned refuses negative numbers, fractions and a port written as a string.
    if (port == json.end() || !port->is_number_unsigned() || port->get<unsigned>() == 0 ||
        port->get<unsigned>() > 65535)
        return std::nullopt;
    settings.proxy.host = host->get<std::string>();
    settings.proxy.port = static_cast<std::uint16_t>(port->get<unsigned>());
    // Both fields are optional, but one that is present with another type makes the whole setting
    // invalid.
    for (auto [key, field] :
         {std::pair{"username", &settings.proxy.username}, std::pair{"password", &settings.proxy.password}}) {
        auto found = json.find(key);
        if (found == json.end()) continue;
        if (!found->is_string()) return std::nullopt;
        *field = found->get<std::string>();
    }
    if (auto bypass = json.find("bypass"); bypass != json.end()) {
        if (!bypass->is_array()) return std::nullopt;
        std::vector<std::string> entries;
        for (const auto& entry : *bypass) {
            if (!entry.is_string()) return std::nullopt;
            entries.push_back(entry.get<std::string>());
        }
        settings.bypass = BypassList(std::move(entries));
    }
    return settings;
}

UpstreamSettingsStore::UpstreamSettingsStore() : file_(defaultPath()) {}

UpstreamSettingsStore::UpstreamSettingsStore(fs::path file) : file_(std::move(file)) {}

fs::path UpstreamSettingsStore::defaultPath() {
    auto home = paths::configHome();
    if (home.empty()) return {};
    return home / std::string(OrlinthDefaults::appIdentifier) / std::string(fileName);
}

Result<std::optional<UpstreamSettings>, std::string> UpstreamSettingsStore::load() const {
    if (file_.empty()) return paths::missingHomeDescription();
    std::error_code error;
    // symlink_status does not follow links, so a link to a missing file goes on to the read
    // instead of passing for "no setting".
    if (!fs::exists(fs::symlink_status(file_, error))) return std::optional<UpstreamSettings>{};
    auto contents = files::readWholeFile(file_);
    if (!contents) return contents.error().description;
    // The last argument turns exceptions off; bad syntax gives a discarded value, reported like a
    // setting with wrong fields.
    auto json = JSON::parse(contents.value(), nullptr, false);
    auto settings = json.is_discarded() ? std::nullopt : UpstreamSettings::fromJSON(json);
    if (!settings) return "上游代理设置文件无法解读：" + file_.string();
    return std::optional<UpstreamSettings>(std::move(*settings));
}

Result<std::monostate, std::string> UpstreamSettingsStore::save(const UpstreamSettings& settings) const {
    if (file_.empty()) return paths::missingHomeDescription();
    auto folder = file_.parent_path();
    if (!makeFolders(folder)) return failure("无法创建文件夹", folder, errno);
    // The temporary file is in the target's own folder because rename cannot cross file systems.
    // mkostemp replaces the X characters in `pattern`, which from then on is the real name.
    std::string pattern = (folder / ("." + file_.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return failure("无法写入文件", file_, errno);
    std::string contents = settings.toJSON().dump(2) + "\n";
    // Takes the error code by value, since close and unlink may overwrite errno before the message
    // is made.
    auto abandon = [&](int code) {
        ::close(fd);
        ::unlink(pattern.c_str());
        return failure("无法写入文件", file_, code);
    };
    std::size_t written = 0;
    // write may take only part of the data or be interrupted by a signal; the loop continues from
    // the first byte not yet written.
    while (written < contents.size()) {
        ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return abandon(errno);
        written += static_cast<std::size_t>(count);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return abandon(errno);
    // Does not use `abandon`, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(pattern.c_str());
        return failure("无法写入文件", file_, code);
    }
    if (::rename(pattern.c_str(), file_.c_str()) != 0) {
        int code = errno;
        ::unlink(pattern.c_str());
        return failure("无法写入文件", file_, code);
    }
    // Syncing the folder makes the rename itself durable. The new setting is already in place, so
    // a failure here is not reported.
    if (int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return std::monostate{};
}

Result<bool, std::string> UpstreamSettingsStore::clear() const {
    if (file_.empty()) return paths::missingHomeDescription();
    if (::unlink(file_.c_str()) == 0) return true;
    // No file to delete is not an error: false tells the caller that nothing was set.
    if (errno == ENOENT) return false;
    return failure("无法删除文件", file_, errno);
}

UpstreamSettingsStore::Stamp UpstreamSettingsStore::stamp() const {
    struct stat status {};
    // A missing file gives the default stamp, so creating or deleting the file shows as a change.
    if (file_.empty() || ::stat(file_.c_str(), &status) != 0) return {};
    // save creates the new file while the old one still exists, so the inode differs from the
    // replaced one even if size and time are equal. The time is one number in nanoseconds: 5 s and
    // 7 ns become 5000000007.
    return Stamp{true, status.st_dev, status.st_ino, status.st_size,
                 static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

}  // namespace orlinth

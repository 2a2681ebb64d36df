// The installed-application scan on a desktop with XDG desktop entries.
//
// An application is a `.desktop` file of Type=Application that is neither
// Hidden nor NoDisplay, found in the XDG application directories (earlier
// directories shadow later ones for the same desktop-file ID, as menus do).
// Its "executable name" is the name its running processes have, because that
// is what the source-app resolver reports for a connection (the basename of
// /proc/<pid>/exe):
//
//   1. Take the program of Exec (after desktop-entry unquoting), skipping an
//      `env [-u NAME] [VAR=value...]` prefix; an entry without Exec uses TryExec.
//   2. `flatpak run ... APP`: the basename of `--command=` when given, else the
//      last dot-separated component of the application ID. Nothing is resolved
//      on the host for these.
//   3. Otherwise find the program (PATH for bare names) and follow symlinks to
//      the real file: /usr/bin/firefox-esr runs a binary named firefox-esr. A
//      link to the snap launcher (/snap/bin/x -> /usr/bin/snap) keeps the
//      link's own name.
//   4. When that file is a shell script, look for its `exec` line and resolve
//      the program it starts, with simple $VAR expansion of the script's plain
//      assignments: Debian's /usr/bin/chromium execs $LIBDIR/$APPNAME, that is
//      /usr/lib/chromium/chromium. A program path that begins with an unknown
//      variable ("$HERE/chrome") is looked up next to the script, and its
//      literal basename is used when it is not there. At most four scripts
//      deep.
//   5. A program that cannot be found still yields its own basename.
// An entry whose TryExec names a program that is not installed is skipped.
//
// A browser is an entry whose Categories list WebBrowser, whose desktop-file ID
// is one of the browser identifiers (flatpak exports are named after them), or
// whose Name or executable name contains one of the nine browser keywords
// without regard to letter case.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "core/model/SourceAppPolicy.hpp"
#include "core/model/Text.hpp"
#include "core/platform/Paths.hpp"

namespace orlinth::SourceAppPolicy {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDesktopFileSize = 1 << 20;
constexpr std::size_t kMaxScriptBytes = 256 * 1024;
constexpr int kMaxScriptDepth = 4;

// Desktop-file IDs that are browsers whatever their names: the identifiers
// under which the common browsers ship (flatpak exports use them as file names).
const std::set<std::string, std::less<>>& browserIdentifiers() {
    static const std::set<std::string, std::less<>> identifiers = {
        "com.apple.Safari",           "com.google.Chrome",     "com.google.Chrome.canary",
        "org.chromium.Chromium",      "com.microsoft.edgemac", "org.mozilla.firefox",
        "company.thebrowser.Browser", "com.brave.Browser",     "com.operasoftware.Opera",
        "com.vivaldi.Vivaldi"};
    return identifiers;
}

constexpr std::string_view kBrowserKeywords[] = {"Safari", "Chrome", "Chromium", "Firefox", "Edge",
                                                 "Arc",    "Brave",  "Opera",    "Vivaldi"};

struct DesktopEntry {
    std::string type;
    std::string name;
    // Name[locale] values, keyed by the locale text in brackets.
    std::map<std::string, std::string> localizedNames;
    std::string exec;
    std::string tryExec;
    std::string categories;
    std::string icon;
    bool hidden = false;
    bool noDisplay = false;
};

std::optional<std::string> readFilePrefix(const fs::path& path, std::size_t limit) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;  // never opens FIFOs or devices
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::string contents(limit, '\0');
    stream.read(contents.data(), static_cast<std::streamsize>(limit));
    contents.resize(static_cast<std::size_t>(stream.gcount()));
    return contents;
}

// The escapes of desktop-entry string values: \s \n \t \r \\.
std::string unescapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        char next = value[++i];
        switch (next) {
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:
                out.push_back('\\');
                out.push_back(next);
        }
    }
    return out;
}

std::optional<DesktopEntry> readDesktopEntry(const fs::path& path) {
    auto contents = readFilePrefix(path, kMaxDesktopFileSize);
    if (!contents) return std::nullopt;
    DesktopEntry entry;
    bool inMainGroup = false;
    for (const auto& rawLine : text::splitLinesDroppingEmpty(*contents)) {
        std::string line = text::trimmed(rawLine);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = text::trimmed(std::string_view(line).substr(0, equals));
        std::string value = unescapeValue(text::trimmed(std::string_view(line).substr(equals + 1)));
        if (key.starts_with("Name[") && key.back() == ']') {
            entry.localizedNames[key.substr(5, key.size() - 6)] = value;
            continue;
        }
        if (key == "Type")
            entry.type = value;
        else if (key == "Name")
            entry.name = value;
        else if (key == "Exec")
            entry.exec = value;
        else if (key == "TryExec")
            entry.tryExec = value;
        else if (key == "Categories")
            entry.categories = value;
        else if (key == "Icon")
            entry.icon = value;
        else if (key == "Hidden")
            entry.hidden = value == "true";
        else if (key == "NoDisplay")
            entry.noDisplay = value == "true";
    }
    return entry;
}

// Splits an Exec value into arguments: unquoted spaces separate, double
// quotes group, and inside them a backslash escapes the next character.
std::vector<std::string> execArguments(std::string_view exec) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                current.push_back(exec[++i]);
            } else if (c == '"') {
                quoted = false;
            } else {
                current.push_back(c);
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inArgument) arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else if (c == '"') {
            quoted = true;
            inArgument = true;
        } else {
            current.push_back(c);
            inArgument = true;
        }
    }
    if (inArgument) arguments.push_back(std::move(current));
    return arguments;
}

bool isAssignment(std::string_view word) {
    std::size_t equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    for (std::size_t i = 0; i < equals; ++i) {
        char c = word[i];
        bool valid =
            c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
        if (!valid) return false;
    }
    return true;
}

std::string basename(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Drops a leading `env [options] [VAR=value...]`.
std::vector<std::string> withoutEnvPrefix(std::vector<std::string> words) {
    while (!words.empty() && basename(words.front()) == "env") {
        std::size_t i = 1;
        while (i < words.size()) {
            const std::string& word = words[i];
            if (word == "-u" || word == "--unset" || word == "-C" || word == "--chdir") {
                i += 2;
            } else if ((!word.empty() && word.front() == '-') || isAssignment(word)) {
                i += 1;
            } else {
                break;
            }
        }
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())));
    }
    return words;
}

bool isExecutableFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> findProgram(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (isExecutableFile(program)) return fs::path(program);
        return std::nullopt;
    }
    const char* pathVariable = std::getenv("PATH");
    std::string searchPath = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        std::string directory = searchPath.substr(start, end - start);
        if (!directory.empty() && directory.front() == '/') {
            fs::path candidate = fs::path(directory) / program;
            if (isExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool isShellScript(const fs::path& path) {
    auto head = readFilePrefix(path, 256);
    if (!head || head->rfind("#!", 0) != 0) return false;
    std::string firstLine =
        head->substr(2, head->find('\n') == std::string::npos ? std::string::npos : head->find('\n') - 2);
    std::vector<std::string> words = withoutEnvPrefix(execArguments(firstLine));
    if (words.empty()) return false;
    static const std::set<std::string, std::less<>> shells = {"sh", "bash", "dash", "zsh", "ksh", "mksh"};
    return shells.count(basename(words.front())) > 0;
}

// Shell words of one line: blanks separate; single and double quotes group
// (their contents kept literally, which is enough for program paths).
std::vector<std::string> shellWords(std::string_view line) {
    std::vector<std::string> words;
    std::string current;
    bool inWord = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else {
                current.push_back(c);
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(current));
            current.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else if (c == ';' || c == '&' || c == '|') {
            break;  // the rest of the line is another command
        } else {
            current.push_back(c);
            inWord = true;
        }
    }
    if (inWord) words.push_back(std::move(current));
    return words;
}

// Expands $NAME and ${NAME} from `variables`; unknown ones stay as written.
std::string expand(std::string_view word, const std::map<std::string, std::string>& variables) {
    std::string out;
    for (std::size_t i = 0; i < word.size();) {
        if (word[i] != '$') {
            out.push_back(word[i++]);
            continue;
        }
        std::size_t nameStart = i + 1;
        bool braced = nameStart < word.size() && word[nameStart] == '{';
        if (braced) ++nameStart;
        std::size_t nameEnd = nameStart;
        while (nameEnd < word.size() &&
               (word[nameEnd] == '_' || std::isalnum(static_cast<unsigned char>(word[nameEnd])))) {
            ++nameEnd;
        }
        std::size_t end = nameEnd;
        if (braced) {
            if (nameEnd >= word.size() || word[nameEnd] != '}') {
                out.push_back(word[i++]);
                continue;
            }
            end = nameEnd + 1;
        }
        auto found = variables.find(std::string(word.substr(nameStart, nameEnd - nameStart)));
        if (nameEnd > nameStart && found != variables.end()) {
            out += found->second;
        } else {
            out += word.substr(i, end - i);
        }
        i = std::max(end, i + 1);
    }
    return out;
}

// The program a launcher script starts with `exec`, its variables expanded.
std::optional<std::string> scriptExecTarget(const fs::path& script) {
    auto contents = readFilePrefix(script, kMaxScriptBytes);
    if (!contents) return std::nullopt;
    std::map<std::string, std::string> variables;
    for (const auto& rawLine : text::splitLinesDroppingEmpty(*contents)) {
        std::vector<std::string> words = shellWords(rawLine);
        if (words.empty()) continue;
        if (words.size() == 1 && isAssignment(words[0])) {
            std::size_t equals = words[0].find('=');
            variables[words[0].substr(0, equals)] = expand(words[0].substr(equals + 1), variables);
            continue;
        }
        if (words[0] != "exec") continue;
        words.erase(words.begin());
        std::size_t i = 0;
        while (i < words.size() && !words[i].empty() && words[i].front() == '-') {
            i += (words[i] == "-a") ? 2 : 1;  // exec -a NAME sets only argv[0]
        }
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())));
        words = withoutEnvPrefix(std::move(words));
        if (words.empty()) continue;
        std::string program = expand(words[0], variables);
        if (program.empty() || (program.front() == '$' && program.find('/') == std::string::npos)) continue;
        return program;
    }
    return std::nullopt;
}

std::string resolvedExecutableName(const std::string& program, const fs::path& scriptDirectory, int depth) {
    if (program.empty()) return {};
    std::optional<fs::path> found = findProgram(program);
    std::size_t slash = program.find('/');
    if (!found && !scriptDirectory.empty() && program.front() == '$' && slash != std::string::npos) {
        // "$HERE/chrome": a directory the script computes at run time; try its own.
        fs::path besideScript = scriptDirectory / program.substr(slash + 1);
        if (isExecutableFile(besideScript)) found = besideScript;
    }
    if (!found) return basename(program);

    std::error_code error;
    fs::path real = fs::canonical(*found, error);
    if (error) real = *found;
    std::string realName = basename(real.string());
    if (realName == "snap" && real != *found) return basename(found->string());
    if (depth < kMaxScriptDepth && isShellScript(real)) {
        if (auto target = scriptExecTarget(real)) {
            return resolvedExecutableName(*target, real.parent_path(), depth + 1);
        }
    }
    return realName;
}

// The name the entry's processes have, or empty when there is none.
std::string executableName(const DesktopEntry& entry) {
    std::vector<std::string> words = withoutEnvPrefix(execArguments(entry.exec));
    if (words.empty()) words = withoutEnvPrefix(execArguments(entry.tryExec));
    if (words.empty() || words.front().empty()) return {};

    if (basename(words.front()) == "flatpak" && words.size() > 1 && words[1] == "run") {
        std::string applicationId;
        for (std::size_t i = 2; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word.rfind("--command=", 0) == 0) return basename(word.substr(10));
            if (!word.empty() && word.front() != '-' && applicationId.empty()) applicationId = word;
        }
        std::size_t dot = applicationId.rfind('.');
        return dot == std::string::npos ? applicationId : applicationId.substr(dot + 1);
    }
    return resolvedExecutableName(words.front(), {}, 0);
}

bool listContains(std::string_view list, std::string_view item) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(';', start);
        if (end == std::string_view::npos) end = list.size();
        if (list.substr(start, end - start) == item) return true;
        start = end + 1;
    }
    return false;
}

bool isBrowser(const DesktopEntry& entry, std::string_view desktopId, std::string_view executable) {
    if (listContains(entry.categories, "WebBrowser")) return true;
    std::string_view identifier = desktopId.substr(0, desktopId.size() - std::string_view(".desktop").size());
    if (browserIdentifiers().count(identifier) > 0) return true;
    for (std::string_view keyword : kBrowserKeywords) {
        if (text::containsIgnoringCase(entry.name, keyword) ||
            text::containsIgnoringCase(executable, keyword)) {
            return true;
        }
    }
    return false;
}

// The Name for the user's messages locale, looked up as desktop entries
// specify: lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER, lang, then Name.
std::string localizedName(const DesktopEntry& entry, std::string_view locale) {
    if (!entry.localizedNames.empty() && !locale.empty() && locale != "C" && locale != "POSIX") {
        std::string_view rest = locale;
        std::string modifier;
        if (auto at = rest.find('@'); at != std::string_view::npos) {
            modifier = std::string(rest.substr(at));
            rest = rest.substr(0, at);
        }
        if (auto dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
        std::string language(rest.substr(0, rest.find('_')));
        std::string country = rest.find('_') == std::string_view::npos ? "" : std::string(rest);
        std::vector<std::string> keys;
        if (!country.empty() && !modifier.empty()) keys.push_back(country + modifier);
        if (!country.empty()) keys.push_back(country);
        if (!modifier.empty()) keys.push_back(language + modifier);
        keys.push_back(language);
        for (const auto& key : keys) {
            if (auto found = entry.localizedNames.find(key); found != entry.localizedNames.end()) {
                return found->second;
            }
        }
    }
    return entry.name;
}

// The locale whose names the user reads: LC_ALL, LC_MESSAGES, then LANG.
std::string messagesLocale() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return value;
    }
    return {};
}

bool isHidden(const fs::path& path) {
    std::string name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

// The `.desktop` files below one directory with their desktop-file IDs
// (the relative path with "/" replaced by "-"), hidden files and folders
// skipped, in a stable order.
std::vector<std::pair<std::string, fs::path>> desktopFiles(const fs::path& directory) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code error;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        if (isHidden(path)) {
            if (it->is_directory(error)) it.disable_recursion_pending();
            error.clear();
            continue;
        }
        if (path.extension() != ".desktop") continue;
        std::string id = path.lexically_relative(directory).generic_string();
        std::replace(id.begin(), id.end(), '/', '-');
        files.emplace_back(std::move(id), path);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::vector<fs::path> defaultApplicationDirectories() {
    std::vector<fs::path> candidates;
    if (auto dataHome = paths::dataHome(); !dataHome.empty()) candidates.push_back(dataHome / "applications");
    for (const auto& directory : paths::dataDirectories()) candidates.push_back(directory / "applications");
    if (auto home = paths::homeDirectory(); !home.empty())
        candidates.push_back(home / ".local/share/flatpak/exports/share/applications");
    candidates.push_back("/var/lib/flatpak/exports/share/applications");
    candidates.push_back("/var/lib/snapd/desktop/applications");

    std::vector<fs::path> directories;
    std::set<std::string> seen;
    for (auto& candidate : candidates) {
        fs::path normal = candidate.lexically_normal();
        if (seen.insert(normal.string()).second) directories.push_back(std::move(normal));
    }
    return directories;
}

std::vector<InstalledApplication> installedApplications(const std::vector<fs::path>& directories) {
    const std::string locale = messagesLocale();
    std::set<std::string> seenIds;
    std::vector<InstalledApplication> applications;
    for (const auto& directory : directories) {
        std::error_code error;
        if (!fs::is_directory(directory, error)) continue;
        for (const auto& [id, path] : desktopFiles(directory)) {
            // The first entry of an ID wins, also when it hides the application.
            if (!seenIds.insert(id).second) continue;
            auto entry = readDesktopEntry(path);
            if (!entry || entry->type != "Application" || entry->hidden || entry->noDisplay) continue;
            if (!entry->tryExec.empty() && !findProgram(entry->tryExec)) continue;
            std::string name = executableName(*entry);
            if (name.empty()) continue;
            InstalledApplication application;
            application.desktopId = id.substr(0, id.size() - std::string_view(".desktop").size());
            application.displayName = text::trimmed(localizedName(*entry, locale));
            application.isBrowser = isBrowser(*entry, id, name);
            application.executableName = std::move(name);
            applications.push_back(std::move(application));
        }
    }
    return applications;
}

std::vector<std::string> installedAppExecutables(bool includeOnlyBrowsers,
                                                 const std::vector<fs::path>& directories) {
    std::set<std::string> names;
    for (auto& application : installedApplications(directories)) {
        if (includeOnlyBrowsers && !application.isBrowser) continue;
        names.insert(std::move(application.executableName));
    }
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        int order = text::localizedStandardCompare(a, b);
        return order != 0 ? order < 0 : a < b;
    });
    return sorted;
}

std::vector<InstalledApp> installedApps(const std::vector<fs::path>& directories) {
    std::set<std::string> seenIds;
    std::map<std::string, InstalledApp> byExecutable;
    for (const auto& directory : directories) {
        std::error_code error;
        if (!fs::is_directory(directory, error)) continue;
        for (const auto& [id, path] : desktopFiles(directory)) {
            if (!seenIds.insert(id).second) continue;
            auto entry = readDesktopEntry(path);
            if (!entry || entry->type != "Application" || entry->hidden || entry->noDisplay) continue;
            if (!entry->tryExec.empty() && !findProgram(entry->tryExec)) continue;
            std::string name = executableName(*entry);
            if (name.empty()) continue;
            std::string desktopId = id.size() > 8 ? id.substr(0, id.size() - 8) : id;  // without ".desktop"
            std::string displayName = entry->name.empty() ? desktopId : entry->name;
            // Keyed by executable name: a later entry replaces an earlier one.
            byExecutable[name] = InstalledApp{displayName, name, desktopId, entry->icon};
        }
    }
    std::vector<InstalledApp> apps;
    for (auto& [name, app] : byExecutable) apps.push_back(std::move(app));
    std::sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
        int order = text::localizedStandardCompare(a.displayName, b.displayName);
        return order != 0 ? order < 0 : a.executableName < b.executableName;
    });
    return apps;
}

}  // namespace orlinth::SourceAppPolicy

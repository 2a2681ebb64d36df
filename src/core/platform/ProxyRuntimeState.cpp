/*
 * Keeps the proxy's ports, process and replay token in a JSON file and decides from them which
 * port to use. recordListening() and recordStopped() load the state, change the running entries
 * and save the whole again, so the fixed port survives both. livePort() and portToListenOn() work
 * on a loaded state and check it against the system, since a stored process may have ended and a
 * stored port may be taken.
 */
#include "core/platform/ProxyRuntimeState.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/model/JSON.hpp"
#include "core/platform/FileAccess.hpp"
#include "core/platform/Paths.hpp"

namespace orlinth {

namespace {

// The range is checked before narrowing: 70000 reads as absent, where a bare cast would give 4464.
std::optional<std::uint16_t> portMember(const JSON& json, const char* key) {
    auto found = json.find(key);
    if (found == json.end() || !found->is_number_integer()) return std::nullopt;
    const auto value = found->get<std::int64_t>();
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::filesystem::path ProxyRuntimeState::defaultPath() {
    auto state = paths::stateHome();
    if (state.empty()) return {};
    return state / "orlinth" / "proxy-state.json";
}

ProxyRuntimeState ProxyRuntimeState::load(const std::filesystem::path& path) {
    ProxyRuntimeState state;
    if (path.empty()) return state;
    auto contents = files::readWholeFile(path);
    if (!contents) return state;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and so ends in the empty state.
    auto json = JSON::parse(contents.value(), nullptr, false);
    if (!json.is_object()) return state;
    state.fixedPort = portMember(json, "fixedPort");
    state.lastPort = portMember(json, "lastPort");
    state.runningPort = portMember(json, "runningPort");
    // Only positive ids are accepted, because livePort() passes the id to kill(), where 0 and
    // negative numbers address process groups.
    if (auto pid = json.find("runningProcess");
        pid != json.end() && pid->is_number_integer() && pid->get<long>() > 0)
        state.runningProcess = pid->get<long>();
    if (auto token = json.find("replayToken"); token != json.end() && token->is_string())
        state.replayToken = token->get<std::string>();
    return state;
}

bool ProxyRuntimeState::save(std::string& error, const std::filesystem::path& path) const {
    if (path.empty()) {
        error = paths::missingHomeDescription();
        return false;
    }
    // The folder is the user's own (the traffic log lives there too).
    const auto folder = path.parent_path();
    std::error_code ignored;
    if (!std::filesystem::exists(folder, ignored)) {
        std::filesystem::create_directories(folder.parent_path(), ignored);
        // Only the last folder is made user-only here. Errors from creating its parents are
        // ignored above because this call then fails as well; EEXIST covers a folder made in the
        // meantime.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "无法创建目录 " + folder.string();
            return false;
        }
    }
    // The object is built from the fields alone, so a new field needs a line here and one in
    // load() to survive the next save.
    JSON json = JSON::object();
    if (fixedPort) json["fixedPort"] = *fixedPort;
    if (lastPort) json["lastPort"] = *lastPort;
    if (runningPort) json["runningPort"] = *runningPort;
    if (runningProcess) json["runningProcess"] = *runningProcess;
    if (replayToken) json["replayToken"] = *replayToken;
    auto written = files::writeFileAtomically(path, json.dump() + "\n");
    if (!written) {
        error = written.error().description;
        return false;
    }
    return true;
}

bool ProxyRuntimeState::recordListening(std::uint16_t port, std::string& error,
                                        const std::filesystem::path& path, const std::string& replayToken) {
    auto state = load(path);
    state.lastPort = port;
    state.runningPort = port;
    state.runningProcess = static_cast<long>(::getpid());
    // An empty token clears the stored one, so a token from an earlier run does not remain beside
    // the new process.
    if (replayToken.empty())
        state.replayToken.reset();
    else
        state.replayToken = replayToken;
    return state.save(error, path);
}

bool ProxyRuntimeState::recordStopped(std::string& error, const std::filesystem::path& path) {
    auto state = load(path);
    // Another instance may have started since; its entry stays.
    if (state.runningProcess && *state.runningProcess != static_cast<long>(::getpid())) return true;
    state.runningPort.reset();
    state.runningProcess.reset();
    state.replayToken.reset();
    return state.save(error, path);
}

std::optional<std::uint16_t> ProxyRuntimeState::livePort() const {
    if (!runningPort || !runningProcess) return std::nullopt;
    // Signal 0 delivers nothing and only tests for the process. EPERM means it exists but may not
    // be signalled, so it counts as alive.
    if (::kill(static_cast<pid_t>(*runningProcess), 0) != 0 && errno != EPERM) return std::nullopt;
    return runningPort;
}

std::uint16_t ProxyRuntimeState::portToListenOn() const {
    if (fixedPort) return *fixedPort;
    if (lastPort && isLoopbackPortFree(*lastPort)) return *lastPort;
    return 0;
}

// Tries the port with a real socket and closes it again, so the answer holds for that moment only.
bool isLoopbackPortFree(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    // Without address reuse, connections of an earlier run still in TIME_WAIT could make the port
    // look taken.
    const int on = 1;
    (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On Linux two sockets with address reuse can both bind a port while neither listens, so
    // listen() must succeed too.
    const bool free = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(socket, 1) == 0;
    ::close(socket);
    return free;
}

}  // namespace orlinth

#include "services/system/SystemProxyController.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace orlinth {

namespace {

bool isLocalServer(std::string_view server) {
    return server == "127.0.0.1" || server == "localhost";
}

bool portListed(std::string_view port, const std::vector<std::uint16_t>& ports) {
    return std::any_of(ports.begin(), ports.end(),
                       [port](std::uint16_t p) { return port == std::to_string(p); });
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool listening(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

nlohmann::json stateJSON(const ProxyState& state) {
    nlohmann::json json{{"enabled", state.enabled}, {"server", state.server}, {"port", state.port}};
    if (state.value) json["value"] = *state.value;
    return json;
}

std::optional<ProxyState> stateFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto enabled = json.find("enabled");
    auto server = json.find("server");
    auto port = json.find("port");
    if (enabled == json.end() || !enabled->is_boolean() || server == json.end() || !server->is_string() ||
        port == json.end() || !port->is_string())
        return std::nullopt;
    ProxyState state{enabled->get<bool>(), server->get<std::string>(), port->get<std::string>(),
                     std::nullopt};
    if (auto value = json.find("value"); value != json.end()) {
        if (!value->is_string()) return std::nullopt;
        state.value = value->get<std::string>();
    }
    return state;
}

}  // namespace

SystemProxyController::SystemProxyController(std::shared_ptr<PreferenceStore> defaults,
                                             std::vector<std::shared_ptr<DesktopProxyService>> services)
    : defaults_(std::move(defaults)), services_(std::move(services)) {
    auto values = defaults_->read();
    if (auto data = values.bytes(snapshotKey)) snapshot_ = decodeSnapshot(*data).value_or(Snapshot{});
    if (auto port = values.integer(appliedPortKey); port && *port > 0 && *port <= 65535)
        appliedPort_ = static_cast<std::uint16_t>(*port);
}

std::string SystemProxyController::encodeSnapshot(const Snapshot& snapshot) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [name, service] : snapshot) {
        nlohmann::json entry{{"webProxy", stateJSON(service.webProxy)},
                             {"secureWebProxy", stateJSON(service.secureWebProxy)}};
        if (service.mode) entry["mode"] = *service.mode;
        json[name] = std::move(entry);
    }
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SystemProxyController::Snapshot> SystemProxyController::decodeSnapshot(std::string_view data) {
    auto json = nlohmann::json::parse(data, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    Snapshot snapshot;
    for (const auto& [name, entry] : json.items()) {
        if (!entry.is_object() || !entry.contains("webProxy") || !entry.contains("secureWebProxy"))
            return std::nullopt;
        auto web = stateFromJSON(entry["webProxy"]);
        auto secure = stateFromJSON(entry["secureWebProxy"]);
        if (!web || !secure) return std::nullopt;
        ServiceSnapshot service{std::move(*web), std::move(*secure), std::nullopt};
        if (auto mode = entry.find("mode"); mode != entry.end()) {
            if (!mode->is_string()) return std::nullopt;
            service.mode = mode->get<std::string>();
        }
        snapshot.emplace(name, std::move(service));
    }
    return snapshot;
}

PreferenceStoreStatus SystemProxyController::saveSnapshot() {
    PreferenceTransaction transaction;
    if (snapshot_.empty()) {
        transaction.remove(std::string(snapshotKey)).remove(std::string(appliedPortKey));
    } else {
        transaction.set(std::string(snapshotKey), PreferenceValue::bytes(encodeSnapshot(snapshot_)));
        if (appliedPort_)
            transaction.set(std::string(appliedPortKey), PreferenceValue::integer(*appliedPort_));
        else
            transaction.remove(std::string(appliedPortKey));
    }
    return defaults_->commit(transaction);
}

std::vector<std::shared_ptr<DesktopProxyService>> SystemProxyController::networkServices() const {
    std::vector<std::shared_ptr<DesktopProxyService>> present;
    for (const auto& service : services_) {
        if (service->isPresent()) present.push_back(service);
    }
    return present;
}

std::shared_ptr<DesktopProxyService> SystemProxyController::service(const std::string& name) const {
    for (const auto& service : services_) {
        if (service->name() == name) return service;
    }
    return nullptr;
}

std::vector<std::uint16_t> SystemProxyController::staleProxyPorts(std::uint16_t fallbackPort) const {
    std::vector<std::uint16_t> ports{fallbackPort};
    if (appliedPort_ && *appliedPort_ != fallbackPort) ports.push_back(*appliedPort_);
    std::sort(ports.begin(), ports.end());
    return ports;
}

SystemProxyStatus SystemProxyController::apply(std::uint16_t port) {
    if (!snapshot_.empty()) {
        // The settings recorded first stay the ones to return to.
        auto previousPort = appliedPort_;
        appliedPort_ = port;
        if (auto saved = saveSnapshot(); !saved) {
            appliedPort_ = previousPort;
            return SystemProxyError{SystemProxyError::Kind::recordNotSaved, {}, saved.error().description()};
        }
        return setProxyEnabled(port);
    }
    auto services = networkServices();
    if (services.empty()) return SystemProxyError::noNetworkServices();
    Snapshot recorded;
    for (const auto& service : services) {
        auto state = service->read();
        if (!state) return state.error();
        recorded.emplace(service->name(), std::move(state.value()));
    }
    snapshot_ = std::move(recorded);
    appliedPort_ = port;
    // The record is persisted before any setting changes.
    if (auto saved = saveSnapshot(); !saved) {
        snapshot_.clear();
        appliedPort_.reset();
        return SystemProxyError{SystemProxyError::Kind::recordNotSaved, {}, saved.error().description()};
    }
    return setProxyEnabled(port);
}

SystemProxyStatus SystemProxyController::setProxyEnabled(std::uint16_t port) {
    for (const auto& [name, recorded] : snapshot_) {
        auto target = service(name);
        if (!target) continue;
        if (auto status = target->pointAt(ProxyKind::web, port); !status) return status;
        if (auto status = target->pointAt(ProxyKind::secureWeb, port); !status) return status;
        if (auto status = target->switchOn(); !status) return status;
    }
    return std::monostate{};
}

SystemProxyStatus SystemProxyController::restore() {
    if (snapshot_.empty()) return std::monostate{};
    std::optional<SystemProxyError> firstError;
    for (const auto& [name, recorded] : snapshot_) {
        auto target = service(name);
        // A store that is gone has nothing left to put back.
        if (!target || !target->isWritable()) continue;
        if (auto status = target->restore(recorded); !status && !firstError) firstError = status.error();
    }
    if (firstError) {
        // The whole record stays, so that a later restore tries every store again.
        (void)saveSnapshot();
        return *firstError;
    }
    snapshot_.clear();
    appliedPort_.reset();
    // The settings are back; a record that could not be removed is found
    // harmless (nothing stale) and discarded by the next launch.
    (void)saveSnapshot();
    return std::monostate{};
}

bool SystemProxyController::isStale(const ProxyState& state, const std::vector<std::uint16_t>& ports) const {
    return state.enabled && isLocalServer(state.server) && portListed(state.port, ports);
}

bool SystemProxyController::differsByOwnWrites(const ServiceSnapshot& current,
                                               const ServiceSnapshot& recorded,
                                               const std::vector<std::uint16_t>& ports,
                                               const DesktopProxyService& service) const {
    bool differs = false;
    for (auto kind : {ProxyKind::web, ProxyKind::secureWeb}) {
        const auto& now = current.state(kind);
        const auto& before = recorded.state(kind);
        if (now.server != before.server) {
            if (now.server != "127.0.0.1") return false;
            differs = true;
        }
        if (now.port != before.port) {
            if (!portListed(now.port, ports)) return false;
            differs = true;
        }
    }
    if (recorded.mode && current.mode != recorded.mode) {
        if (current.mode != service.manualMode()) return false;
        differs = true;
    }
    return differs;
}

Result<bool, SystemProxyError> SystemProxyController::restoreStaleIfNeeded(std::uint16_t fallbackPort) {
    auto services = networkServices();
    auto ports = staleProxyPorts(fallbackPort);

    struct Found {
        std::shared_ptr<DesktopProxyService> service;
        bool web = false;
        bool secure = false;
    };
    std::vector<Found> found;
    bool anyStale = false;
    for (const auto& service : services) {
        auto current = service->read();
        if (!current) return current.error();
        Found entry{service, isStale(current->webProxy, ports), isStale(current->secureWebProxy, ports)};
        bool stale = entry.web || entry.secure;
        // A run that ended during apply (or restore) can leave some values
        // written and the switch not yet on: with a record, settings that
        // differ from it only by values this controller writes are stale too.
        if (auto recorded = snapshot_.find(service->name()); !stale && recorded != snapshot_.end())
            stale = differsByOwnWrites(*current, recorded->second, ports, *service);
        anyStale = anyStale || stale;
        found.push_back(std::move(entry));
    }

    if (!anyStale) {
        if (!snapshot_.empty()) {
            snapshot_.clear();
            appliedPort_.reset();
            (void)saveSnapshot();
        }
        return false;
    }
    if (!snapshot_.empty()) {
        if (auto restored = restore(); !restored) return restored.error();
        return true;
    }
    // Nothing recorded to go back to: switch the stale proxies off. These
    // stores have one switch for both proxies, so a stale proxy beside a
    // working one loses only its server.
    for (const auto& entry : found) {
        if (!entry.web && !entry.secure) continue;
        auto current = entry.service->read();
        if (!current) return current.error();
        SystemProxyStatus status = std::monostate{};
        if (entry.web && !entry.secure && current->secureWebProxy.enabled)
            status = entry.service->clearServer(ProxyKind::web);
        else if (entry.secure && !entry.web && current->webProxy.enabled)
            status = entry.service->clearServer(ProxyKind::secureWeb);
        else
            status = entry.service->switchOff();
        if (!status) return status.error();
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> SystemProxyController::describe(
    std::uint16_t fallbackPort) const {
    std::vector<std::pair<std::string, std::string>> result;
    auto ports = staleProxyPorts(fallbackPort);
    for (const auto& service : networkServices()) {
        auto current = service->read();
        if (!current) {
            result.emplace_back(service->name(), "unreadable");
            continue;
        }
        std::string status = "off";
        for (auto kind : {ProxyKind::web, ProxyKind::secureWeb}) {
            const auto& state = current->state(kind);
            if (!state.enabled) continue;
            if (isStale(state, ports)) {
                auto port = static_cast<std::uint16_t>(std::stoi(state.port));
                status = listening(port) ? "orlinth" : "stale";
                if (status == "stale") break;
            } else if (status == "off") {
                status = "other";
            }
        }
        result.emplace_back(service->name(), status);
    }
    return result;
}

}  // namespace orlinth

#include "app/ProxyViewModel.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRegularExpression>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/BuildInfo.hpp"
#include "core/configuration/OrlinthConfigurationValidator.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/configuration/OrlinthNotificationNames.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "core/platform/DBusNotificationObserver.hpp"
#include "core/platform/FilePreferenceStore.hpp"
#include "core/platform/PreferenceFileWatcher.hpp"
#include "core/platform/ProxyRuntimeState.hpp"
#include "services/proxy/ProxyServer.hpp"
#include "services/system/CLIInstaller.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/RootCertificateGuidance.hpp"
#include "services/traffic/TrafficLog.hpp"
#include "services/upstream/UpstreamSettingsFollower.hpp"

namespace orlinth {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}
std::string s(const QString& text) {
    return text.toStdString();
}

std::optional<Uuid> uuid(const QString& text) {
    return Uuid::parse(s(text));
}

template <class T>
auto findById(std::vector<T>& list, const Uuid& id) {
    return std::find_if(list.begin(), list.end(), [&id](const T& element) { return element.id == id; });
}

// `list` without the element whose id `id` names (all of it when `id` names none).
template <class T>
std::vector<T> withoutId(std::vector<T> list, const QString& id) {
    if (auto parsed = uuid(id)) std::erase_if(list, [&](const T& element) { return element.id == *parsed; });
    return list;
}

// The change one edit of a rule list makes, keyed by rule identifier: the
// rules the panel removed are removed from the stored list, the ones it added
// or changed are put in (after the nearest earlier rule of the panel's order
// that the store holds). Rules the store has and the panel did not touch (a
// change saved meanwhile by orlinthctl) stay as stored.
template <class T>
std::function<void(std::vector<T>&)> keyedChange(const std::vector<T>& before, const std::vector<T>& after) {
    std::vector<Uuid> removed;
    for (const auto& element : before) {
        if (std::none_of(after.begin(), after.end(), [&](const T& other) { return other.id == element.id; }))
            removed.push_back(element.id);
    }
    std::vector<T> changed;
    std::vector<Uuid> order;
    for (const auto& element : after) {
        order.push_back(element.id);
        auto earlier = std::find_if(before.begin(), before.end(),
                                    [&](const T& other) { return other.id == element.id; });
        if (earlier == before.end() || !(*earlier == element)) changed.push_back(element);
    }
    return [removed, changed, order](std::vector<T>& stored) {
        std::erase_if(stored, [&](const T& element) {
            return std::find(removed.begin(), removed.end(), element.id) != removed.end();
        });
        for (const auto& element : changed) {
            if (auto existing = findById(stored, element.id); existing != stored.end()) {
                *existing = element;
                continue;
            }
            auto insertAt = stored.begin();
            auto position = std::find(order.begin(), order.end(), element.id);
            while (position != order.begin()) {
                --position;
                if (auto neighbour = findById(stored, *position); neighbour != stored.end()) {
                    insertAt = neighbour + 1;
                    break;
                }
            }
            stored.insert(insertAt, element);
        }
    };
}

// The ids of the rules one edit of a list removes, adds or changes.
template <class T>
std::vector<QString> touchedIds(const std::vector<T>& before, const std::vector<T>& after) {
    std::vector<QString> touched;
    for (const auto& element : before) {
        auto now =
            std::find_if(after.begin(), after.end(), [&](const T& other) { return other.id == element.id; });
        if (now == after.end() || !(*now == element)) touched.push_back(q(element.id.string()));
    }
    for (const auto& element : after) {
        if (std::none_of(before.begin(), before.end(),
                         [&](const T& other) { return other.id == element.id; }))
            touched.push_back(q(element.id.string()));
    }
    return touched;
}

// `stored` with the rules `keep` names as `shown` has them: in place of the
// stored rule with the same id, else after the nearest earlier shown rule the
// stored list holds (first when there is none).
template <class T>
std::vector<T> keepingShown(std::vector<T> stored, const std::vector<T>& shown,
                            const std::vector<QString>& keep) {
    for (auto at = shown.begin(); at != shown.end(); ++at) {
        if (std::find(keep.begin(), keep.end(), q(at->id.string())) == keep.end()) continue;
        if (auto existing = findById(stored, at->id); existing != stored.end()) {
            *existing = *at;
            continue;
        }
        auto insertAt = stored.begin();
        for (auto earlier = at; earlier != shown.begin();) {
            --earlier;
            if (auto neighbour = findById(stored, earlier->id); neighbour != stored.end()) {
                insertAt = neighbour + 1;
                break;
            }
        }
        stored.insert(insertAt, *at);
    }
    return stored;
}

// The ids of the rules `shown` has that neither `stored` nor `known` (the
// stored list as last known) holds: drafts of the panel that the store does
// not keep (a forward group of empty entries), not rules another process
// removed.
template <class T>
std::vector<QString> draftIds(const std::vector<T>& shown, const std::vector<T>& stored,
                              const std::vector<T>* known) {
    auto holds = [](const std::vector<T>& list, const Uuid& id) {
        return std::any_of(list.begin(), list.end(), [&](const T& element) { return element.id == id; });
    };
    std::vector<QString> ids;
    for (const auto& element : shown)
        if (!holds(stored, element.id) && !(known && holds(*known, element.id)))
            ids.push_back(q(element.id.string()));
    return ids;
}

// What one save stored, and the stored configuration it was applied to.
struct StoredUpdate {
    ProxyConfiguration saved;
    ProxyConfiguration before;
};

// Loads the stored configuration, applies `change`, validates and stores it
// (without notification), as one locked transaction of the store: the edit is
// applied to the rules as stored at this moment, so a change another process
// saved meanwhile stays.
Result<StoredUpdate, OrlinthConfigurationError> updateStoredConfiguration(
    OrlinthConfigurationRepository& repository, const std::function<void(ProxyConfiguration&)>& change) {
    ProxyConfiguration before;
    auto stored = repository.update(
        [&](OrlinthConfigurationSnapshot& snapshot) -> OrlinthConfigurationRepository::Status {
            auto configuration = snapshot.configuration(0);
            before = configuration;
            change(configuration);
            snapshot = OrlinthConfigurationSnapshot::fromConfiguration(configuration);
            return std::monostate{};
        },
        false);
    if (!stored) return stored.error();
    return StoredUpdate{stored.value().configuration(0), std::move(before)};
}

QVariantMap headerRow(const HTTPHeader& rule) {
    return {{"id", q(rule.id.string())},
            {"name", q(rule.name)},
            {"value", q(rule.value)},
            {"headersText", q(rule.headersText)},
            {"stage", q(std::string(rawValue(rule.stage)))},
            {"isEnabled", rule.isEnabled},
            {"urlContains", q(rule.rules.urlContains)},
            {"methods", q(rule.rules.methods)},
            {"sourceApps", q(rule.rules.sourceApps)},
            {"summary", q(rule.rules.summary().value_or(""))}};
}

QVariantMap forwardGroupRow(const ForwardRuleGroup& group) {
    QVariantList entries;
    for (const auto& entry : group.rules) {
        entries.push_back(QVariantMap{{"id", q(entry.id.string())},
                                      {"matchText", q(entry.matchText)},
                                      {"targetURL", q(entry.targetURL)},
                                      {"methods", q(entry.methods)},
                                      {"excludeFilter", q(entry.excludeFilter)}});
    }
    return {{"id", q(group.id.string())},
            {"name", q(group.name)},
            {"rulesText", q(group.rulesText)},
            {"isEnabled", group.isEnabled},
            {"entries", entries},
            {"entryCount", static_cast<int>(group.rules.size())}};
}

QVariantMap corsRow(const CORSRule& rule) {
    return {{"id", q(rule.id.string())}, {"urlContains", q(rule.urlContains)}, {"isEnabled", rule.isEnabled}};
}

QVariantMap mockRow(const MockRule& rule) {
    return {{"id", q(rule.id.string())},
            {"urlContains", q(rule.urlContains)},
            {"methods", q(rule.methods)},
            {"statusCodeText", q(rule.statusCodeText)},
            {"responseBody", q(rule.responseBody)},
            {"isEnabled", rule.isEnabled}};
}

QVariantMap mapLocalRow(const MapLocalRule& rule) {
    return {{"id", q(rule.id.string())},
            {"urlContains", q(rule.urlContains)},
            {"methods", q(rule.methods)},
            {"localPath", q(rule.localPath)},
            {"isEnabled", rule.isEnabled}};
}

QVariantMap throttleRow(const ThrottleRule& rule) {
    return {{"id", q(rule.id.string())},
            {"urlContains", q(rule.urlContains)},
            {"latencyMs", QString::number(rule.latencyMs)},
            {"downloadKiBps", QString::number(rule.downloadKiBps)},
            {"uploadKiBps", QString::number(rule.uploadKiBps)},
            {"isEnabled", rule.isEnabled}};
}

// The panel's named slow networks. Loss is not simulated: each is the delay
// and throughput such a link gives.
struct ThrottlePreset {
    const char* name;
    std::int64_t latencyMs;
    std::int64_t downloadKiBps;
    std::int64_t uploadKiBps;
};
constexpr ThrottlePreset throttlePresetTable[] = {
    {"3G", 300, 200, 100},
    {"Slow 4G", 150, 500, 250},
    {"Wi-Fi lossy", 120, 800, 400},
};

template <class T, class F>
QList<QVariantMap> rows(const std::vector<T>& list, F row) {
    QList<QVariantMap> result;
    for (const auto& element : list) result.push_back(row(element));
    return result;
}

}  // namespace

ProxyViewModelServices ProxyViewModelServices::standard() {
    ProxyViewModelServices services;
    services.defaults = OrlinthDefaults::appDefaults();
    services.notificationCenter = std::make_shared<DBusNotificationCenter>();
    services.desktopProxyServices = ::orlinth::desktopProxyServices();
    return services;
}

ProxyViewModel::ProxyViewModel(ProxyViewModelServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      headerRulesModel_({"id", "name", "value", "headersText", "stage", "isEnabled", "urlContains", "methods",
                         "sourceApps", "summary"}),
      forwardRuleGroupsModel_({"id", "name", "rulesText", "isEnabled", "entries", "entryCount"}),
      corsRulesModel_({"id", "urlContains", "isEnabled"}),
      mockRulesModel_({"id", "urlContains", "methods", "statusCodeText", "responseBody", "isEnabled"}),
      mapLocalRulesModel_({"id", "urlContains", "methods", "localPath", "isEnabled"}),
      throttleRulesModel_({"id", "urlContains", "latencyMs", "downloadKiBps", "uploadKiBps", "isEnabled"}) {
    if (!services_.certificateAuthority) services_.certificateAuthority = &CertificateAuthority::shared();
    if (!services_.cliInstaller) services_.cliInstaller = &CLIInstaller::shared();
    cliStatusText_ = q(services_.cliInstaller->statusText());
    if (!services_.trafficLog) services_.trafficLog = std::make_shared<TrafficLog>(TrafficLog::Options{});
    applyTrafficLogSettings();
    repository_ =
        std::make_unique<OrlinthConfigurationRepository>(services_.defaults, services_.notificationCenter);
    systemProxy_ =
        std::make_shared<SystemProxyController>(services_.defaults, services_.desktopProxyServices);

    auto stored = repository_->loadConfiguration();
    if (auto normalized = OrlinthConfigurationValidator::normalizedConfiguration(stored))
        lastSaved_ = normalized.value();
    loadLists(stored, std::nullopt);
    isRootCertificateTrusted_ = services_.certificateAuthority->isRootCATrustedForSSL();
    if (services_.observeExternalChanges) observeExternalConfigurationChanges();

    // Settings an earlier run left pointing at a proxy that no longer runs.
    auto stale = systemProxy_->restoreStaleIfNeeded(ProxyConfiguration{}.listenPort);
    if (!stale) {
        errorText_ = q(stale.error().description());
        lastEventText_ = QStringLiteral("系统代理清理失败");
    } else if (*stale) {
        lastEventText_ = QStringLiteral("已清理上次遗留的系统代理");
    }
}

ProxyViewModel::~ProxyViewModel() {
    // No reload may arrive once the object is going.
    busObserver_.reset();
    fileWatcher_.reset();
    if (auto pending = std::exchange(pendingTermination_, {})) pending(false);
}

// ---------------------------------------------------------------------------
// Observable state

void ProxyViewModel::setRunning(bool value) {
    if (isRunning_ == value) return;
    isRunning_ = value;
    Q_EMIT isRunningChanged();
}
void ProxyViewModel::setToggling(bool value) {
    if (isToggling_ == value) return;
    isToggling_ = value;
    Q_EMIT isTogglingChanged();
    // A termination that waited for the start or stop goes ahead now that
    // the proxy's state is settled (after the caller's remaining updates).
    if (!value && pendingTermination_)
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (auto pending = std::exchange(pendingTermination_, {}))
                    stopProxyForTermination(std::move(pending));
            },
            Qt::QueuedConnection);
}
void ProxyViewModel::setStatusText(const QString& text) {
    if (statusText_ == text) return;
    statusText_ = text;
    Q_EMIT statusTextChanged();
}
void ProxyViewModel::setLastEventText(const QString& text) {
    if (lastEventText_ == text) return;
    lastEventText_ = text;
    Q_EMIT lastEventTextChanged();
}
void ProxyViewModel::setErrorText(std::optional<QString> text) {
    // A new failure is announced even when its text is the one shown (the
    // panel shows again an error it had dismissed).
    if (errorText_ == text && !text) return;
    errorText_ = std::move(text);
    Q_EMIT errorTextChanged();
}
void ProxyViewModel::setRootCertificateTrusted(bool value) {
    if (isRootCertificateTrusted_ == value) return;
    isRootCertificateTrusted_ = value;
    Q_EMIT isRootCertificateTrustedChanged();
}
void ProxyViewModel::setActiveListenPort(std::optional<std::uint16_t> port) {
    if (activeListenPort_ == port) return;
    activeListenPort_ = port;
    Q_EMIT activeListenPortChanged();
}
void ProxyViewModel::setCLIStatusText(const QString& text) {
    if (cliStatusText_ == text) return;
    cliStatusText_ = text;
    Q_EMIT cliStatusTextChanged();
}

QString ProxyViewModel::versionText() {
    auto orDash = [](const char* text) {
        return text && *text ? QString::fromUtf8(text) : QStringLiteral("-");
    };
    return QStringLiteral("版本 ") + orDash(build::version) + QStringLiteral("（构建 ") +
           orDash(build::buildId) + QStringLiteral("）");
}

QString ProxyViewModel::rootCertificateGuidance(int runningPort) const {
    std::optional<std::uint16_t> port;
    if (runningPort > 0 && runningPort <= 65535) port = static_cast<std::uint16_t>(runningPort);
    return q(orlinth::rootCertificateGuidance(services_.certificateAuthority->caCertificatePath(), port));
}

QString ProxyViewModel::proxyEndpointText() const {
    if (!activeListenPort_) return QStringLiteral("HTTP proxy: 启动后自动分配端口");
    return QStringLiteral("HTTP proxy: 127.0.0.1:") + QString::number(*activeListenPort_);
}

std::string ProxyViewModel::replayToken() const {
    return proxyServer_ ? proxyServer_->replayToken() : std::string();
}

std::shared_ptr<const ProxyConfiguration> ProxyViewModel::runningConfiguration() const {
    return proxyServer_ ? proxyServer_->configurationStore().snapshot() : nullptr;
}

Result<ProxyConfiguration, OrlinthConfigurationError> ProxyViewModel::currentConfiguration() const {
    ProxyConfiguration configuration;
    configuration.listenPort = activeListenPort_.value_or(0);
    configuration.targetPort = ProxyConfiguration{}.targetPort;
    configuration.additionalHeaders = headerRules_;
    configuration.rewriteToLocalhost = false;
    configuration.configureSystemProxy = true;
    configuration.interceptHTTPS = true;
    configuration.cors.rules = corsRules_;
    configuration.forwardRuleGroups = forwardRuleGroups_;
    configuration.mockRules = mockRules_;
    configuration.mapLocalRules = mapLocalRules_;
    configuration.throttleRules = throttleRules_;
    configuration.sourceApps = sourceApps_;
    configuration.interceptPorts = interceptPorts_;
    configuration.upstreamCAFile = upstreamCAFile_;
    return OrlinthConfigurationValidator::normalizedConfiguration(configuration);
}

// ---------------------------------------------------------------------------
// Background work

void ProxyViewModel::inBackground(Task work, Task then, Task always) {
    std::weak_ptr<int> alive = alive_;
    QThreadPool::globalInstance()->start(
        [alive, work = std::move(work), then = std::move(then), always = std::move(always)] {
            work();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [alive, then, always] {
                    if (alive.lock()) then();
                    if (always) always();
                },
                Qt::QueuedConnection);
        });
}

std::function<void(const ProxyEvent&)> ProxyViewModel::eventHandler() {
    std::weak_ptr<int> alive = alive_;
    ProxyViewModel* self = this;
    return [alive, self](const ProxyEvent& event) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, self, event] {
                if (alive.lock()) self->handle(event);
            },
            Qt::QueuedConnection);
    };
}

// ---------------------------------------------------------------------------
// Lifecycle

namespace {

// Starts a server and points the desktop at it; on any failure puts the
// desktop back and stops the server. Runs on a background thread.
struct StartOutcome {
    std::shared_ptr<ProxyServer> server;
    std::shared_ptr<UpstreamSettingsFollower> upstreamFollower;
    std::uint16_t port = 0;
    std::optional<std::string> error;
};

// Other programs of the user (orlinthctl traffic replay) find the running
// proxy, and the next start asks for the same port; as headless mode does.
void recordRunningPort(std::optional<std::uint16_t> port, const std::string& replayToken = {}) {
    std::string error;
    if (port
            ? !ProxyRuntimeState::recordListening(*port, error, ProxyRuntimeState::defaultPath(), replayToken)
            : !ProxyRuntimeState::recordStopped(error))
        std::fprintf(stderr, "orlinth: cannot record the proxy's port: %s\n", error.c_str());
}

void startServer(StartOutcome& outcome, const ProxyConfiguration& configuration,
                 const std::function<void(const ProxyEvent&)>& handler, SystemProxyController& controller,
                 const std::shared_ptr<TrafficLog>& trafficLog,
                 const std::shared_ptr<PreferenceStore>& defaults) {
    auto server = std::make_shared<ProxyServer>(configuration, handler);
    // Finished exchanges go to the traffic log, as in headless mode.
    server->setTrafficLog(trafficLog);
    // Requests go on through the upstream proxy that applies: the explicit
    // setting, else the desktop's as it was before Orlinth replaced it.
    UpstreamRouter::Options routerOptions;
    routerOptions.listenPort = configuration.listenPort;
    routerOptions.onFailure = [handler](const std::string& text) { handler(ProxyEvent::failure(text)); };
    auto router = std::make_shared<UpstreamRouter>(routerOptions, defaults, UpstreamSettingsStore());
    router->refresh();
    server->setUpstreamRouter(router);
    std::optional<std::string> error;
    if (auto started = server->start(); !started) {
        error = started.error().description();
    } else if (auto reachable = server->verifyLocalServiceReachable(); !reachable) {
        error = reachable.error().description();
    } else if (!server->listenPort()) {
        error = ProxyServerError{ProxyServerError::Kind::missingBoundPort, 0, {}}.description();
    } else if (auto applied = controller.apply(*server->listenPort()); !applied) {
        error = applied.error().description();
    }
    if (error) {
        (void)controller.restore();
        server->stop();
        outcome.error = error;
        return;
    }
    // The desktop's earlier setting now comes from the controller's record.
    router->refresh();
    if (auto following = UpstreamSettingsFollower::start(router))
        outcome.upstreamFollower = std::move(following).value();
    outcome.port = *server->listenPort();
    recordRunningPort(outcome.port, server->replayToken());
    outcome.server = std::move(server);
}

}  // namespace

void ProxyViewModel::startProxy() {
    if (isToggling_) return;
    setErrorText(std::nullopt);
    auto configuration = currentConfiguration();
    if (!configuration) {
        setErrorText(q(configuration.error().description()));
        setStatusText(QStringLiteral("启动失败"));
        setRunning(false);
        return;
    }
    setToggling(true);
    setStatusText(QStringLiteral("正在开启代理"));
    setLastEventText(QStringLiteral("正在启动本地服务"));
    auto outcome = std::make_shared<StartOutcome>();
    auto controller = systemProxy_;
    auto handler = eventHandler();
    auto trafficLog = services_.trafficLog;
    auto defaults = services_.defaults;
    inBackground(
        [outcome, controller, handler, trafficLog, defaults,
         configuration = configuration.value()]() mutable {
            // The fixed port, else the last one while it is free.
            configuration.listenPort = ProxyRuntimeState::load().portToListenOn();
            startServer(*outcome, configuration, handler, *controller, trafficLog, defaults);
        },
        [this, outcome] {
            if (outcome->error) {
                setErrorText(q(*outcome->error));
                setStatusText(QStringLiteral("启动失败"));
                proxyServer_.reset();
                upstreamFollower_.reset();
                setActiveListenPort(std::nullopt);
                setRunning(false);
                setToggling(false);
                return;
            }
            proxyServer_ = outcome->server;
            upstreamFollower_ = outcome->upstreamFollower;
            setActiveListenPort(outcome->port);
            setRunning(true);
            setToggling(false);
            setStatusText(QStringLiteral("本地代理服务运行中"));
            setLastEventText(QStringLiteral("监听 127.0.0.1:") + QString::number(outcome->port));
        });
}

void ProxyViewModel::stopProxy() {
    if (isToggling_) return;
    if (!proxyServer_) {
        setRunning(false);
        setStatusText(QStringLiteral("代理未启动"));
        return;
    }
    setToggling(true);
    setStatusText(QStringLiteral("正在关闭代理"));
    setLastEventText(QStringLiteral("正在恢复系统代理"));
    struct Outcome {
        std::optional<std::string> error;
        bool recordHeld = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto controller = systemProxy_;
    auto server = proxyServer_;
    inBackground(
        [outcome, controller, server] {
            if (auto restored = controller->restore(); !restored) {
                outcome->error = restored.error().description();
                outcome->recordHeld = !controller->snapshot().empty();
                if (!outcome->recordHeld) {
                    server->stop();
                    recordRunningPort(std::nullopt);
                }
                return;
            }
            server->stop();
            recordRunningPort(std::nullopt);
        },
        [this, outcome] {
            if (!outcome->error) {
                proxyServer_.reset();
                upstreamFollower_.reset();
                setActiveListenPort(std::nullopt);
                setRunning(false);
                setToggling(false);
                setStatusText(QStringLiteral("代理未启动"));
                setLastEventText(QStringLiteral("系统代理已恢复"));
                return;
            }
            setErrorText(q(*outcome->error));
            setLastEventText(QStringLiteral("系统代理恢复失败"));
            if (outcome->recordHeld) {
                setRunning(proxyServer_ != nullptr);
                setStatusText(isRunning_ ? QStringLiteral("代理仍在运行") : QStringLiteral("代理状态异常"));
            } else {
                proxyServer_.reset();
                upstreamFollower_.reset();
                setActiveListenPort(std::nullopt);
                setRunning(false);
                setStatusText(QStringLiteral("代理未启动"));
            }
            setToggling(false);
        });
}

void ProxyViewModel::stopProxyForTermination(std::function<void(bool)> completion) {
    if (isToggling_) {
        // Dropping it would leave a signalled app running; a second request
        // replaces the first, which is told not to proceed.
        if (auto earlier = std::exchange(pendingTermination_, std::move(completion))) earlier(false);
        setLastEventText(QStringLiteral("将在代理开启或关闭完成后退出"));
        return;
    }
    setToggling(true);
    setStatusText(QStringLiteral("正在退出"));
    setLastEventText(QStringLiteral("正在恢复系统代理并关闭连接"));
    auto error = std::make_shared<std::optional<std::string>>();
    auto succeeded = std::make_shared<bool>(false);
    auto controller = systemProxy_;
    auto server = proxyServer_;
    inBackground(
        [error, controller, server] {
            if (auto restored = controller->restore(); !restored) {
                *error = restored.error().description();
                return;
            }
            if (server) {
                server->stop();
                recordRunningPort(std::nullopt);
            }
        },
        [this, error, succeeded] {
            if (!*error) {
                proxyServer_.reset();
                upstreamFollower_.reset();
                setActiveListenPort(std::nullopt);
                setRunning(false);
                setToggling(false);
                setStatusText(QStringLiteral("代理未启动"));
                setLastEventText(QStringLiteral("系统代理已恢复"));
                *succeeded = true;
                return;
            }
            setErrorText(q(**error));
            setLastEventText(QStringLiteral("系统代理恢复失败，已取消退出"));
            setStatusText(isRunning_ ? QStringLiteral("代理仍在运行") : QStringLiteral("代理状态异常"));
            setToggling(false);
        },
        // Called exactly once, also when the view model is gone.
        [error, completion = std::move(completion)] { completion(!*error); });
}

void ProxyViewModel::restartProxyAfterCertificateChange(const QString& message) {
    if (isToggling_ || !proxyServer_) {
        setLastEventText(message + QStringLiteral("，将在代理空闲后生效"));
        return;
    }
    auto configuration = currentConfiguration();
    if (!configuration) {
        setErrorText(q(configuration.error().description()));
        setLastEventText(QStringLiteral("证书已更新，代理重启失败"));
        return;
    }
    setToggling(true);
    setStatusText(QStringLiteral("正在重启代理"));
    setLastEventText(message + QStringLiteral("，正在重启代理"));
    auto outcome = std::make_shared<StartOutcome>();
    auto controller = systemProxy_;
    auto oldServer = proxyServer_;
    auto handler = eventHandler();
    auto trafficLog = services_.trafficLog;
    auto defaults = services_.defaults;
    inBackground(
        [outcome, controller, oldServer, handler, trafficLog, defaults,
         configuration = configuration.value()]() mutable {
            if (auto restored = controller->restore(); !restored) {
                outcome->error = restored.error().description();
                (void)controller->restore();
                oldServer->stop();
                recordRunningPort(std::nullopt);
                return;
            }
            oldServer->stop();
            recordRunningPort(std::nullopt);
            // The same port as before the restart (the fixed one, else the last).
            configuration.listenPort = ProxyRuntimeState::load().portToListenOn();
            startServer(*outcome, configuration, handler, *controller, trafficLog, defaults);
        },
        [this, outcome, message] {
            if (outcome->error) {
                proxyServer_.reset();
                upstreamFollower_.reset();
                setActiveListenPort(std::nullopt);
                setRunning(false);
                setToggling(false);
                setStatusText(QStringLiteral("代理未启动"));
                setErrorText(q(*outcome->error));
                setLastEventText(QStringLiteral("证书已更新，代理重启失败"));
                return;
            }
            proxyServer_ = outcome->server;
            upstreamFollower_ = outcome->upstreamFollower;
            setActiveListenPort(outcome->port);
            setRunning(true);
            setToggling(false);
            setStatusText(QStringLiteral("本地代理服务运行中"));
            setLastEventText(message + QStringLiteral("，代理已重启"));
        });
}

void ProxyViewModel::handle(const ProxyEvent& event) {
    auto upper = [](const std::string& text) { return q(text).toUpper(); };
    if (auto listening = event.as<ProxyEvent::Listening>()) {
        setErrorText(std::nullopt);
        setActiveListenPort(listening->port);
        setStatusText(QStringLiteral("监听 127.0.0.1:") + QString::number(listening->port));
        setLastEventText(QStringLiteral("代理已就绪"));
    } else if (auto request = event.as<ProxyEvent::Request>()) {
        setErrorText(std::nullopt);
        setLastEventText(upper(request->method) + " " + q(request->path));
    } else if (auto tunnel = event.as<ProxyEvent::Tunnel>()) {
        setErrorText(std::nullopt);
        setLastEventText(QStringLiteral("CONNECT ") + q(tunnel->host) + ":" + QString::number(tunnel->port));
    } else if (auto intercepted = event.as<ProxyEvent::InterceptedHTTPS>()) {
        setErrorText(std::nullopt);
        setLastEventText(QStringLiteral("HTTPS ") + q(intercepted->host) + " " + upper(intercepted->method) +
                         " " + q(intercepted->path));
    } else if (auto failure = event.as<ProxyEvent::Failure>()) {
        setErrorText(q(failure->message));
        setLastEventText(QStringLiteral("最近错误"));
    } else if (event.as<ProxyEvent::Stopped>()) {
        setErrorText(std::nullopt);
        setActiveListenPort(std::nullopt);
        if (!isRunning_) setStatusText(QStringLiteral("代理未启动"));
    }
}

// ---------------------------------------------------------------------------
// Rules

// Shows `configuration`'s lists, with the rules whose edits could not be
// saved, and the rules `kept` of `keptList` (an edit just saved, whose text
// stays as typed), as the panel has them; nothing is saved.
void ProxyViewModel::loadLists(const ProxyConfiguration& configuration,
                               const std::optional<std::optional<ProxyConfiguration>>& drafts,
                               std::optional<RuleList> keptList, const std::vector<QString>& kept) {
    const ProxyConfiguration* known = drafts && *drafts ? &**drafts : nullptr;
    auto unsaved = [&](RuleList list, std::vector<QString> ids) {
        if (!drafts) ids.clear();
        for (const auto& edit : unsavedEdits_)
            if (edit.list == list) ids.push_back(edit.id);
        if (keptList == list) ids.insert(ids.end(), kept.begin(), kept.end());
        return ids;
    };
    headerRules_ =
        keepingShown(configuration.additionalHeaders, headerRules_,
                     unsaved(RuleList::headers, draftIds(headerRules_, configuration.additionalHeaders,
                                                         known ? &known->additionalHeaders : nullptr)));
    forwardRuleGroups_ = keepingShown(
        configuration.forwardRuleGroups, forwardRuleGroups_,
        unsaved(RuleList::forwardGroups, draftIds(forwardRuleGroups_, configuration.forwardRuleGroups,
                                                  known ? &known->forwardRuleGroups : nullptr)));
    corsRules_ = keepingShown(configuration.cors.rules, corsRules_,
                              unsaved(RuleList::cors, draftIds(corsRules_, configuration.cors.rules,
                                                               known ? &known->cors.rules : nullptr)));
    mockRules_ = keepingShown(configuration.mockRules, mockRules_,
                              unsaved(RuleList::mocks, draftIds(mockRules_, configuration.mockRules,
                                                                known ? &known->mockRules : nullptr)));
    mapLocalRules_ =
        keepingShown(configuration.mapLocalRules, mapLocalRules_,
                     unsaved(RuleList::mapLocal, draftIds(mapLocalRules_, configuration.mapLocalRules,
                                                          known ? &known->mapLocalRules : nullptr)));
    throttleRules_ =
        keepingShown(configuration.throttleRules, throttleRules_,
                     unsaved(RuleList::throttle, draftIds(throttleRules_, configuration.throttleRules,
                                                          known ? &known->throttleRules : nullptr)));
    interceptPorts_ = configuration.interceptPorts;
    upstreamCAFile_ = configuration.upstreamCAFile;
    if (sourceApps_ != configuration.sourceApps && unsaved(RuleList::sourceApps, {}).empty()) {
        sourceApps_ = configuration.sourceApps;
        Q_EMIT sourceAppsChanged();
    }
    publishHeaderRules();
    publishForwardRuleGroups();
    publishCORSRules();
    publishMockRules();
    publishMapLocalRules();
    publishThrottleRules();
}

void ProxyViewModel::publishHeaderRules() {
    headerRulesModel_.setRows(rows(headerRules_, headerRow));
}
void ProxyViewModel::publishForwardRuleGroups() {
    forwardRuleGroupsModel_.setRows(rows(forwardRuleGroups_, forwardGroupRow));
}
void ProxyViewModel::publishCORSRules() {
    corsRulesModel_.setRows(rows(corsRules_, corsRow));
}
void ProxyViewModel::publishMockRules() {
    mockRulesModel_.setRows(rows(mockRules_, mockRow));
}
void ProxyViewModel::publishMapLocalRules() {
    mapLocalRulesModel_.setRows(rows(mapLocalRules_, mapLocalRow));
}
void ProxyViewModel::publishThrottleRules() {
    throttleRulesModel_.setRows(rows(throttleRules_, throttleRow));
}

void ProxyViewModel::setHeaderRules(std::vector<HTTPHeader> rules) {
    setHeaderRules(std::move(rules), EditedField{});
}
void ProxyViewModel::setForwardRuleGroups(std::vector<ForwardRuleGroup> groups) {
    setForwardRuleGroups(std::move(groups), EditedField{});
}
void ProxyViewModel::setCORSRules(std::vector<CORSRule> rules) {
    setCORSRules(std::move(rules), EditedField{});
}
void ProxyViewModel::setMockRules(std::vector<MockRule> rules) {
    setMockRules(std::move(rules), EditedField{});
}
void ProxyViewModel::setMapLocalRules(std::vector<MapLocalRule> rules) {
    setMapLocalRules(std::move(rules), EditedField{});
}
void ProxyViewModel::setThrottleRules(std::vector<ThrottleRule> rules) {
    setThrottleRules(std::move(rules), EditedField{});
}

void ProxyViewModel::setHeaderRules(std::vector<HTTPHeader> rules, const EditedField& edited) {
    auto change = keyedChange(headerRules_, rules);
    auto touched = touchedIds(headerRules_, rules);
    headerRules_ = std::move(rules);
    publishHeaderRules();
    saveConfiguration([change](ProxyConfiguration& stored) { change(stored.additionalHeaders); },
                      RuleList::headers, touched, edited);
}

void ProxyViewModel::setForwardRuleGroups(std::vector<ForwardRuleGroup> groups, const EditedField& edited) {
    auto change = keyedChange(forwardRuleGroups_, groups);
    auto touched = touchedIds(forwardRuleGroups_, groups);
    forwardRuleGroups_ = std::move(groups);
    publishForwardRuleGroups();
    saveConfiguration([change](ProxyConfiguration& stored) { change(stored.forwardRuleGroups); },
                      RuleList::forwardGroups, touched, edited);
}

void ProxyViewModel::setCORSRules(std::vector<CORSRule> rules, const EditedField& edited) {
    auto change = keyedChange(corsRules_, rules);
    auto touched = touchedIds(corsRules_, rules);
    corsRules_ = std::move(rules);
    publishCORSRules();
    saveConfiguration([change](ProxyConfiguration& stored) { change(stored.cors.rules); }, RuleList::cors,
                      touched, edited);
}

void ProxyViewModel::setMockRules(std::vector<MockRule> rules, const EditedField& edited) {
    auto change = keyedChange(mockRules_, rules);
    auto touched = touchedIds(mockRules_, rules);
    mockRules_ = std::move(rules);
    publishMockRules();
    saveConfiguration([change](ProxyConfiguration& stored) { change(stored.mockRules); }, RuleList::mocks,
                      touched, edited);
}

void ProxyViewModel::setMapLocalRules(std::vector<MapLocalRule> rules, const EditedField& edited) {
    auto change = keyedChange(mapLocalRules_, rules);
    auto touched = touchedIds(mapLocalRules_, rules);
    mapLocalRules_ = std::move(rules);
    publishMapLocalRules();
    saveConfiguration([change](ProxyConfiguration& stored) { change(stored.mapLocalRules); },
                      RuleList::mapLocal, touched, edited);
}

void ProxyViewModel::setThrottleRules(std::vector<ThrottleRule> rules, const EditedField& edited) {
    auto change = keyedChange(throttleRules_, rules);
    auto touched = touchedIds(throttleRules_, rules);
    throttleRules_ = std::move(rules);
    publishThrottleRules();
    saveConfiguration([change](ProxyConfiguration& stored) { change(stored.throttleRules); },
                      RuleList::throttle, touched, edited);
}

void ProxyViewModel::setSourceApps(const QString& sourceApps) {
    auto text = s(sourceApps);
    bool changed = text != sourceApps_;
    sourceApps_ = text;
    if (changed) Q_EMIT sourceAppsChanged();
    saveConfiguration([text](ProxyConfiguration& stored) { stored.sourceApps = text; }, RuleList::sourceApps,
                      {QStringLiteral("sourceApps")}, EditedField{QStringLiteral("sourceApps"), {}});
}

void ProxyViewModel::saveConfiguration(const Change& change, RuleList list,
                                       const std::vector<QString>& touched, const EditedField& edited) {
    auto outcome = updateStoredConfiguration(*repository_, change);
    auto isTouched = [&](const UnsavedEdit& edit) {
        return edit.list == list && std::find(touched.begin(), touched.end(), edit.id) != touched.end();
    };
    if (!outcome) {
        // Nothing was stored: the edited rules keep the panel's text and
        // this error; the store and the running server keep what they had.
        auto text = q(outcome.error().description());
        auto shown = [&](const QString& id) {
            auto parsed = uuid(id);
            auto in = [&](auto& rules) { return parsed && findById(rules, *parsed) != rules.end(); };
            switch (list) {
                case RuleList::headers:
                    return in(headerRules_);
                case RuleList::forwardGroups:
                    return in(forwardRuleGroups_);
                case RuleList::cors:
                    return in(corsRules_);
                case RuleList::mocks:
                    return in(mockRules_);
                case RuleList::mapLocal:
                    return in(mapLocalRules_);
                case RuleList::throttle:
                    return in(throttleRules_);
                case RuleList::sourceApps:
                    return true;
            }
            return false;
        };
        std::erase_if(unsavedEdits_, isTouched);
        // A rule the edit removed has nothing left to show unsaved.
        for (const auto& id : touched)
            if (shown(id)) unsavedEdits_.push_back(UnsavedEdit{list, id, edited, text});
        if (!touched.empty()) Q_EMIT unsavedEditsChanged();
        setErrorText(text);
        return;
    }
    if (std::erase_if(unsavedEdits_, isTouched) > 0) Q_EMIT unsavedEditsChanged();
    // Only its own change when the store was as this object last knew it;
    // otherwise another process's change was merged in, and this save takes
    // it in (the lists, the server, the status line) as a reload would. So
    // the notification that follows, which finds what this save stored, has
    // nothing left to do.
    auto before = OrlinthConfigurationValidator::normalizedConfiguration(outcome.value().before);
    const bool merged = !before || !lastSaved_ || !(before.value() == *lastSaved_);
    const auto known = std::exchange(lastSaved_, outcome.value().saved);
    setErrorText(std::nullopt);
    // The panel shows, and the server runs, what is stored now (the edited
    // rules as typed, the panel's drafts kept).
    loadLists(outcome.value().saved, known, list, touched);
    applyToRunningServer(outcome.value().saved);
    if (merged) setLastEventText(QStringLiteral("配置已从 CLI 更新"));
}

void ProxyViewModel::applyToRunningServer(const ProxyConfiguration& stored) {
    if (!isRunning_ || !proxyServer_) return;
    auto configuration = stored;
    configuration.listenPort = proxyServer_->configurationStore().snapshot()->listenPort;
    proxyServer_->configurationStore().update(std::move(configuration));
}

QVariantMap ProxyViewModel::unsavedEdits() const {
    QVariantMap edits;
    for (const auto& edit : unsavedEdits_) {
        QVariantMap entry{{"field", edit.edited.field}, {"errorText", edit.errorText}};
        if (!edit.edited.entryId.isEmpty()) entry.insert("entryId", edit.edited.entryId);
        edits.insert(edit.id, entry);
    }
    return edits;
}

QString ProxyViewModel::unsavedErrorText(const QString& id) const {
    for (const auto& edit : unsavedEdits_)
        if (edit.id == id) return edit.errorText;
    return {};
}

QString ProxyViewModel::fixedPortText() const {
    auto port = ProxyRuntimeState::load().fixedPort;
    return port ? QString::number(*port) : QString();
}

bool ProxyViewModel::setFixedPort(const QString& text) {
    const auto trimmed = text.trimmed();
    auto state = ProxyRuntimeState::load();
    std::optional<std::uint16_t> port;
    if (!trimmed.isEmpty()) {
        bool number = false;
        const int value = trimmed.toInt(&number);
        if (!number || value < 1 || value > 65535) {
            setErrorText(QStringLiteral("端口必须是 1-65535 之间的整数：") + trimmed);
            return false;
        }
        port = static_cast<std::uint16_t>(value);
        // This proxy's own port is not taken by another program.
        if (port != activeListenPort_ && !isLoopbackPortFree(*port)) {
            setErrorText(QStringLiteral("端口 ") + trimmed +
                         QStringLiteral(" 已被其他程序占用，固定端口未更改"));
            return false;
        }
    }
    state.fixedPort = port;
    if (std::string error; !state.save(error)) {
        setErrorText(QStringLiteral("无法保存固定端口：") + q(error));
        return false;
    }
    setErrorText(std::nullopt);
    Q_EMIT fixedPortChanged();
    if (!port)
        setLastEventText(QStringLiteral("已取消固定端口"));
    else if (isRunning_ && port != activeListenPort_)
        setLastEventText(QStringLiteral("固定端口 ") + trimmed + QStringLiteral("，重新开启代理后生效"));
    else
        setLastEventText(QStringLiteral("固定端口 ") + trimmed);
    return true;
}

QString ProxyViewModel::addHeaderRule() {
    auto rules = headerRules_;
    auto id = Uuid::random();
    rules.push_back(HTTPHeader::make(id, "", "", std::nullopt, HeaderInjectionStage::request, true, {}));
    setHeaderRules(std::move(rules));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已添加请求/响应头规则 #") + QString::number(headerRules_.size()));
    return q(id.string());
}

void ProxyViewModel::deleteHeaderRule(const QString& id) {
    setHeaderRules(withoutId(headerRules_, id));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已删除请求/响应头规则"));
}

QString ProxyViewModel::addForwardRuleGroup() {
    auto groups = forwardRuleGroups_;
    auto id = Uuid::random();
    ForwardRuleEntry entry;
    entry.id = Uuid::random();
    groups.push_back(ForwardRuleGroup::make(id, "转发规则 " + std::to_string(groups.size() + 1), "",
                                            std::vector<ForwardRuleEntry>{entry}, true));
    setForwardRuleGroups(std::move(groups));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已添加请求转发规则组 #") + QString::number(forwardRuleGroups_.size()));
    return q(id.string());
}

void ProxyViewModel::deleteForwardRuleGroup(const QString& id) {
    setForwardRuleGroups(withoutId(forwardRuleGroups_, id));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已删除请求转发规则组"));
}

QString ProxyViewModel::addCORSRule() {
    auto rules = corsRules_;
    auto id = Uuid::random();
    rules.push_back(CORSRule{id, "", true});
    setCORSRules(std::move(rules));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已添加 CORS 规则 #") + QString::number(corsRules_.size()));
    return q(id.string());
}

void ProxyViewModel::deleteCORSRule(const QString& id) {
    setCORSRules(withoutId(corsRules_, id));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已删除 CORS 规则"));
}

QString ProxyViewModel::addMockRule() {
    auto rules = mockRules_;
    auto id = Uuid::random();
    rules.push_back(MockRule{id, "", "", "200", "{\n  \"ok\": true\n}", true});
    setMockRules(std::move(rules));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已添加 MOCK 规则 #") + QString::number(mockRules_.size()));
    return q(id.string());
}

void ProxyViewModel::deleteMockRule(const QString& id) {
    setMockRules(withoutId(mockRules_, id));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已删除 MOCK 规则"));
}

QString ProxyViewModel::addMapLocalRule() {
    auto rules = mapLocalRules_;
    auto id = Uuid::random();
    rules.push_back(MapLocalRule{id, "", "", "", true});
    setMapLocalRules(std::move(rules));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已添加本地映射规则 #") + QString::number(mapLocalRules_.size()));
    return q(id.string());
}

void ProxyViewModel::deleteMapLocalRule(const QString& id) {
    setMapLocalRules(withoutId(mapLocalRules_, id));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已删除本地映射规则"));
}

QString ProxyViewModel::addThrottleRule() {
    auto rules = throttleRules_;
    auto id = Uuid::random();
    // A new rule starts as the first preset, for every request.
    const auto& preset = throttlePresetTable[0];
    rules.push_back(ThrottleRule{id, "", preset.latencyMs, preset.downloadKiBps, preset.uploadKiBps, true});
    setThrottleRules(std::move(rules));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已添加限速规则 #") + QString::number(throttleRules_.size()));
    return q(id.string());
}

void ProxyViewModel::deleteThrottleRule(const QString& id) {
    setThrottleRules(withoutId(throttleRules_, id));
    setErrorText(std::nullopt);
    setLastEventText(QStringLiteral("已删除限速规则"));
}

QVariantList ProxyViewModel::throttlePresets() {
    QVariantList presets;
    for (const auto& preset : throttlePresetTable)
        presets.push_back(QVariantMap{{"name", QString::fromUtf8(preset.name)},
                                      {"latencyMs", static_cast<qlonglong>(preset.latencyMs)},
                                      {"downloadKiBps", static_cast<qlonglong>(preset.downloadKiBps)},
                                      {"uploadKiBps", static_cast<qlonglong>(preset.uploadKiBps)}});
    return presets;
}

void ProxyViewModel::applyThrottlePreset(const QString& id, const QString& presetName) {
    auto parsed = uuid(id);
    if (!parsed) return;
    auto rules = throttleRules_;
    auto rule = findById(rules, *parsed);
    if (rule == rules.end()) return;
    for (const auto& preset : throttlePresetTable) {
        if (presetName != QString::fromUtf8(preset.name)) continue;
        rule->latencyMs = preset.latencyMs;
        rule->downloadKiBps = preset.downloadKiBps;
        rule->uploadKiBps = preset.uploadKiBps;
        setThrottleRules(std::move(rules), EditedField{QStringLiteral("latencyMs"), {}});
        return;
    }
}

void ProxyViewModel::setHeaderRuleField(const QString& id, const QString& field, const QVariant& value) {
    auto parsed = uuid(id);
    if (!parsed) return;
    auto rules = headerRules_;
    auto rule = findById(rules, *parsed);
    if (rule == rules.end()) return;
    auto text = s(value.toString());
    if (field == "name")
        rule->name = text;
    else if (field == "value")
        rule->value = text;
    else if (field == "headersText")
        rule->headersText = text;
    else if (field == "stage")
        rule->stage = headerInjectionStageFromRawValue(text).value_or(rule->stage);
    else if (field == "isEnabled")
        rule->isEnabled = value.toBool();
    else if (field == "urlContains")
        rule->rules.urlContains = text;
    else if (field == "methods")
        rule->rules.methods = text;
    else if (field == "sourceApps")
        rule->rules.sourceApps = text;
    else
        return;
    setHeaderRules(std::move(rules), EditedField{field, {}});
}

void ProxyViewModel::clearHeaderRuleConditions(const QString& id) {
    auto parsed = uuid(id);
    if (!parsed) return;
    auto rules = headerRules_;
    auto rule = findById(rules, *parsed);
    if (rule == rules.end()) return;
    rule->rules = HeaderMatchRules{};
    setHeaderRules(std::move(rules));
}

void ProxyViewModel::setForwardRuleGroupField(const QString& id, const QString& field,
                                              const QVariant& value) {
    auto parsed = uuid(id);
    if (!parsed) return;
    auto groups = forwardRuleGroups_;
    auto group = findById(groups, *parsed);
    if (group == groups.end()) return;
    if (field == "name")
        group->name = s(value.toString());
    else if (field == "isEnabled")
        group->isEnabled = value.toBool();
    else
        return;
    setForwardRuleGroups(std::move(groups), EditedField{field, {}});
}

void ProxyViewModel::addForwardRuleEntry(const QString& groupId) {
    auto parsed = uuid(groupId);
    if (!parsed) return;
    auto groups = forwardRuleGroups_;
    auto group = findById(groups, *parsed);
    if (group == groups.end()) return;
    ForwardRuleEntry entry;
    entry.id = Uuid::random();
    group->rules.push_back(entry);
    group->rulesText = group->normalizedRulesText();
    setForwardRuleGroups(std::move(groups));
}

void ProxyViewModel::deleteForwardRuleEntry(const QString& groupId, const QString& entryId) {
    auto parsedGroup = uuid(groupId);
    auto parsedEntry = uuid(entryId);
    if (!parsedGroup || !parsedEntry) return;
    auto groups = forwardRuleGroups_;
    auto group = findById(groups, *parsedGroup);
    if (group == groups.end()) return;
    std::erase_if(group->rules, [&](const ForwardRuleEntry& entry) { return entry.id == *parsedEntry; });
    group->rulesText = group->normalizedRulesText();
    setForwardRuleGroups(std::move(groups));
}

void ProxyViewModel::setForwardRuleEntryField(const QString& groupId, const QString& entryId,
                                              const QString& field, const QString& value) {
    auto parsedGroup = uuid(groupId);
    auto parsedEntry = uuid(entryId);
    if (!parsedGroup || !parsedEntry) return;
    auto groups = forwardRuleGroups_;
    auto group = findById(groups, *parsedGroup);
    if (group == groups.end()) return;
    auto entry = findById(group->rules, *parsedEntry);
    if (entry == group->rules.end()) return;
    auto text = s(value);
    if (field == "matchText")
        entry->matchText = text;
    else if (field == "targetURL")
        entry->targetURL = text;
    else if (field == "methods")
        entry->methods = text;
    else if (field == "excludeFilter")
        entry->excludeFilter = text;
    else
        return;
    group->rulesText = group->normalizedRulesText();
    setForwardRuleGroups(std::move(groups), EditedField{field, entryId});
}

QVariantMap ProxyViewModel::importForwardRules(const QString& groupId, const QString& pastedText) {
    auto parsed = uuid(groupId);
    auto groups = forwardRuleGroups_;
    auto group = parsed ? findById(groups, *parsed) : groups.end();
    if (group == groups.end())
        return {{"errorText", QString()}, {"closesWindow", true}, {"clearsPastedText", false}};
    auto outcome = importIntoGroup(*group, s(pastedText));
    if (const auto& throttles = outcome.result.throttleRules; !throttles.empty()) {
        auto rules = throttleRules_;
        rules.insert(rules.end(), throttles.begin(), throttles.end());
        setThrottleRules(std::move(rules));
    }
    if (outcome.changed && !outcome.result.entries.empty())
        setForwardRuleGroups(std::move(groups), EditedField{QStringLiteral("rulesText"), {}});
    if (const auto& local = outcome.result.mapLocalRules; !local.empty()) {
        auto rules = mapLocalRules_;
        rules.insert(rules.end(), local.begin(), local.end());
        setMapLocalRules(std::move(rules));
    }
    // What stays in the window's text box: the lines that were skipped, so
    // that they can be mended and imported again.
    QString remaining;
    for (const auto& skipped : outcome.result.skippedLines) {
        if (!remaining.isEmpty()) remaining += '\n';
        remaining += q(skipped.line);
    }
    return {{"errorText", q(outcome.errorText)},
            {"closesWindow", outcome.closesWindow},
            {"clearsPastedText", outcome.clearsPastedText},
            {"remainingText", remaining}};
}

void ProxyViewModel::setCORSRuleField(const QString& id, const QString& field, const QVariant& value) {
    auto parsed = uuid(id);
    if (!parsed) return;
    auto rules = corsRules_;
    auto rule = findById(rules, *parsed);
    if (rule == rules.end()) return;
    if (field == "urlContains")
        rule->urlContains = s(value.toString());
    else if (field == "isEnabled")
        rule->isEnabled = value.toBool();
    else
        return;
    setCORSRules(std::move(rules), EditedField{field, {}});
}

void ProxyViewModel::setMockRuleField(const QString& id, const QString& field, const QVariant& value) {
    auto parsed = uuid(id);
    if (!parsed) return;
    auto rules = mockRules_;
    auto rule = findById(rules, *parsed);
    if (rule == rules.end()) return;
    auto text = s(value.toString());
    if (field == "urlContains")
        rule->urlContains = text;
    else if (field == "methods")
        rule->methods = text;
    else if (field == "statusCodeText")
        rule->statusCodeText = text;
    else if (field == "responseBody")
        rule->responseBody = text;
    else if (field == "isEnabled")
        rule->isEnabled = value.toBool();
    else
        return;
    setMockRules(std::move(rules), EditedField{field, {}});
}

void ProxyViewModel::setMapLocalRuleField(const QString& id, const QString& field, const QVariant& value) {
    auto parsed = uuid(id);
    if (!parsed) return;
    auto rules = mapLocalRules_;
    auto rule = findById(rules, *parsed);
    if (rule == rules.end()) return;
    auto text = s(value.toString());
    if (field == "urlContains")
        rule->urlContains = text;
    else if (field == "methods")
        rule->methods = text;
    else if (field == "localPath")
        rule->localPath = text;
    else if (field == "isEnabled")
        rule->isEnabled = value.toBool();
    else
        return;
    setMapLocalRules(std::move(rules), EditedField{field, {}});
}

void ProxyViewModel::setThrottleRuleField(const QString& id, const QString& field, const QVariant& value) {
    auto parsed = uuid(id);
    if (!parsed) return;
    auto rules = throttleRules_;
    auto rule = findById(rules, *parsed);
    if (rule == rules.end()) return;
    // A figure: empty is 0; what is no whole number is out of bounds (-1),
    // which the validator refuses with the figure's own text.
    auto figure = [&] {
        const QString text = value.toString().trimmed();
        if (text.isEmpty()) return std::int64_t{0};
        bool ok = false;
        const qlonglong number = text.toLongLong(&ok);
        return ok ? static_cast<std::int64_t>(number) : std::int64_t{-1};
    };
    if (field == "urlContains")
        rule->urlContains = s(value.toString());
    else if (field == "latencyMs")
        rule->latencyMs = figure();
    else if (field == "downloadKiBps")
        rule->downloadKiBps = figure();
    else if (field == "uploadKiBps")
        rule->uploadKiBps = figure();
    else if (field == "isEnabled")
        rule->isEnabled = value.toBool();
    else
        return;
    setThrottleRules(std::move(rules), EditedField{field, {}});
}

// ---------------------------------------------------------------------------
// Configuration sync

void ProxyViewModel::observeExternalConfigurationChanges() {
    std::weak_ptr<int> alive = alive_;
    ProxyViewModel* self = this;
    // From the watcher threads to the main thread. One save of orlinthctl is
    // seen twice (the file changes, then the signal comes), and the file also
    // changes with this object's own saves.
    auto onChange = [alive, self](bool fromFile) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, self, fromFile] {
                if (alive.lock()) self->reloadExternalConfiguration(!fromFile);
            },
            Qt::QueuedConnection);
    };
    auto observed =
        DBusNotificationObserver::start(OrlinthNotificationNames::configurationChanged,
                                        OrlinthDefaults::appIdentifier, [onChange] { onChange(false); });
    if (observed) busObserver_ = std::move(observed).value();
    auto documentPath =
        FilePreferenceStore(FilePreferenceStore::domainDirectory(OrlinthDefaults::appIdentifier))
            .documentPath();
    auto watching = PreferenceFileWatcher::start(documentPath, [onChange] { onChange(true); });
    if (watching) fileWatcher_ = std::move(watching).value();
}

void ProxyViewModel::applyTrafficLogSettings() {
    services_.trafficLog->setSettings(TrafficLogSettings::load(services_.defaults->read()));
    Q_EMIT trafficSettingsChanged();
}

void ProxyViewModel::reloadExternalConfiguration(bool announced) {
    // The traffic log's settings (orlinthctl traffic settings) are stored
    // beside the rules and may be all that changed.
    applyTrafficLogSettings();
    auto configuration = repository_->loadConfiguration();
    auto normalized = OrlinthConfigurationValidator::normalizedConfiguration(configuration);
    const bool known = normalized && lastSaved_ && normalized.value() == *lastSaved_;
    // What is shown and running already: an announced change only says so.
    if (known) {
        if (announced) setLastEventText(QStringLiteral("配置已从 CLI 更新"));
        return;
    }
    if (normalized) lastSaved_ = normalized.value();
    loadLists(configuration, std::nullopt);
    setLastEventText(QStringLiteral("配置已从 CLI 更新"));
    // A stored configuration that does not validate is shown, not run.
    if (normalized) applyToRunningServer(normalized.value());
}

// ---------------------------------------------------------------------------
// Certificates and the command-line tool

void ProxyViewModel::runCertificateSteps(
    const std::vector<std::function<Result<std::monostate, std::string>()>>& steps,
    const QString& successMessage, const QString& failureText) {
    setErrorText(std::nullopt);
    std::optional<std::string> error;
    for (const auto& step : steps) {
        if (auto result = step(); !result) {
            error = result.error();
            break;
        }
    }
    setRootCertificateTrusted(services_.certificateAuthority->isRootCATrustedForSSL());
    if (error) {
        setErrorText(q(*error));
        setLastEventText(failureText);
        return;
    }
    handleCertificateChangeSuccess(successMessage);
}

namespace {
template <class F>
std::function<Result<std::monostate, std::string>()> step(F operation) {
    return [operation]() -> Result<std::monostate, std::string> {
        auto result = operation();
        if (!result) return result.error().description();
        return std::monostate{};
    };
}
}  // namespace

void ProxyViewModel::installRootCertificate() {
    auto* authority = services_.certificateAuthority;
    runCertificateSteps({step([authority] { return authority->ensureRootCA(); }),
                         step([authority] { return authority->installLoginKeychainTrust(); }),
                         step([authority] { return authority->installSystemKeychainTrust(); }),
                         step([authority] { return authority->clearGeneratedCertificates(); })},
                        QStringLiteral("根证书已安装并设为 HTTPS 信任"), QStringLiteral("根证书安装失败"));
}

void ProxyViewModel::reinstallRootCertificate() {
    auto* authority = services_.certificateAuthority;
    runCertificateSteps({step([authority] { return authority->deleteRootCA(); }),
                         step([authority] { return authority->ensureRootCA(); }),
                         step([authority] { return authority->installLoginKeychainTrust(); }),
                         step([authority] { return authority->installSystemKeychainTrust(); }),
                         step([authority] { return authority->clearGeneratedCertificates(); })},
                        QStringLiteral("根证书已重新安装并设为 HTTPS 信任"),
                        QStringLiteral("根证书重新安装失败"));
}

void ProxyViewModel::deleteRootCertificate() {
    setErrorText(std::nullopt);
    auto deleted = services_.certificateAuthority->deleteRootCA();
    setRootCertificateTrusted(services_.certificateAuthority->isRootCATrustedForSSL());
    if (!deleted) {
        setErrorText(q(deleted.error().description()));
        setLastEventText(QStringLiteral("根证书删除失败"));
        return;
    }
    setLastEventText(QStringLiteral("根证书已删除"));
}

void ProxyViewModel::handleCertificateChangeSuccess(const QString& message) {
    if (isRunning_ && proxyServer_) {
        restartProxyAfterCertificateChange(message);
        return;
    }
    setLastEventText(message + QStringLiteral("，已清理证书缓存"));
}

void ProxyViewModel::installCLI() {
    auto error = services_.cliInstaller->install();
    setCLIStatusText(q(services_.cliInstaller->statusText()));
    if (error) {
        setErrorText(q(error->description()));
        setLastEventText(QStringLiteral("CLI 安装失败"));
        return;
    }
    setLastEventText(QStringLiteral("CLI 已安装"));
    setErrorText(std::nullopt);
}

void ProxyViewModel::uninstallCLI() {
    auto error = services_.cliInstaller->uninstall();
    setCLIStatusText(q(services_.cliInstaller->statusText()));
    if (error) {
        setErrorText(q(error->description()));
        setLastEventText(QStringLiteral("CLI 卸载失败"));
        return;
    }
    setLastEventText(QStringLiteral("CLI 已卸载"));
    setErrorText(std::nullopt);
}

// ---------------------------------------------------------------------------
// Application chooser

QVariantList ProxyViewModel::installedApps(const QString& search, bool refresh) {
    if (refresh || !scannedApps_) {
        installedApps_ = SourceAppPolicy::installedApps(SourceAppPolicy::defaultApplicationDirectories());
        scannedApps_ = true;
        // The selection title now knows display names; told after this call,
        // since the call is often made from a binding.
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT sourceAppsChanged(); }, Qt::QueuedConnection);
    }
    auto tokens = SourceAppPolicy::tokens(sourceApps_);
    auto needle = search.trimmed();
    QVariantList result;
    for (const auto& app : installedApps_) {
        auto displayName = q(app.displayName);
        auto executable = q(app.executableName);
        auto identifier = q(app.desktopId);
        if (!needle.isEmpty() && !displayName.contains(needle, Qt::CaseInsensitive) &&
            !executable.contains(needle, Qt::CaseInsensitive) &&
            !identifier.contains(needle, Qt::CaseInsensitive))
            continue;
        bool selected = std::find(tokens.begin(), tokens.end(), app.executableName) != tokens.end();
        result.push_back(QVariantMap{{"displayName", displayName},
                                     {"executableName", executable},
                                     {"bundleIdentifier", identifier},
                                     {"icon", q(app.icon)},
                                     {"selected", selected}});
    }
    return result;
}

int ProxyViewModel::selectedInstalledAppCount() const {
    auto tokens = SourceAppPolicy::tokens(sourceApps_);
    return static_cast<int>(std::count_if(installedApps_.begin(), installedApps_.end(), [&](const auto& app) {
        return std::find(tokens.begin(), tokens.end(), app.executableName) != tokens.end();
    }));
}

void ProxyViewModel::toggleSourceApp(const QString& executableName) {
    auto tokens = SourceAppPolicy::tokens(sourceApps_);
    auto name = s(executableName);
    if (auto found = std::find(tokens.begin(), tokens.end(), name); found != tokens.end())
        tokens.erase(found);
    else
        tokens.push_back(name);
    std::string joined;
    for (const auto& token : tokens) {
        if (!joined.empty()) joined += '\n';
        joined += token;
    }
    setSourceApps(q(joined));
}

bool ProxyViewModel::addSourceApp(const QString& executableName) {
    const auto name = executableName.trimmed();
    static const QRegularExpression refused(QStringLiteral("[\\s,;/]"));
    if (name.isEmpty() || name.contains(refused)) {
        setErrorText(QStringLiteral("App 名称无效，请填写可执行文件名（如 curl、node、python3）：") + name);
        return false;
    }
    auto tokens = SourceAppPolicy::tokens(sourceApps_);
    if (std::find(tokens.begin(), tokens.end(), s(name)) != tokens.end()) {
        setErrorText(std::nullopt);
        return true;
    }
    toggleSourceApp(name);
    if (errorText_) return false;
    setLastEventText(QStringLiteral("已添加 App ") + name);
    return true;
}

void ProxyViewModel::resetSourceAppsToBrowsers() {
    setSourceApps(q(SourceAppPolicy::defaultBrowserExecutableNames()));
}

QString ProxyViewModel::sourceAppsTitle() const {
    auto tokens = SourceAppPolicy::tokens(sourceApps_);
    if (tokens.empty()) return QStringLiteral("所有 App");
    std::sort(tokens.begin(), tokens.end(), [](const std::string& a, const std::string& b) {
        return QString::localeAwareCompare(q(a), q(b)) < 0;
    });
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    QStringList names;
    for (const auto& token : tokens) {
        auto app = std::find_if(installedApps_.begin(), installedApps_.end(),
                                [&](const auto& candidate) { return candidate.executableName == token; });
        names.push_back(app != installedApps_.end() ? q(app->displayName) : q(token));
    }
    return names.join(QStringLiteral("、"));
}

QString ProxyViewModel::sourceAppsCaption() const {
    auto count = SourceAppPolicy::tokens(sourceApps_).size();
    if (count == 0) return QStringLiteral("所有 App");
    return QStringLiteral("已选 ") + QString::number(count) + QStringLiteral(" 个");
}

}  // namespace orlinth

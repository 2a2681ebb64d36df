#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/RuleListModel.hpp"
#include "core/configuration/OrlinthConfigurationError.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/model/ProxyConfiguration.hpp"
#include "core/model/Result.hpp"
#include "core/model/SourceAppPolicy.hpp"
#include "services/system/SystemProxyController.hpp"

namespace orlinth {

class CertificateAuthority;
class CLIInstaller;
class DBusNotificationObserver;
class PreferenceFileWatcher;
class ProxyServer;
class UpstreamSettingsFollower;
class TrafficLog;
struct ProxyEvent;

// What the view model works with; tests point each at temporary homes.
struct ProxyViewModelServices {
    std::shared_ptr<PreferenceStore> defaults;
    std::shared_ptr<DistributedNotificationCenter> notificationCenter;
    std::vector<std::shared_ptr<DesktopProxyService>> desktopProxyServices;
    // Null: the shared instances.
    CertificateAuthority* certificateAuthority = nullptr;
    CLIInstaller* cliInstaller = nullptr;
    // Whether to follow changes saved by orlinthctl (session-bus signal and
    // the preference file).
    bool observeExternalChanges = true;
    // Where the running proxy's finished exchanges go (the traffic log and
    // its observers, the traffic view). Null: a log of its own at the
    // default path, as headless mode writes it.
    std::shared_ptr<TrafficLog> trafficLog;

    // The application's preference store, the session bus, the desktop's
    // proxy settings, the shared certificate authority and installer.
    static ProxyViewModelServices standard();
};

// The one controller of the desktop app: starts and stops the proxy, points
// the desktop's proxy settings at it and back, keeps the rule lists in step
// with the preference store, and reports everything through three texts.
// Lives on the main thread; blocking work (starting and stopping servers,
// every settings tool) runs on the thread pool, one lifecycle operation at a
// time (`isToggling`), and its results come back in one main-thread block.
class ProxyViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool isToggling READ isToggling NOTIFY isTogglingChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString lastEventText READ lastEventText NOTIFY lastEventTextChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(
        bool isRootCertificateTrusted READ isRootCertificateTrusted NOTIFY isRootCertificateTrustedChanged)
    Q_PROPERTY(int activeListenPort READ activeListenPortValue NOTIFY activeListenPortChanged)
    Q_PROPERTY(QString proxyEndpointText READ proxyEndpointText NOTIFY activeListenPortChanged)
    Q_PROPERTY(QString cliStatusText READ cliStatusText NOTIFY cliStatusTextChanged)
    Q_PROPERTY(QString sourceApps READ sourceApps WRITE setSourceApps NOTIFY sourceAppsChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(QString sourceAppsTitle READ sourceAppsTitle NOTIFY sourceAppsChanged)
    Q_PROPERTY(QString sourceAppsCaption READ sourceAppsCaption NOTIFY sourceAppsChanged)
    Q_PROPERTY(orlinth::RuleListModel* headerRules READ headerRulesModel CONSTANT)
    Q_PROPERTY(orlinth::RuleListModel* forwardRuleGroups READ forwardRuleGroupsModel CONSTANT)
    Q_PROPERTY(orlinth::RuleListModel* corsRules READ corsRulesModel CONSTANT)
    Q_PROPERTY(orlinth::RuleListModel* mockRules READ mockRulesModel CONSTANT)
    Q_PROPERTY(orlinth::RuleListModel* mapLocalRules READ mapLocalRulesModel CONSTANT)
    Q_PROPERTY(orlinth::RuleListModel* throttleRules READ throttleRulesModel CONSTANT)
    Q_PROPERTY(QVariantList throttlePresets READ throttlePresets CONSTANT)
    Q_PROPERTY(QVariantMap unsavedEdits READ unsavedEdits NOTIFY unsavedEditsChanged)
    Q_PROPERTY(QString fixedPortText READ fixedPortText NOTIFY fixedPortChanged)

public:
    explicit ProxyViewModel(ProxyViewModelServices services, QObject* parent = nullptr);
    ~ProxyViewModel() override;

    bool isRunning() const { return isRunning_; }
    bool isToggling() const { return isToggling_; }
    QString statusText() const { return statusText_; }
    QString lastEventText() const { return lastEventText_; }
    // Empty when there is no error.
    QString errorText() const { return errorText_.value_or(QString()); }
    bool isRootCertificateTrusted() const { return isRootCertificateTrusted_; }
    std::optional<std::uint16_t> activeListenPort() const { return activeListenPort_; }
    int activeListenPortValue() const { return activeListenPort_.value_or(0); }
    QString cliStatusText() const { return cliStatusText_; }
    QString sourceApps() const { return QString::fromStdString(sourceApps_); }
    static QString versionText();
    QString proxyEndpointText() const;

    // The edits that could not be saved (the validator refused them): by the
    // id of the edited rule (a forward rule group for its entries; "sourceApps"
    // for the application selection), {"field", "entryId" (entry edits),
    // "errorText"}. Such a rule keeps the panel's text, and the store and the
    // running server keep what was stored, until an edit of it is saved or the
    // rule is deleted; other rules' edits are saved and run meanwhile.
    QVariantMap unsavedEdits() const;
    // The error of the rule's unsaved edit; empty when there is none.
    Q_INVOKABLE QString unsavedErrorText(const QString& id) const;

    // The port every start asks for, kept in the application's own state
    // (not the rule configuration): empty when none is fixed (a start then
    // asks for the last port, or any port when that one is taken).
    QString fixedPortText() const;
    // Fixes the port ("" lets it go). A text that is not 1-65535, or a port
    // another program listens on, is refused with the error text and changes
    // nothing. It is used from the next start on. True when stored.
    Q_INVOKABLE bool setFixedPort(const QString& text);

    RuleListModel* headerRulesModel() { return &headerRulesModel_; }
    RuleListModel* forwardRuleGroupsModel() { return &forwardRuleGroupsModel_; }
    RuleListModel* corsRulesModel() { return &corsRulesModel_; }
    RuleListModel* mockRulesModel() { return &mockRulesModel_; }
    RuleListModel* mapLocalRulesModel() { return &mapLocalRulesModel_; }
    RuleListModel* throttleRulesModel() { return &throttleRulesModel_; }
    // The named slow networks the panel offers: {name, latencyMs,
    // downloadKiBps, uploadKiBps}.
    static QVariantList throttlePresets();
    // The traffic log every server of this object records into, with the
    // stored settings (applied again on every configuration reload).
    const std::shared_ptr<TrafficLog>& trafficLog() const { return services_.trafficLog; }
    const std::shared_ptr<PreferenceStore>& preferences() const { return services_.defaults; }

    // The rule lists; each setter saves (one edit, one save) by rule
    // identifier into the stored configuration as it is at that moment.
    const std::vector<HTTPHeader>& headerRules() const { return headerRules_; }
    const std::vector<ForwardRuleGroup>& forwardRuleGroups() const { return forwardRuleGroups_; }
    const std::vector<CORSRule>& corsRules() const { return corsRules_; }
    const std::vector<MockRule>& mockRules() const { return mockRules_; }
    const std::vector<MapLocalRule>& mapLocalRules() const { return mapLocalRules_; }
    const std::vector<ThrottleRule>& throttleRules() const { return throttleRules_; }
    void setHeaderRules(std::vector<HTTPHeader> rules);
    void setForwardRuleGroups(std::vector<ForwardRuleGroup> groups);
    void setCORSRules(std::vector<CORSRule> rules);
    void setMockRules(std::vector<MockRule> rules);
    void setMapLocalRules(std::vector<MapLocalRule> rules);
    void setThrottleRules(std::vector<ThrottleRule> rules);
    void setSourceApps(const QString& sourceApps);

    Result<ProxyConfiguration, OrlinthConfigurationError> currentConfiguration() const;
    // The running server's replay token (empty while none runs): a resend
    // from the panel counts as the recorded exchange's application.
    std::string replayToken() const;
    // The running server's live configuration (tests, diagnostics).
    std::shared_ptr<const ProxyConfiguration> runningConfiguration() const;

    // Lifecycle.
    Q_INVOKABLE void startProxy();
    Q_INVOKABLE void stopProxy();
    // `completion` is called exactly once on the main thread: true when
    // quitting may proceed. A request while the proxy starts or stops waits
    // for that to finish.
    void stopProxyForTermination(std::function<void(bool)> completion);
    void restartProxyAfterCertificateChange(const QString& message);
    void handle(const ProxyEvent& event);

    // Rules.
    Q_INVOKABLE QString addHeaderRule();
    Q_INVOKABLE void deleteHeaderRule(const QString& id);
    Q_INVOKABLE QString addForwardRuleGroup();
    Q_INVOKABLE void deleteForwardRuleGroup(const QString& id);
    Q_INVOKABLE QString addCORSRule();
    Q_INVOKABLE void deleteCORSRule(const QString& id);
    Q_INVOKABLE QString addMockRule();
    Q_INVOKABLE void deleteMockRule(const QString& id);
    Q_INVOKABLE QString addMapLocalRule();
    Q_INVOKABLE void deleteMapLocalRule(const QString& id);
    Q_INVOKABLE QString addThrottleRule();
    Q_INVOKABLE void deleteThrottleRule(const QString& id);
    // Sets the rule's three figures to the preset's (one save).
    Q_INVOKABLE void applyThrottlePreset(const QString& id, const QString& presetName);
    // One field of one row, as the panel edits it.
    Q_INVOKABLE void setHeaderRuleField(const QString& id, const QString& field, const QVariant& value);
    Q_INVOKABLE void clearHeaderRuleConditions(const QString& id);
    Q_INVOKABLE void setForwardRuleGroupField(const QString& id, const QString& field, const QVariant& value);
    Q_INVOKABLE void addForwardRuleEntry(const QString& groupId);
    Q_INVOKABLE void deleteForwardRuleEntry(const QString& groupId, const QString& entryId);
    Q_INVOKABLE void setForwardRuleEntryField(const QString& groupId, const QString& entryId,
                                              const QString& field, const QString& value);
    // The import window's action: {"errorText", "closesWindow", "clearsPastedText",
    // "remainingText" (the skipped lines, which replace the pasted text)}.
    Q_INVOKABLE QVariantMap importForwardRules(const QString& groupId, const QString& pastedText);
    Q_INVOKABLE void setCORSRuleField(const QString& id, const QString& field, const QVariant& value);
    Q_INVOKABLE void setMockRuleField(const QString& id, const QString& field, const QVariant& value);
    Q_INVOKABLE void setMapLocalRuleField(const QString& id, const QString& field, const QVariant& value);
    // "urlContains", "isEnabled", or a figure ("latencyMs", "downloadKiBps",
    // "uploadKiBps") as text: empty is 0; a text that is no whole number is
    // refused like a figure out of bounds.
    Q_INVOKABLE void setThrottleRuleField(const QString& id, const QString& field, const QVariant& value);

    // Shows and runs the stored configuration when another process changed
    // it; `announced`: that process said so (the change notification), which
    // the status line then reports even when the file change came first.
    void reloadExternalConfiguration(bool announced = true);

    // The application chooser. The list is scanned when first needed and on
    // `refresh`; each row: displayName, executableName, bundleIdentifier (the
    // desktop entry's ID), icon, selected.
    Q_INVOKABLE QVariantList installedApps(const QString& search = QString(), bool refresh = false);
    Q_INVOKABLE int installedAppCount() const { return static_cast<int>(installedApps_.size()); }
    Q_INVOKABLE int selectedInstalledAppCount() const;
    Q_INVOKABLE void toggleSourceApp(const QString& executableName);
    // Adds an executable by its name (one that no desktop entry lists: curl,
    // node, python3) to the selection. A name with a blank, a comma or a
    // slash is refused with the error text. True when it is selected.
    Q_INVOKABLE bool addSourceApp(const QString& executableName);
    Q_INVOKABLE void selectAllSourceApps() { setSourceApps(QString()); }
    Q_INVOKABLE void resetSourceAppsToBrowsers();
    QString sourceAppsTitle() const;
    QString sourceAppsCaption() const;

    // Certificates and the command-line tool.
    // The lines that tell how tools without an NSS database trust the root
    // and, with a running port (not 0), where the proxy serves it.
    Q_INVOKABLE QString rootCertificateGuidance(int runningPort) const;
    Q_INVOKABLE void installRootCertificate();
    Q_INVOKABLE void reinstallRootCertificate();
    Q_INVOKABLE void deleteRootCertificate();
    Q_INVOKABLE void installCLI();
    Q_INVOKABLE void uninstallCLI();

Q_SIGNALS:
    void isRunningChanged();
    void isTogglingChanged();
    void statusTextChanged();
    void lastEventTextChanged();
    void errorTextChanged();
    void isRootCertificateTrustedChanged();
    void activeListenPortChanged();
    void cliStatusTextChanged();
    void sourceAppsChanged();
    // The stored traffic log settings were applied again.
    void trafficSettingsChanged();
    void unsavedEditsChanged();
    void fixedPortChanged();

private:
    using Change = std::function<void(ProxyConfiguration&)>;
    using Task = std::function<void()>;

    void setRunning(bool value);
    void setToggling(bool value);
    void setStatusText(const QString& text);
    void setLastEventText(const QString& text);
    void setErrorText(std::optional<QString> text);
    void setRootCertificateTrusted(bool value);
    void setActiveListenPort(std::optional<std::uint16_t> port);
    void setCLIStatusText(const QString& text);

    // Which list an edit is of, and what the panel edited.
    enum class RuleList { headers, forwardGroups, cors, mocks, mapLocal, throttle, sourceApps };
    struct EditedField {
        QString field;
        QString entryId;
    };
    struct UnsavedEdit {
        RuleList list;
        QString id;
        EditedField edited;
        QString errorText;
    };

    void setHeaderRules(std::vector<HTTPHeader> rules, const EditedField& edited);
    void setForwardRuleGroups(std::vector<ForwardRuleGroup> groups, const EditedField& edited);
    void setCORSRules(std::vector<CORSRule> rules, const EditedField& edited);
    void setMockRules(std::vector<MockRule> rules, const EditedField& edited);
    void setMapLocalRules(std::vector<MapLocalRule> rules, const EditedField& edited);
    void setThrottleRules(std::vector<ThrottleRule> rules, const EditedField& edited);

    // Saves one edit: `change` is applied to the stored configuration as it
    // is now, then validated and stored. On success the lists show what is
    // now stored (keeping the rules with unsaved edits as the panel has them)
    // and the running server runs it; on failure the rules `touched` of
    // `list` are marked unsaved with the validator's text.
    void saveConfiguration(const Change& change, RuleList list = RuleList::sourceApps,
                           const std::vector<QString>& touched = {}, const EditedField& edited = {});
    // The running server runs `stored` (on its bound port).
    void applyToRunningServer(const ProxyConfiguration& stored);
    // Shows `configuration`. With `drafts` (after a save: the stored
    // configuration as known before it, or none), the panel's rules that
    // neither holds are drafts the store does not keep, and stay.
    void loadLists(const ProxyConfiguration& configuration,
                   const std::optional<std::optional<ProxyConfiguration>>& drafts,
                   std::optional<RuleList> keptList = std::nullopt, const std::vector<QString>& kept = {});
    void publishHeaderRules();
    void publishForwardRuleGroups();
    void publishCORSRules();
    void publishMockRules();
    void publishMapLocalRules();
    void publishThrottleRules();
    void observeExternalConfigurationChanges();
    void applyTrafficLogSettings();
    void handleCertificateChangeSuccess(const QString& message);
    void runCertificateSteps(const std::vector<std::function<Result<std::monostate, std::string>()>>& steps,
                             const QString& successMessage, const QString& failureText);

    // Runs `work` on the thread pool; `then` on the main thread afterwards
    // while this object exists (`always` runs either way).
    void inBackground(Task work, Task then, Task always = {});
    std::function<void(const ProxyEvent&)> eventHandler();

    ProxyViewModelServices services_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    bool isRunning_ = false;
    bool isToggling_ = false;
    // A termination asked for while the proxy was starting or stopping.
    std::function<void(bool)> pendingTermination_;
    QString statusText_ = QStringLiteral("代理未启动");
    QString lastEventText_ = QStringLiteral("等待请求");
    std::optional<QString> errorText_;
    bool isRootCertificateTrusted_ = false;
    std::optional<std::uint16_t> activeListenPort_;
    QString cliStatusText_;
    std::vector<HTTPHeader> headerRules_;
    std::vector<ForwardRuleGroup> forwardRuleGroups_;
    std::vector<CORSRule> corsRules_;
    std::vector<MockRule> mockRules_;
    std::vector<MapLocalRule> mapLocalRules_;
    std::vector<ThrottleRule> throttleRules_;
    std::string sourceApps_;
    // Settings without a panel field yet, carried from the store to the
    // running server.
    std::string interceptPorts_ = std::string(InterceptPorts::defaultText);
    std::string upstreamCAFile_;
    std::vector<SourceAppPolicy::InstalledApp> installedApps_;
    bool scannedApps_ = false;

    std::unique_ptr<OrlinthConfigurationRepository> repository_;
    std::shared_ptr<SystemProxyController> systemProxy_;
    std::shared_ptr<ProxyServer> proxyServer_;
    // Refreshes the running server's upstream router when the upstream
    // setting changes; goes with the server.
    std::shared_ptr<UpstreamSettingsFollower> upstreamFollower_;
    std::unique_ptr<DBusNotificationObserver> busObserver_;
    std::unique_ptr<PreferenceFileWatcher> fileWatcher_;
    // The stored configuration as this object last knew it: what it read or
    // what its last save stored (shown and run at once, also when the save
    // merged another process's change). A change of the preference file
    // that leaves the store so has nothing new.
    std::optional<ProxyConfiguration> lastSaved_;
    std::vector<UnsavedEdit> unsavedEdits_;

    RuleListModel headerRulesModel_;
    RuleListModel forwardRuleGroupsModel_;
    RuleListModel corsRulesModel_;
    RuleListModel mockRulesModel_;
    RuleListModel mapLocalRulesModel_;
    RuleListModel throttleRulesModel_;
};

}  // namespace orlinth

#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "app/traffic/ExchangeDetail.hpp"
#include "app/traffic/TrafficFilterModel.hpp"
#include "app/traffic/TrafficListModel.hpp"

namespace orlinth {

class PreferenceStore;
class ProxyViewModel;
class TrafficLog;

// The traffic view of the desktop app: the exchanges the running proxy
// finishes, live from the engine (an observer of the traffic log, so the
// same records the log writes), the selection and its detail, and what can
// be done with an exchange: copy as cURL or URL, send it again through the
// proxy, make a rule from it, export as HAR.
//
// Records arrive on the engine's threads; they are queued and handed to the
// list on the main thread in one batch every `batchInterval`, so a burst of
// a thousand a second costs the main thread a few list updates, not a
// thousand. While paused, arriving records are not shown (the log still
// writes them).
class TrafficViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(orlinth::TrafficFilterModel* model READ model CONSTANT)
    Q_PROPERTY(orlinth::TrafficListModel* allRows READ allRows CONSTANT)
    Q_PROPERTY(orlinth::ExchangeDetail* detail READ detail CONSTANT)
    Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged)
    Q_PROPERTY(bool captureBodies READ captureBodies WRITE setCaptureBodies NOTIFY settingsChanged)
    Q_PROPERTY(bool logEnabled READ logEnabled NOTIFY settingsChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY selectionChanged)
    Q_PROPERTY(int currentRow READ currentRow NOTIFY selectionChanged)
    Q_PROPERTY(QString actionText READ actionText NOTIFY actionTextChanged)
    Q_PROPERTY(bool actionFailed READ actionFailed NOTIFY actionTextChanged)
    Q_PROPERTY(QString summaryText READ summaryText NOTIFY summaryTextChanged)
    // Apps that used the proxy since the app started and that the rules do
    // not touch (outside the app selection), most recent first, each
    // {executableName, appName}: the chooser offers them with one click.
    Q_PROPERTY(QVariantList recentApps READ recentApps NOTIFY recentAppsChanged)

public:
    static constexpr int batchInterval = 80;  // milliseconds
    static constexpr std::size_t recentAppLimit = 12;

    TrafficViewModel(ProxyViewModel& viewModel, std::shared_ptr<TrafficLog> log,
                     std::shared_ptr<PreferenceStore> preferences,
                     int maximumRows = TrafficListModel::defaultMaximumRows, QObject* parent = nullptr);
    ~TrafficViewModel() override;

    TrafficFilterModel* model() { return &filter_; }
    TrafficListModel* allRows() { return &rows_; }
    ExchangeDetail* detail() { return &detail_; }

    bool paused() const { return paused_.load(); }
    void setPaused(bool paused);
    bool captureBodies() const;
    void setCaptureBodies(bool capture);
    bool logEnabled() const;
    int selectedCount() const { return static_cast<int>(rows_.selectedIds().size()); }
    // The current exchange's row in `model`, or -1.
    int currentRow() const;
    QString actionText() const { return actionText_; }
    bool actionFailed() const { return actionFailed_; }
    QString summaryText() const;
    QVariantList recentApps() const;

    // Selection by rows of `model`: a plain click selects one row and shows
    // it; `toggle` (Ctrl) adds or removes a row; `extend` (Shift) selects the
    // rows from the current one to this one.
    Q_INVOKABLE void select(int row, bool toggle = false, bool extend = false);
    // Right click: keeps a selection that holds the row, else selects it.
    Q_INVOKABLE void selectForMenu(int row);
    Q_INVOKABLE void clear();

    // The selected exchanges as curl command lines (one per exchange, a
    // blank line between), with `--proxy` to the running proxy when
    // `throughProxy`; exchanges that cannot be replayed are left out and
    // named in `actionText`.
    Q_INVOKABLE QString curlText(bool throughProxy = false);
    // The selected exchanges' URLs, one a line.
    Q_INVOKABLE QString urlText();
    // Sends the selected requests again through the running proxy (on a
    // worker thread); their new exchanges appear in the list.
    Q_INVOKABLE void resend();
    // A rule from the current exchange, saved at once; `ruleCreated` names
    // its tab and identifier.
    Q_INVOKABLE void makeMockRule();
    Q_INVOKABLE void makeForwardRule();
    Q_INVOKABLE void makeHeaderRule();
    // Writes the selected (or, with `all`, every listed) exchange as a HAR
    // file: to `path`, or to the download folder under a timestamped name.
    // Returns the path written, empty on failure (the reason in `actionText`).
    Q_INVOKABLE QString exportHAR(bool all = false, const QString& path = QString());

    // Called by the engine's threads (through the log's observer).
    void receive(const TrafficRecord& record);
    // Hands what is queued to the list now (the batch timer does this).
    void flush();

Q_SIGNALS:
    void pausedChanged();
    void settingsChanged();
    void selectionChanged();
    void actionTextChanged();
    void summaryTextChanged();
    void recentAppsChanged();
    // A rule was made from an exchange: the panel shows its tab.
    void ruleCreated(const QString& tab, const QString& id);

private:
    std::vector<std::shared_ptr<const TrafficRecord>> selectedRecords() const;
    std::optional<std::uint16_t> runningPort() const;
    void setAction(const QString& text, bool failed = false);
    void showCurrent();
    void noteApp(const TrafficRecord& record);

    ProxyViewModel& viewModel_;
    std::shared_ptr<TrafficLog> log_;
    std::shared_ptr<PreferenceStore> preferences_;
    TrafficListModel rows_;
    TrafficFilterModel filter_;
    ExchangeDetail detail_;
    std::uint64_t observerKey_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    // Shared with the engine's threads.
    std::mutex pendingLock_;
    std::deque<std::shared_ptr<const TrafficRecord>> pending_;
    bool flushScheduled_ = false;
    std::atomic<bool> paused_{false};
    std::atomic<std::uint64_t> ignored_{0};
    // Executable and app names seen, most recent first (also while paused).
    mutable std::mutex seenLock_;
    std::deque<std::pair<std::string, std::string>> seenApps_;
    bool seenChangeScheduled_ = false;

    quint64 currentId_ = 0;
    QString actionText_;
    bool actionFailed_ = false;
};

}  // namespace orlinth

/*
 * Connects the traffic log to the view: records go from the log's observer into a locked queue,
 * and a timed `flush` moves them in batches into the list model, with the filter model on top.
 * Only `receive` and `noteApp` are written for other threads; the models, the selection and the
 * detail pane belong to this object's thread. Selection and current exchange are kept as
 * identifiers, since rows shift. The actions copy, resend, export or make rules from the chosen
 * records, and each reports its result through `setAction`.
 */
#include "app/traffic/TrafficViewModel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/ProxyViewModel.hpp"
#include "app/traffic/ExchangePresentation.hpp"
#include "core/model/SourceAppPolicy.hpp"
#include "core/platform/PreferenceStore.hpp"
#include "services/traffic/ExchangeRequest.hpp"
#include "services/traffic/HARExport.hpp"
#include "services/traffic/TrafficLog.hpp"

namespace orlinth {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

TrafficViewModel::TrafficViewModel(ProxyViewModel& viewModel, std::shared_ptr<TrafficLog> log,
                                   std::shared_ptr<PreferenceStore> preferences, int maximumRows,
                                   QObject* parent)
    : QObject(parent),
      viewModel_(viewModel),
      log_(std::move(log)),
      preferences_(std::move(preferences)),
      rows_(maximumRows) {
    filter_.setSourceModel(&rows_);
    connect(&viewModel_, &ProxyViewModel::trafficSettingsChanged, this, &TrafficViewModel::settingsChanged);
    connect(&viewModel_, &ProxyViewModel::sourceAppsChanged, this, &TrafficViewModel::recentAppsChanged);
    connect(&rows_, &TrafficListModel::countChanged, this, &TrafficViewModel::summaryTextChanged);
    connect(&filter_, &TrafficFilterModel::countChanged, this, &TrafficViewModel::summaryTextChanged);
    // The list has already removed dropped rows from its selection. The current identifier is kept
    // here, so it is checked separately, and the detail pane is emptied if its row went.
    connect(&rows_, &TrafficListModel::rowsDropped, this, [this] {
        if (currentId_ != 0 && rows_.rowOfId(currentId_) < 0) {
            currentId_ = 0;
            showCurrent();
        }
        Q_EMIT selectionChanged();
    });
    // Registered last: a record may arrive from another thread at once and must find the members
    // and connections ready.
    if (log_) observerKey_ = log_->addObserver([this](const TrafficRecord& record) { receive(record); });
}

TrafficViewModel::~TrafficViewModel() {
    // No engine thread calls `receive` once this returns.
    if (log_) log_->removeObserver(observerKey_);
}

// Runs on whichever thread reports the record, so it touches only atomics and locked members and
// leaves the models to `flush`. The application is noted before the pause check, so `recentApps`
// stays up to date while paused.
void TrafficViewModel::receive(const TrafficRecord& record) {
    noteApp(record);
    // Relaxed order is enough, as the flag and the counter guard no other data.
    if (paused_.load(std::memory_order_relaxed)) {
        ignored_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Copied before the lock is taken, to keep the locked part short. From here on the record is
    // shared, not copied again, on its way to the list.
    auto shared = std::make_shared<const TrafficRecord>(record);
    bool schedule = false;
    {
        std::lock_guard guard(pendingLock_);
        pending_.push_back(std::move(shared));
        // More than the list holds would only be dropped there.
        if (pending_.size() > static_cast<std::size_t>(rows_.maximumRows())) pending_.pop_front();
        // Only the first record of a batch schedules a flush. If 50 records arrive before it runs,
        // 49 find the flag set and just queue up.
        schedule = !flushScheduled_;
        flushScheduled_ = true;
    }
    if (schedule)
        QMetaObject::invokeMethod(
            this, [this] { QTimer::singleShot(batchInterval, this, &TrafficViewModel::flush); },
            Qt::QueuedConnection);
}

// Keeps the applications seen, the latest first and each executable once. With A, B, C listed, a
// record from C gives C, A, B. Records that name no executable are passed over.
void TrafficViewModel::noteApp(const TrafficRecord& record) {
    if (!record.appExecutable || record.appExecutable->empty()) return;
    const auto& executable = *record.appExecutable;
    {
        std::lock_guard guard(seenLock_);
        // The same application as last time changes neither the order nor the list, so no signal
        // is sent.
        if (!seenApps_.empty() && seenApps_.front().first == executable) return;  // the common case
        auto found = std::find_if(seenApps_.begin(), seenApps_.end(),
                                  [&](const auto& seen) { return seen.first == executable; });
        if (found != seenApps_.end()) seenApps_.erase(found);
        seenApps_.emplace_front(executable, record.app.value_or(executable));
        // Room for the selected ones, which the list leaves out.
        if (seenApps_.size() > 4 * recentAppLimit) seenApps_.pop_back();
        // One queued signal covers all changes made before it is delivered.
        if (seenChangeScheduled_) return;
        seenChangeScheduled_ = true;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            {
                // The flag is cleared before the signal, so an application noted during it
                // schedules another. The lock is released first as well, since a slot that reads
                // `recentApps` takes it again.
                std::lock_guard guard(seenLock_);
                seenChangeScheduled_ = false;
            }
            Q_EMIT recentAppsChanged();
        },
        Qt::QueuedConnection);
}

// Lists the applications seen lately that the current selection leaves out, latest first and at
// most `recentAppLimit` of them.
QVariantList TrafficViewModel::recentApps() const {
    const auto selection = viewModel_.sourceApps().toStdString();
    QVariantList apps;
    // Every app is in scope without a selection.
    if (SourceAppPolicy::tokens(selection).empty()) return apps;
    std::lock_guard guard(seenLock_);
    for (const auto& [executable, name] : seenApps_) {
        if (SourceAppPolicy::allows(name, executable, selection)) continue;
        apps.append(QVariantMap{{QStringLiteral("executableName"), q(executable)},
                                {QStringLiteral("appName"), q(name)}});
        if (static_cast<std::size_t>(apps.size()) == recentAppLimit) break;
    }
    return apps;
}

// Takes the whole queue in one swap, so threads calling `receive` don't wait while the rows are
// built.
void TrafficViewModel::flush() {
    std::deque<std::shared_ptr<const TrafficRecord>> batch;
    {
        std::lock_guard guard(pendingLock_);
        batch.swap(pending_);
        // Cleared under the same lock as the swap. If it were cleared later, a record queued in
        // between would find it still set, schedule nothing and wait for the next arrival.
        flushScheduled_ = false;
    }
    // `clear` may have emptied the queue after this flush was scheduled.
    if (batch.empty()) return;
    rows_.prepend(std::vector<std::shared_ptr<const TrafficRecord>>(std::make_move_iterator(batch.begin()),
                                                                    std::make_move_iterator(batch.end())));
}

// Records that arrive during a pause are counted and dropped, so they don't show up on resuming.
// Those queued before it still reach the list with the next flush.
void TrafficViewModel::setPaused(bool paused) {
    if (paused == paused_.load()) return;
    paused_ = paused;
    if (!paused) ignored_ = 0;
    Q_EMIT pausedChanged();
    Q_EMIT summaryTextChanged();
}

QString TrafficViewModel::summaryText() const {
    QString text = QStringLiteral("%1 条").arg(rows_.count());
    // With 120 rows of which 8 pass the filter the text reads "显示 8 / 120 条"; with equal counts
    // the total alone is shown.
    if (filter_.count() != rows_.count())
        text = QStringLiteral("显示 %1 / %2 条").arg(filter_.count()).arg(rows_.count());
    if (paused_.load()) text += QStringLiteral(" · 已暂停");
    return text;
}

bool TrafficViewModel::captureBodies() const {
    return log_ && log_->settings().captureBodies;
}

bool TrafficViewModel::logEnabled() const {
    return log_ && log_->settings().enabled;
}

void TrafficViewModel::setCaptureBodies(bool capture) {
    if (!log_ || capture == captureBodies()) return;
    // The stored setting, as `orlinthctl traffic settings --bodies` writes
    // it, changed under the store's lock so no other key is lost.
    TrafficLogSettings stored;
    auto status =
        preferences_->update([&](const PreferenceValues& current) -> std::optional<PreferenceTransaction> {
            // The whole stored group is loaded and a single key changed, so `stored` also carries
            // settings written elsewhere, and the log takes those over below.
            stored = TrafficLogSettings::load(current);
            stored.captureBodies = capture;
            PreferenceTransaction transaction;
            stored.store(transaction);
            return transaction;
        });
    // The log keeps its old settings when the store can't be written. The signal is still sent, so
    // that a bound switch reads the unchanged value again.
    if (!status) {
        setAction(q(status.error().description()), true);
        Q_EMIT settingsChanged();
        return;
    }
    log_->setSettings(stored);
    setAction(capture ? QStringLiteral("已开启正文捕获，新的请求会记录正文")
                      : QStringLiteral("已关闭正文捕获"));
    Q_EMIT settingsChanged();
}

// ---------------------------------------------------------------------------
// Selection

int TrafficViewModel::currentRow() const {
    auto row = rows_.rowOfId(currentId_);
    if (row < 0) return -1;
    // When the filter hides the current row the mapped index is invalid, and its row is -1.
    return filter_.mapFromSource(rows_.index(row)).row();
}

void TrafficViewModel::showCurrent() {
    detail_.show(rows_.recordOfId(currentId_));
}

// Rows here are those of the filtered view, while the selection holds identifiers. A plain call
// selects one row, `toggle` adds or removes one, and `extend` takes the range from the current
// row.
void TrafficViewModel::select(int row, bool toggle, bool extend) {
    auto source = filter_.mapToSource(filter_.index(row, 0));
    const quint64 id = rows_.idAt(source.row());
    // A row out of range maps to an invalid index, for which `idAt` gives 0.
    if (id == 0) return;
    auto selected = rows_.selectedIds();
    std::set<quint64> ids(selected.begin(), selected.end());
    // Extending needs a current row that the filter shows; without one the call is handled as a
    // toggle or a plain selection.
    if (extend && currentId_ != 0 && currentRow() >= 0) {
        const int from = std::min(row, currentRow());
        const int to = std::max(row, currentRow());
        // The range replaces the selection and `currentId_` stays as its anchor. With row 4
        // current, extending to 7 selects 4 to 7, and extending to 2 after that selects 2 to 4.
        ids.clear();
        for (int r = from; r <= to; ++r)
            ids.insert(rows_.idAt(filter_.mapToSource(filter_.index(r, 0)).row()));
    } else if (toggle) {
        // `erase` returns 0 when the identifier wasn't selected, in which case it is added. Either
        // way the row becomes the current one.
        if (!ids.erase(id)) ids.insert(id);
        currentId_ = id;
    } else {
        ids = {id};
        currentId_ = id;
    }
    rows_.setSelectedIds(ids);
    showCurrent();
    Q_EMIT selectionChanged();
}

void TrafficViewModel::selectForMenu(int row) {
    auto source = filter_.mapToSource(filter_.index(row, 0));
    const quint64 id = rows_.idAt(source.row());
    auto selected = rows_.selectedIds();
    // A menu opened on a selected row keeps the whole selection, so its actions apply to all of
    // it; on another row that row is selected first.
    if (std::find(selected.begin(), selected.end(), id) != selected.end()) return;
    select(row);
}

void TrafficViewModel::clear() {
    {
        std::lock_guard guard(pendingLock_);
        // Records still waiting would otherwise reappear with the next flush. `flushScheduled_` is
        // left alone, because the flush already on its way resets it.
        pending_.clear();
    }
    rows_.clear();
    // Repeats what the `rowsDropped` handler does, since an empty list returns early without that
    // signal.
    currentId_ = 0;
    showCurrent();
    setAction(QString());
    Q_EMIT selectionChanged();
}

// Identifiers come newest first and are turned round at the end, so that copied, resent and
// exported exchanges keep the order they happened in.
std::vector<std::shared_ptr<const TrafficRecord>> TrafficViewModel::selectedRecords() const {
    std::vector<std::shared_ptr<const TrafficRecord>> records;
    for (auto id : rows_.selectedIds())
        if (auto record = rows_.recordOfId(id)) records.push_back(std::move(record));
    // Oldest first: the order they happened in.
    std::reverse(records.begin(), records.end());
    return records;
}

void TrafficViewModel::setAction(const QString& text, bool failed) {
    actionText_ = text;
    actionFailed_ = failed;
    Q_EMIT actionTextChanged();
}

std::optional<std::uint16_t> TrafficViewModel::runningPort() const {
    // The port counts only while the proxy runs; callers take an empty result as "not running".
    if (!viewModel_.isRunning()) return std::nullopt;
    return viewModel_.activeListenPort();
}

// ---------------------------------------------------------------------------
// Actions

QString TrafficViewModel::curlText(bool throughProxy) {
    // Stays empty for a direct command; otherwise it is the loopback URL of the running proxy.
    std::optional<std::string> proxy;
    if (throughProxy) {
        auto port = runningPort();
        if (!port) {
            setAction(QStringLiteral("代理未运行，无法生成经代理的 cURL"), true);
            return {};
        }
        proxy = "http://127.0.0.1:" + std::to_string(*port);
    }
    QStringList lines;
    QString skipped;
    for (const auto& record : selectedRecords()) {
        auto line = curlCommandLine(*record, proxy);
        if (line)
            lines.push_back(q(line.value()));
        else
            skipped = q(record->method + " " + record->url + "：" + line.error().description);
    }
    if (lines.isEmpty()) {
        setAction(skipped.isEmpty() ? QStringLiteral("没有选中的请求") : skipped, true);
        return {};
    }
    if (skipped.isEmpty())
        setAction(QStringLiteral("已复制 %1 条 cURL 命令").arg(lines.size()));
    else
        setAction(QStringLiteral("已复制 %1 条 cURL 命令；跳过 %2").arg(lines.size()).arg(skipped), true);
    return lines.join(QStringLiteral("\n\n"));
}

QString TrafficViewModel::urlText() {
    QStringList urls;
    for (const auto& record : selectedRecords()) urls.push_back(q(record->url));
    setAction(urls.isEmpty() ? QStringLiteral("没有选中的请求")
                             : QStringLiteral("已复制 %1 个 URL").arg(urls.size()),
              urls.isEmpty());
    return urls.join(QLatin1Char('\n'));
}

// Builds all the requests on the calling thread, then sends them one after another from a pool
// thread, since waiting for answers would block the view. The result travels back as a queued
// call.
void TrafficViewModel::resend() {
    auto port = runningPort();
    if (!port) {
        setAction(QStringLiteral("代理未运行，无法重新发送"), true);
        return;
    }
    std::vector<std::string> requests;
    QString skipped;
    const auto token = viewModel_.replayToken();
    for (const auto& record : selectedRecords()) {
        auto bytes = proxyRequestBytes(*record, token);
        if (bytes)
            requests.push_back(std::move(bytes).value());
        else
            skipped = q(record->method + " " + record->url + "：" + bytes.error().description);
    }
    if (requests.empty()) {
        setAction(skipped.isEmpty() ? QStringLiteral("没有选中的请求") : skipped, true);
        return;
    }
    setAction(QStringLiteral("正在重新发送 %1 个请求").arg(requests.size()));
    struct Outcome {
        QStringList statuses;
        QString failure;
    };
    // Shared by the worker and the final call. It needs no lock, as the worker has finished
    // writing before it posts that call.
    auto outcome = std::make_shared<Outcome>();
    // Tells the final call whether this object still exists; the worker may outlive it by as long
    // as the sends take.
    std::weak_ptr<int> alive = alive_;
    // The worker uses only its captured copies. `this` is merely passed on and not used until
    // `alive` has been checked.
    QThreadPool::globalInstance()->start([this, alive, outcome, requests, port = *port, skipped] {
        for (const auto& request : requests) {
            // A replay that gets no answer is given up rather than holding a worker.
            auto sent = sendToLocalProxy(port, request, std::chrono::seconds(60));
            if (sent)
                outcome->statuses.push_back(QString::number(sent.value()));
            else
                outcome->failure = q(sent.error().description);
        }
        // Posted to the application object because this one may be gone by then. The check and the
        // use of `this` run on the application's thread, so a destructor on that same thread can't
        // come between them.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, outcome, skipped] {
                if (!alive.lock()) return;
                // One failure decides the message, even when other requests were answered. The
                // loop doesn't stop at it, so later requests are still sent.
                if (!outcome->failure.isEmpty()) {
                    setAction(QStringLiteral("重新发送失败：") + outcome->failure, true);
                    return;
                }
                QString text =
                    QStringLiteral("已重新发送，状态 ") + outcome->statuses.join(QStringLiteral(", "));
                if (!skipped.isEmpty()) text += QStringLiteral("；跳过 ") + skipped;
                setAction(text, !skipped.isEmpty());
            },
            Qt::QueuedConnection);
    });
}

void TrafficViewModel::makeMockRule() {
    // Works on the exchange in the detail pane, not on the whole selection. Its bodies are still
    // there even if the list has let them go to stay within its budget.
    auto record = detail_.record();
    if (!record || record->answer == TrafficRecord::tunnel) {
        setAction(QStringLiteral("请选择一个 HTTP 请求"), true);
        return;
    }
    MockRule rule;
    rule.id = Uuid::random();
    rule.urlContains = exchange::urlWithoutQuery(record->url);
    rule.methods = record->method;
    // An exchange that ended without a status gives a rule that answers 200.
    rule.statusCodeText = std::to_string(record->status.value_or(200));
    // A body held as base64 isn't text, so it is not taken over.
    if (record->responseBody && !record->responseBody->base64) rule.responseBody = record->responseBody->text;
    rule.isEnabled = true;
    auto rules = viewModel_.mockRules();
    rules.push_back(rule);
    viewModel_.setMockRules(std::move(rules));
    setAction(record->responseBody ? QStringLiteral("已添加 MOCK 规则")
                                   : QStringLiteral("已添加 MOCK 规则（未捕获响应正文，返回值为空）"));
    // Names the panel tab to open, spelled as in `exchange::matchedRules`, and the new rule.
    Q_EMIT ruleCreated(QStringLiteral("mock"), q(rule.id.string()));
}

void TrafficViewModel::makeForwardRule() {
    auto record = detail_.record();
    // A tunnel is accepted here, unlike for MOCK and header rules, because forwarding needs no
    // more than a host.
    if (!record) {
        setAction(QStringLiteral("请选择一个请求"), true);
        return;
    }
    // The host without the port a tunnel names.
    auto host = exchange::hostOf(*record).toStdString();
    // "a.test:443" becomes "a.test". A host with a bracket is left whole, as its colons belong to
    // the address. For other exchanges a port in the URL is kept.
    if (record->answer == TrafficRecord::tunnel)
        if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
            host.resize(colon);
    ForwardRuleEntry entry;
    entry.id = Uuid::random();
    entry.matchText = host;
    // A draft: saved switched off until the user fills in the target.
    auto group = ForwardRuleGroup::make(Uuid::random(), "转发 " + host, "",
                                        std::vector<ForwardRuleEntry>{entry}, false);
    group.rulesText = group.normalizedRulesText();
    auto groups = viewModel_.forwardRuleGroups();
    groups.push_back(group);
    viewModel_.setForwardRuleGroups(std::move(groups));
    setAction(QStringLiteral("已添加转发规则组（已关闭）：填写转发目标后开启"));
    Q_EMIT ruleCreated(QStringLiteral("forwarding"), q(group.id.string()));
}

void TrafficViewModel::makeHeaderRule() {
    auto record = detail_.record();
    if (!record || record->answer == TrafficRecord::tunnel) {
        setAction(QStringLiteral("请选择一个 HTTP 请求"), true);
        return;
    }
    HeaderMatchRules match;
    // The match comes from the URL without its query, as for a MOCK rule. A tunnel is refused
    // above because its host:port names no single request.
    match.urlContains = exchange::urlWithoutQuery(record->url);
    // A draft: saved switched off with a sample field to replace.
    auto rule = HTTPHeader::make(Uuid::random(), "", "", std::string("X-Debug-Mode: local"),
                                 HeaderInjectionStage::request, false, match);
    auto rules = viewModel_.headerRules();
    rules.push_back(rule);
    viewModel_.setHeaderRules(std::move(rules));
    setAction(QStringLiteral("已添加请求/响应头规则（已关闭）：填写头后开启"));
    Q_EMIT ruleCreated(QStringLiteral("headers"), q(rule.id.string()));
}

QString TrafficViewModel::exportHAR(bool all, const QString& path) {
    std::vector<TrafficRecord> records;
    if (all) {
        // Rows are newest first, so counting down puts the oldest exchange first in the file. This
        // goes through the full list, including rows the filter hides; rows whose bodies were let
        // go are exported without them.
        for (int row = rows_.count() - 1; row >= 0; --row)
            if (auto record = rows_.recordOfId(rows_.idAt(row))) records.push_back(*record);
    } else {
        for (const auto& record : selectedRecords()) records.push_back(*record);
    }
    if (records.empty()) {
        setAction(QStringLiteral("没有可导出的请求"), true);
        return {};
    }
    QString target = path;
    if (target.isEmpty()) {
        auto folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        // Falls back to the home folder when the download folder is unknown or doesn't exist.
        if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
        target = folder + QStringLiteral("/orlinth-traffic-") +
                 QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                 QStringLiteral(".har");
    }
    auto written = writePrivateFileAtomically(
        target.toStdString(),
        harDocument(records).dump(2, ' ', false, JSON::error_handler_t::replace) + "\n");
    // An empty return means that nothing was exported; the reason is in the action text.
    if (!written) {
        setAction(q(written.error()), true);
        return {};
    }
    setAction(QStringLiteral("已导出 %1 条到 %2").arg(records.size()).arg(target));
    return target;
}

}  // namespace orlinth

/*
 * Keeps a bounded, newest-first queue of exchanges and serves it to views by role. Records enter
 * through `prepend`, which gives each the next identifier and a row of texts worked out once, then
 * cuts the list to its bound and lets old bodies go. Row numbers shift with each arrival, so the
 * selection is held by identifier and `rowOfId` finds the row when needed. Nothing here locks, so
 * calls belong on the model's own thread.
 */
#include "app/traffic/TrafficListModel.hpp"

#include <algorithm>
#include <iterator>

#include "app/traffic/ExchangePresentation.hpp"

namespace orlinth {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Counts the text as stored, which for a base64 body is 4 characters for every 3 bytes, since the
// budget is about memory held.
std::uint64_t capturedBytes(const TrafficRecord& record) {
    std::uint64_t bytes = 0;
    if (record.requestBody) bytes += record.requestBody->text.size();
    if (record.responseBody) bytes += record.responseBody->text.size();
    return bytes;
}

}  // namespace

// A bound of zero or less becomes 1, so `prepend` can subtract it from the end of a batch and
// still keep a record.
TrafficListModel::TrafficListModel(int maximumRows, std::uint64_t bodyBudget, QObject* parent)
    : QAbstractListModel(parent), maximumRows_(std::max(1, maximumRows)), bodyBudget_(bodyBudget) {}

int TrafficListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QHash<int, QByteArray> TrafficListModel::roleNames() const {
    return {{RowIdRole, "rowId"},
            {TimeRole, "time"},
            {AppRole, "app"},
            {MethodRole, "method"},
            {HostRole, "host"},
            {PathRole, "path"},
            {URLRole, "url"},
            {StatusRole, "status"},
            {AnswerRole, "answer"},
            {AnswerTextRole, "answerText"},
            {RulesRole, "rules"},
            {RuleTouchedRole, "ruleTouched"},
            {OutOfScopeRole, "outOfScope"},
            {DurationRole, "duration"},
            {SizeRole, "size"},
            {ErrorRole, "error"},
            {SelectedRole, "selected"},
            {SearchTextRole, "searchText"}};
}

QVariant TrafficListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    const TrafficRecord& record = *row.record;
    switch (role) {
        case RowIdRole:
            return row.id;
        case TimeRole:
            return row.time;
        case AppRole:
            return record.app ? q(*record.app) : QString();
        case MethodRole:
            return q(record.method);
        case HostRole:
            return row.host;
        case PathRole:
            return row.path;
        case URLRole:
            return q(record.url);
        case StatusRole:
            return record.status ? QString::number(*record.status) : QString();
        case AnswerRole:
            return q(record.answer);
        case AnswerTextRole:
            return row.answerText;
        case RulesRole:
            return row.rules;
        case RuleTouchedRole:
            return row.ruleTouched;
        case OutOfScopeRole:
            return row.outOfScope;
        case DurationRole:
            return exchange::durationText(record.totalMs);
        case SizeRole:
            // A tunnel's size is what came down through it, or 0 when that wasn't recorded.
            return exchange::sizeText(record.answer == TrafficRecord::tunnel ? record.bytesDown.value_or(0)
                                                                             : record.responseBodySize);
        case ErrorRole:
            return record.error ? q(*record.error) : QString();
        case SelectedRole:
            return selected_.count(row.id) > 0;
        case SearchTextRole:
            return row.searchText;
        default:
            return {};
    }
}

TrafficListModel::Row TrafficListModel::makeRow(quint64 id, std::shared_ptr<const TrafficRecord> record) {
    Row row;
    row.id = id;
    row.time = exchange::timeOfDayText(record->startedAt);
    row.host = exchange::hostOf(*record);
    row.path = exchange::pathOf(*record);
    row.answerText = exchange::answerText(*record);
    QStringList rules;
    if (record->diagnostic)
        for (const auto& rule : exchange::matchedRules(*record->diagnostic))
            rules.push_back(rule.label + " " + rule.text);
    row.rules = rules.join(QStringLiteral(", "));
    // Entries such as "proxy=active" give no rule, so a diagnostic value alone doesn't mark the
    // row as touched.
    row.ruleTouched = !rules.isEmpty();
    row.outOfScope = exchange::isOutOfScope(*record);
    row.searchText =
        (q(record->url) + ' ' + (record->app ? q(*record->app) : QString()) + ' ' + q(record->method) + ' ' +
         (record->status ? QString::number(*record->status) : QString()) + ' ' + row.answerText)
            .toLower();
    row.bodyBytes = capturedBytes(*record);
    // Moved last, because the lines above still read through `record`.
    row.record = std::move(record);
    return row;
}

void TrafficListModel::prepend(std::vector<std::shared_ptr<const TrafficRecord>> records) {
    if (records.empty()) return;
    // Of a batch larger than the list only its newest part can be shown.
    if (records.size() > static_cast<std::size_t>(maximumRows_))
        records.erase(records.begin(), records.end() - maximumRows_);
    const int added = static_cast<int>(records.size());
    beginInsertRows(QModelIndex(), 0, added - 1);
    // Each record goes to the front, so the newest of the batch ends at row 0 with the largest
    // identifier. `rowOfId` depends on that order.
    for (auto& record : records) {
        auto row = makeRow(nextId_++, std::move(record));
        bodyBytes_ += row.bodyBytes;
        rows_.push_front(std::move(row));
    }
    endInsertRows();
    // With a bound of 3, two rows held and two arriving, rows 0 and 1 are inserted, the count is 4
    // and row 3 is removed. The two changes are announced one after the other, so the list is
    // briefly over its bound.
    if (count() > maximumRows_) {
        beginRemoveRows(QModelIndex(), maximumRows_, count() - 1);
        while (count() > maximumRows_) {
            bodyBytes_ -= rows_.back().bodyBytes;
            selected_.erase(rows_.back().id);
            rows_.pop_back();
        }
        endRemoveRows();
        Q_EMIT rowsDropped();
    }
    releaseOldBodies();
    Q_EMIT countChanged();
}

// Goes from the oldest row up until the total fits. With a budget of 100 and bodies of 60, 50 and
// 30 from newest to oldest, the 30 goes first, leaving 110, then the 50, leaving 60.
void TrafficListModel::releaseOldBodies() {
    for (auto row = rows_.rbegin(); row != rows_.rend() && bodyBytes_ > bodyBudget_; ++row) {
        if (row->bodyBytes == 0) continue;
        // The record is shared and const, so the row gets a copy without bodies; another holder,
        // such as the detail pane, keeps the full one. No role shows a body, so views need no
        // signal.
        auto lighter = std::make_shared<TrafficRecord>(*row->record);
        lighter->requestBody.reset();
        lighter->responseBody.reset();
        row->record = std::move(lighter);
        bodyBytes_ -= row->bodyBytes;
        row->bodyBytes = 0;
    }
}

void TrafficListModel::clear() {
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    selected_.clear();
    bodyBytes_ = 0;
    endResetModel();
    Q_EMIT rowsDropped();
    Q_EMIT countChanged();
}

int TrafficListModel::rowOfId(quint64 id) const {
    // Identifiers grow with each row and rows are newest first.
    auto found = std::lower_bound(rows_.begin(), rows_.end(), id,
                                  [](const Row& row, quint64 wanted) { return row.id > wanted; });
    // With identifiers 5, 4, 3 a search for 4 stops at row 1. A search for 2 runs to the end and
    // one for 6 stops at row 0 on a different identifier; both give -1.
    if (found == rows_.end() || found->id != id) return -1;
    return static_cast<int>(found - rows_.begin());
}

quint64 TrafficListModel::idAt(int row) const {
    // 0 can stand for "no row" because `nextId_` starts at 1.
    if (row < 0 || row >= count()) return 0;
    return rows_[static_cast<std::size_t>(row)].id;
}

std::shared_ptr<const TrafficRecord> TrafficListModel::recordOfId(quint64 id) const {
    auto row = rowOfId(id);
    return row < 0 ? nullptr : rows_[static_cast<std::size_t>(row)].record;
}

std::vector<quint64> TrafficListModel::selectedIds() const {
    return {selected_.rbegin(), selected_.rend()};
}

void TrafficListModel::setSelectedIds(const std::set<quint64>& ids) {
    std::set<quint64> changed;
    // Only identifiers in exactly one of the sets look different afterwards: from {3, 5} to {5,
    // 6}, rows 3 and 6 are repainted and 5 is left alone.
    std::set_symmetric_difference(selected_.begin(), selected_.end(), ids.begin(), ids.end(),
                                  std::inserter(changed, changed.end()));
    selected_.clear();
    // Identifiers whose row has gone are left out, so the selection names listed rows only.
    for (auto id : ids)
        if (rowOfId(id) >= 0) selected_.insert(id);
    for (auto id : changed) {
        auto row = rowOfId(id);
        if (row >= 0) Q_EMIT dataChanged(index(row), index(row), {SelectedRole});
    }
}

}  // namespace orlinth

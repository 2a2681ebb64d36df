/*
 * Narrows the traffic list by a search text and a rule-touched switch. Either setter makes the
 * proxy run `filterAcceptsRow` over the source rows again, and `count` is announced whenever the
 * proxy's rows change.
 */
#include "app/traffic/TrafficFilterModel.hpp"

#include "app/traffic/TrafficListModel.hpp"

namespace orlinth {

TrafficFilterModel::TrafficFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {
    for (auto changed : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(this, changed, this, &TrafficFilterModel::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &TrafficFilterModel::countChanged);
    connect(this, &QAbstractItemModel::layoutChanged, this, &TrafficFilterModel::countChanged);
}

void TrafficFilterModel::setFilterText(const QString& text) {
    if (text == filterText_) return;
    filterText_ = text;
    // Lower case because `SearchTextRole` is too: " POST " searches for "post". `filterText_`
    // keeps what was typed.
    needle_ = text.trimmed().toLower();
    invalidateFilter();
    Q_EMIT filterTextChanged();
    Q_EMIT countChanged();
}

void TrafficFilterModel::setOnlyRuleTouched(bool value) {
    if (value == onlyRuleTouched_) return;
    onlyRuleTouched_ = value;
    invalidateFilter();
    Q_EMIT onlyRuleTouchedChanged();
    Q_EMIT countChanged();
}

bool TrafficFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    auto index = sourceModel()->index(sourceRow, 0, sourceParent);
    if (onlyRuleTouched_ && !index.data(TrafficListModel::RuleTouchedRole).toBool()) return false;
    // A text of spaces alone trims to nothing and hides no row.
    if (needle_.isEmpty()) return true;
    return index.data(TrafficListModel::SearchTextRole).toString().contains(needle_);
}

}  // namespace orlinth

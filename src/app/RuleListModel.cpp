#include "app/RuleListModel.hpp"

namespace orlinth {

RuleListModel::RuleListModel(QList<QByteArray> roles, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)) {}

int RuleListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RuleListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    int position = role - Qt::UserRole - 1;
    if (position < 0 || position >= roles_.size()) return {};
    return rows_[index.row()].value(QString::fromUtf8(roles_[position]));
}

QHash<int, QByteArray> RuleListModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + 1 + i, roles_[i]);
    return names;
}

QVariantMap RuleListModel::get(int row) const {
    return row >= 0 && row < rows_.size() ? rows_[row] : QVariantMap();
}

void RuleListModel::setRows(QList<QVariantMap> rows) {
    auto idAt = [](const QList<QVariantMap>& list, qsizetype i) { return list[i].value("id"); };
    // Rows appended at the end, or one row removed: the other rows' delegates stay.
    if (rows.size() > rows_.size()) {
        bool prefix = true;
        for (qsizetype i = 0; prefix && i < rows_.size(); ++i) prefix = idAt(rows, i) == idAt(rows_, i);
        if (prefix) {
            auto first = static_cast<int>(rows_.size());
            beginInsertRows(QModelIndex(), first, static_cast<int>(rows.size()) - 1);
            for (qsizetype i = first; i < rows.size(); ++i) rows_.push_back(rows[i]);
            endInsertRows();
            Q_EMIT countChanged();
            rows.resize(rows_.size());
        }
    } else if (rows.size() + 1 == rows_.size()) {
        qsizetype removed = rows.size();
        for (qsizetype i = 0; i < rows.size(); ++i) {
            if (idAt(rows, i) != idAt(rows_, i)) {
                removed = i;
                break;
            }
        }
        bool rest = true;
        for (qsizetype i = removed; rest && i < rows.size(); ++i) rest = idAt(rows, i) == idAt(rows_, i + 1);
        if (rest) {
            beginRemoveRows(QModelIndex(), static_cast<int>(removed), static_cast<int>(removed));
            rows_.removeAt(removed);
            endRemoveRows();
            Q_EMIT countChanged();
        }
    }
    bool sameIdentity = rows.size() == rows_.size();
    for (qsizetype i = 0; sameIdentity && i < rows.size(); ++i)
        sameIdentity = idAt(rows, i) == idAt(rows_, i);
    if (!sameIdentity) {
        beginResetModel();
        bool countChanges = rows.size() != rows_.size();
        rows_ = std::move(rows);
        endResetModel();
        if (countChanges) Q_EMIT countChanged();
        return;
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i] == rows_[i]) continue;
        rows_[i] = rows[i];
        Q_EMIT dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
    }
}

}  // namespace orlinth

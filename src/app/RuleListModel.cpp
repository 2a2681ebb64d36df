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
    bool sameIdentity = rows.size() == rows_.size();
    for (int i = 0; sameIdentity && i < rows.size(); ++i)
        sameIdentity = rows[i].value("id") == rows_[i].value("id");
    if (!sameIdentity) {
        beginResetModel();
        bool countChanges = rows.size() != rows_.size();
        rows_ = std::move(rows);
        endResetModel();
        if (countChanges) Q_EMIT countChanged();
        return;
    }
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i] == rows_[i]) continue;
        rows_[i] = rows[i];
        Q_EMIT dataChanged(index(i), index(i));
    }
}

}  // namespace orlinth

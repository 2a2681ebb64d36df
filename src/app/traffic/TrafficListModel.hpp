#pragma once

#include <QAbstractListModel>
#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "services/traffic/TrafficRecord.hpp"

namespace orlinth {

// The exchanges the traffic view lists, newest first, at most `maximumRows`
// (the oldest go). Each row keeps its record (shared, never copied for a
// view) and the texts the list shows. Captured bodies of the rows together
// stay under `bodyBudget` bytes: past it the oldest rows' bodies are let go
// (the traffic log keeps them), so the list's memory stays bounded.
class TrafficListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        RowIdRole = Qt::UserRole + 1,
        TimeRole,
        AppRole,
        MethodRole,
        HostRole,
        PathRole,
        URLRole,
        StatusRole,
        AnswerRole,
        AnswerTextRole,
        RulesRole,
        RuleTouchedRole,
        OutOfScopeRole,
        DurationRole,
        SizeRole,
        ErrorRole,
        SelectedRole,
        // Lower-case URL, application, method and status: what the filter
        // field searches.
        SearchTextRole,
    };

    static constexpr int defaultMaximumRows = 10000;
    static constexpr std::uint64_t defaultBodyBudget = std::uint64_t{64} * 1024 * 1024;

    explicit TrafficListModel(int maximumRows = defaultMaximumRows,
                              std::uint64_t bodyBudget = defaultBodyBudget, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(rows_.size()); }
    int maximumRows() const { return maximumRows_; }

    // Adds records that arrived in this order (oldest first) on top.
    void prepend(std::vector<std::shared_ptr<const TrafficRecord>> records);
    void clear();

    // -1 when no row has that identifier.
    int rowOfId(quint64 id) const;
    quint64 idAt(int row) const;
    std::shared_ptr<const TrafficRecord> recordOfId(quint64 id) const;

    // The selected rows (identifiers), newest first.
    std::vector<quint64> selectedIds() const;
    void setSelectedIds(const std::set<quint64>& ids);
    // Captured body bytes held now.
    std::uint64_t heldBodyBytes() const { return bodyBytes_; }

Q_SIGNALS:
    void countChanged();
    // Rows left the list (bound reached or cleared).
    void rowsDropped();

private:
    struct Row {
        quint64 id = 0;
        std::shared_ptr<const TrafficRecord> record;
        QString time;
        QString host;
        QString path;
        QString answerText;
        QString rules;
        bool ruleTouched = false;
        bool outOfScope = false;
        QString searchText;
        std::uint64_t bodyBytes = 0;
    };
    static Row makeRow(quint64 id, std::shared_ptr<const TrafficRecord> record);
    void releaseOldBodies();

    int maximumRows_;
    std::uint64_t bodyBudget_;
    std::deque<Row> rows_;
    std::set<quint64> selected_;
    quint64 nextId_ = 1;
    std::uint64_t bodyBytes_ = 0;
};

}  // namespace orlinth

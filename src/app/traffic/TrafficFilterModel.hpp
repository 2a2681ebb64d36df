#pragma once

#include <QSortFilterProxyModel>
#include <QString>

namespace orlinth {

// The rows of a TrafficListModel the view shows: those whose URL,
// application, method, status or answer contains the filter text (letter
// case ignored), and, with `onlyRuleTouched`, only exchanges a rule matched.
class TrafficFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
    Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterTextChanged)
    Q_PROPERTY(
        bool onlyRuleTouched READ onlyRuleTouched WRITE setOnlyRuleTouched NOTIFY onlyRuleTouchedChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit TrafficFilterModel(QObject* parent = nullptr);

    QString filterText() const { return filterText_; }
    void setFilterText(const QString& text);
    bool onlyRuleTouched() const { return onlyRuleTouched_; }
    void setOnlyRuleTouched(bool value);
    int count() const { return rowCount(); }

Q_SIGNALS:
    void filterTextChanged();
    void onlyRuleTouchedChanged();
    void countChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QString filterText_;
    QString needle_;
    bool onlyRuleTouched_ = false;
};

}  // namespace orlinth

/*
 * Holds the one record the detail pane shows and offers it to bindings as read-only properties.
 * They share a single `changed` signal, so a switch to another exchange refreshes the whole pane
 * at once. `TrafficViewModel` calls `show` with the record of the current row, or with null when
 * no row is current, which makes `hasExchange` false.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

#include "services/traffic/TrafficRecord.hpp"

namespace orlinth {

// The exchange selected in the traffic view, as its detail pane shows it:
// the request line, what answered, the four header sets, both bodies, the
// timings and the rules that matched (each with the panel tab that edits it).
class ExchangeDetail : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasExchange READ hasExchange NOTIFY changed)
    Q_PROPERTY(QString method READ method NOTIFY changed)
    Q_PROPERTY(QString url READ url NOTIFY changed)
    Q_PROPERTY(QString forwardedURL READ forwardedURL NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString answerText READ answerText NOTIFY changed)
    Q_PROPERTY(QString app READ app NOTIFY changed)
    Q_PROPERTY(QString appDiagnostics READ appDiagnostics NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString startedText READ startedText NOTIFY changed)
    Q_PROPERTY(bool outOfScope READ outOfScope NOTIFY changed)
    Q_PROPERTY(QString diagnostic READ diagnostic NOTIFY changed)
    Q_PROPERTY(QVariantList timings READ timings NOTIFY changed)
    Q_PROPERTY(QVariantList headerSets READ headerSets NOTIFY changed)
    Q_PROPERTY(QVariantMap requestBody READ requestBody NOTIFY changed)
    Q_PROPERTY(QVariantMap responseBody READ responseBody NOTIFY changed)
    Q_PROPERTY(QVariantList rules READ rules NOTIFY changed)

public:
    explicit ExchangeDetail(QObject* parent = nullptr);

    // Shows `record`, or nothing.
    void show(std::shared_ptr<const TrafficRecord> record);
    // A reference to the held pointer, so it follows the next `show`; a caller that needs this
    // exchange for longer copies the pointer.
    const std::shared_ptr<const TrafficRecord>& record() const { return record_; }

    bool hasExchange() const { return record_ != nullptr; }
    QString method() const;
    QString url() const;
    QString forwardedURL() const;
    QString statusText() const;
    QString answerText() const;
    QString app() const;
    QString appDiagnostics() const;
    QString error() const;
    QString startedText() const;
    bool outOfScope() const;
    QString diagnostic() const;
    QVariantList timings() const;
    QVariantList headerSets() const { return headerSets_; }
    QVariantMap requestBody() const { return requestBody_; }
    QVariantMap responseBody() const { return responseBody_; }
    QVariantList rules() const { return rules_; }

Q_SIGNALS:
    void changed();

private:
    // A share of its own: the record and its bodies stay alive here even after the list drops the
    // row or swaps in a copy without bodies.
    std::shared_ptr<const TrafficRecord> record_;
    // This and the next three describe `record_` and have to change together with it, or the pane
    // would mix two exchanges.
    QVariantList headerSets_;
    QVariantMap requestBody_;
    QVariantMap responseBody_;
    QVariantList rules_;
};

}  // namespace orlinth

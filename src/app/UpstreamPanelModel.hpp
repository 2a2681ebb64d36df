#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "services/upstream/UpstreamSettings.hpp"

namespace orlinth {

class PreferenceStore;

// The panel's upstream proxy setting: the same user-only file as
// `orlinthctl upstream set/get/clear`, which a running proxy follows at
// once. The field shows the stored address with its credentials as "***";
// applying that text unchanged keeps the stored credentials. The line below
// says where requests go next when nothing is set (the desktop's earlier
// proxy or script, or straight to the origin).
class UpstreamPanelModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool configured READ configured NOTIFY changed)
    Q_PROPERTY(QString urlText READ urlText NOTIFY changed)
    Q_PROPERTY(QString bypassText READ bypassText NOTIFY changed)
    Q_PROPERTY(QString effectiveText READ effectiveText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

public:
    UpstreamPanelModel(std::shared_ptr<PreferenceStore> defaults, UpstreamSettingsStore store = {},
                       QObject* parent = nullptr);

    bool configured() const { return stored_.has_value(); }
    QString urlText() const;
    QString bypassText() const;
    QString effectiveText() const { return effectiveText_; }
    QString errorText() const { return errorText_; }

    // Stores the setting (an empty address clears it); false with
    // `errorText` when the address or the list is refused, nothing changed.
    Q_INVOKABLE bool apply(const QString& url, const QString& bypass);
    Q_INVOKABLE bool clear();
    // Reads the file and the desktop's settings again.
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void changed();
    // The stored setting was read again (after a start, a refresh or a
    // successful change): the fields show it. A refused change leaves the
    // fields as the user typed them.
    void settingRead();

private:
    std::shared_ptr<PreferenceStore> defaults_;
    UpstreamSettingsStore store_;
    std::optional<UpstreamSettings> stored_;
    QString effectiveText_;
    QString errorText_;
};

}  // namespace orlinth

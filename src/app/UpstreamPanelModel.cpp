#include "app/UpstreamPanelModel.hpp"

#include "core/platform/PreferenceStore.hpp"
#include "services/upstream/DesktopUpstreamSources.hpp"

namespace orlinth {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

UpstreamPanelModel::UpstreamPanelModel(std::shared_ptr<PreferenceStore> defaults, UpstreamSettingsStore store,
                                       QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), store_(std::move(store)) {
    refresh();
}

QString UpstreamPanelModel::urlText() const {
    return stored_ ? q(stored_->maskedURL()) : QString();
}

QString UpstreamPanelModel::bypassText() const {
    return stored_ && stored_->bypass ? q(stored_->bypass->text()) : QString();
}

void UpstreamPanelModel::refresh() {
    auto loaded = store_.load();
    if (loaded) {
        stored_ = loaded.value();
    } else {
        errorText_ = q(loaded.error());
    }
    if (defaults_) {
        auto policy = DesktopUpstreamSources::appPolicy(*defaults_, store_);
        const auto kind = policy.kindName();
        if (kind == "none") {
            effectiveText_ = QStringLiteral("当前：直接连接目标服务器");
        } else {
            QString source =
                kind == "explicit" ? QStringLiteral("此处的设置")
                : kind == "pac" ? QStringLiteral("桌面的自动配置脚本（%1）").arg(q(policy.source))
                : kind == "desktop" ? QStringLiteral("桌面原来的代理设置（%1）").arg(q(policy.source))
                                    : q(policy.source);
            effectiveText_ = QStringLiteral("当前：经 %1 转出，来自%2").arg(q(policy.summary()), source);
        }
    }
    Q_EMIT changed();
    Q_EMIT settingRead();
}

bool UpstreamPanelModel::apply(const QString& url, const QString& bypass) {
    const auto address = url.trimmed().toStdString();
    if (address.empty()) return clear();
    const auto list = bypass.trimmed().toStdString();
    // The list left empty means the usual one; routing loopback targets
    // through the upstream proxy too is for `orlinthctl upstream set --bypass ""`.
    const auto bypassText =
        list.empty() ? std::optional<std::string_view>() : std::optional<std::string_view>(list);
    Result<UpstreamSettings, std::string> settings = std::string();
    if (stored_ && address == stored_->maskedURL()) {
        // The shown address unchanged: the stored credentials stay.
        auto kept = UpstreamSettings::fromURL(
            "http://" + stored_->proxy.host + ":" + std::to_string(stored_->proxy.port), bypassText);
        if (kept) {
            auto value = kept.value();
            value.proxy = stored_->proxy;
            settings = value;
        } else {
            settings = kept;
        }
    } else {
        settings = UpstreamSettings::fromURL(address, bypassText);
    }
    if (!settings) {
        errorText_ = q(settings.error());
        Q_EMIT changed();
        return false;
    }
    if (auto saved = store_.save(settings.value()); !saved) {
        errorText_ = q(saved.error());
        Q_EMIT changed();
        return false;
    }
    errorText_.clear();
    refresh();
    return true;
}

bool UpstreamPanelModel::clear() {
    if (auto cleared = store_.clear(); !cleared) {
        errorText_ = q(cleared.error());
        Q_EMIT changed();
        return false;
    }
    errorText_.clear();
    refresh();
    return true;
}

}  // namespace orlinth

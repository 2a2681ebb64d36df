#include "app/traffic/ExchangeDetail.hpp"

#include <QDateTime>

#include "app/traffic/ExchangePresentation.hpp"

namespace orlinth {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}
QString q(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

QVariantMap headerSet(const QString& title, const std::vector<HTTPHeaderField>& fields) {
    QVariantList rows;
    for (const auto& field : fields)
        rows.push_back(QVariantMap{{"name", q(field.name)}, {"value", q(field.value)}});
    return {{"title", title}, {"fields", rows}};
}

}  // namespace

ExchangeDetail::ExchangeDetail(QObject* parent) : QObject(parent) {}

void ExchangeDetail::show(std::shared_ptr<const TrafficRecord> record) {
    record_ = std::move(record);
    headerSets_.clear();
    rules_.clear();
    requestBody_.clear();
    responseBody_.clear();
    if (record_) {
        const auto& r = *record_;
        headerSets_ = {headerSet(QStringLiteral("客户端发出的请求头"), r.requestHeaders),
                       headerSet(QStringLiteral("发往上游的请求头"), r.upstreamRequestHeaders),
                       headerSet(QStringLiteral("上游返回的响应头"), r.upstreamResponseHeaders),
                       headerSet(QStringLiteral("客户端收到的响应头"), r.responseHeaders)};
        requestBody_ = exchange::bodyView(r.requestBody, r.requestBodySize,
                                          exchange::headerValue(r.requestHeaders, "content-type"));
        responseBody_ = exchange::bodyView(r.responseBody, r.responseBodySize,
                                           exchange::headerValue(r.responseHeaders, "content-type"));
        if (r.diagnostic)
            for (const auto& rule : exchange::matchedRules(*r.diagnostic))
                rules_.push_back(QVariantMap{
                    {"kind", q(rule.kind)}, {"tab", rule.tab}, {"label", rule.label}, {"text", rule.text}});
    }
    Q_EMIT changed();
}

QString ExchangeDetail::method() const {
    return record_ ? q(record_->method) : QString();
}
QString ExchangeDetail::url() const {
    return record_ ? q(record_->url) : QString();
}
QString ExchangeDetail::forwardedURL() const {
    return record_ ? q(record_->forwardedURL) : QString();
}
QString ExchangeDetail::statusText() const {
    return record_ && record_->status ? QString::number(*record_->status) : QString();
}
QString ExchangeDetail::answerText() const {
    return record_ ? exchange::answerText(*record_) : QString();
}
QString ExchangeDetail::app() const {
    return record_ ? q(record_->app) : QString();
}
QString ExchangeDetail::appDiagnostics() const {
    return record_ ? q(record_->appDiagnostics) : QString();
}
QString ExchangeDetail::error() const {
    return record_ ? q(record_->error) : QString();
}
QString ExchangeDetail::startedText() const {
    if (!record_) return {};
    return QDateTime::fromMSecsSinceEpoch(record_->startedAt)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}
bool ExchangeDetail::outOfScope() const {
    return record_ && exchange::isOutOfScope(*record_);
}
QString ExchangeDetail::diagnostic() const {
    return record_ ? q(record_->diagnostic) : QString();
}

QVariantList ExchangeDetail::timings() const {
    QVariantList list;
    if (!record_) return list;
    auto add = [&list](const QString& label, const QString& value) {
        list.push_back(QVariantMap{{"label", label}, {"value", value}});
    };
    if (record_->connectMs) add(QStringLiteral("连接上游"), exchange::durationText(*record_->connectMs));
    if (record_->firstByteMs) add(QStringLiteral("首字节"), exchange::durationText(*record_->firstByteMs));
    add(QStringLiteral("总耗时"), exchange::durationText(record_->totalMs));
    if (record_->bytesUp) add(QStringLiteral("上行"), exchange::sizeText(*record_->bytesUp));
    if (record_->bytesDown) add(QStringLiteral("下行"), exchange::sizeText(*record_->bytesDown));
    return list;
}

}  // namespace orlinth

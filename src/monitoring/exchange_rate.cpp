/*
 * Holds the number of Brazilian reais per US dollar. The constructor seeds it from the settings,
 * and start queues one refresh and arms a repeating timer. Each refresh fetches the rate document
 * through fetchDocument and takes rates.BRL from it. When that value is a positive number it
 * becomes the rate, is saved in the settings with the time it was taken, and usdToBrlChanged is
 * emitted. refreshFinished follows every reply, true only when a rate was taken.
 */
#include "monitoring/exchange_rate.h"

#include "monitoring/http_fetch.h"
#include "platform/settings.h"
#include "platform/time_util.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>

#include <cmath>

namespace wenlow {
namespace {
// Body cap handed to fetchDocument: 2 × 1024 × 1024 = 2,097,152 bytes.
constexpr qint64 kMaxRateBytes = 2 * 1024 * 1024;
const char *const kDefaultRateUrl = "https://open.er-api.com/v6/latest/USD";
const QString kRateKey = QStringLiteral("usdToBrlRate");
const QString kRateDateKey = QStringLiteral("usdToBrlRateDate");
} // namespace

ExchangeRateService::ExchangeRateService(QObject *parent) : QObject(parent) {
    // A missing setting reads as 0 and fails the positive test below, as a stored NaN or infinity
    // would, so the rate falls back to kDefaultRate.
    const double stored = Settings::shared().doubleValue(kRateKey).value_or(0);
    m_usdToBrl = std::isfinite(stored) && stored > 0 ? stored : kDefaultRate;
}

ExchangeRateService::~ExchangeRateService() = default;

QUrl ExchangeRateService::rateUrl() { return endpointFromEnvironment("WENLOW_RATE_URL", kDefaultRateUrl); }

std::optional<double> ExchangeRateService::parseRate(const QByteArray &json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) return std::nullopt;
    const QJsonValue rates = doc.object().value(QLatin1String("rates"));
    if (!rates.isObject()) return std::nullopt;
    const QJsonValue brl = rates.toObject().value(QLatin1String("BRL"));
    // Any JSON number passes here; a rate sent as a string such as "5.4" is rejected.
    if (!brl.isDouble()) return std::nullopt;
    const double rate = brl.toDouble();
    if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
    return rate;
}

void ExchangeRateService::start() {
    // Queued, so the first refresh runs once control is back in the event loop. A second call to
    // start queues another refresh but keeps the one timer.
    QMetaObject::invokeMethod(this, &ExchangeRateService::refresh, Qt::QueuedConnection);
    if (m_timer) return;
    m_timer = new QTimer(this); // owned by the service, so it stops with it
    // 21600 × 1000 = 21,600,000 ms, well inside int.
    m_timer->setInterval(kRefreshIntervalSeconds * 1000);
    connect(m_timer, &QTimer::timeout, this, &ExchangeRateService::refresh);
    m_timer->start();
}

void ExchangeRateService::refresh() {
    // The manager is created on the first refresh, as a child of the service, and is reused after
    // that.
    if (!m_network) m_network = new QNetworkAccessManager(this);
    // If the service is destroyed before the reply arrives, the QPointer reads as null and the
    // callback does nothing.
    fetchDocument(*m_network, rateUrl(), kMaxRateBytes, [self = QPointer<ExchangeRateService>(this)](std::optional<QByteArray> body) {
        if (!self) return;
        std::optional<double> rate;
        if (body) rate = parseRate(*body);
        if (rate) {
            self->m_usdToBrl = *rate;
            Settings::shared().setValue(kRateKey, *rate);
            Settings::shared().setValue(kRateDateKey, QString::fromStdString(formatIso8601(std::chrono::system_clock::now())));
            Q_EMIT self->usdToBrlChanged(*rate);
        }
        // Also emitted with false when the fetch failed or the document held no usable rate.
        Q_EMIT self->refreshFinished(rate.has_value());
    });
}

} // namespace wenlow

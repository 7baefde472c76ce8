#include "monitoring/exchange_rate.h"

#include <QNetworkAccessManager>
#include <QTimer>

namespace wenlow {

ExchangeRateService::ExchangeRateService(QObject *parent) : QObject(parent) {}
ExchangeRateService::~ExchangeRateService() = default;
void ExchangeRateService::start() {}
void ExchangeRateService::refresh() { Q_EMIT refreshFinished(false); }
QUrl ExchangeRateService::rateUrl() { return {}; }
std::optional<double> ExchangeRateService::parseRate(const QByteArray &) { return std::nullopt; }

} // namespace wenlow

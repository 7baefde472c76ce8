#include "monitoring/prices.h"

#include <QJsonValue>
#include <QNetworkAccessManager>

namespace wenlow {

QJsonObject ModelRate::toJson() const { return {}; }
std::optional<ModelRate> ModelRate::fromJson(const QJsonValue &) { return std::nullopt; }
ModelRate PriceTable::rate(std::string_view model) const { return fallbackRate(model); }
int64_t PriceTable::contextWindow(std::string_view model) const { return fallbackContextWindow(model); }
ModelRate fallbackRate(std::string_view) { return {3, 15, 0.3, 3.75}; }
int64_t fallbackContextWindow(std::string_view) { return 200000; }
double cost(const TokenUsage &u, const ModelRate &r) {
    return (double(u.input) * r.input + double(u.output) * r.output + double(u.cacheRead) * r.cacheRead +
            double(u.cacheWrite) * r.cacheWrite) / 1000000.0;
}
std::optional<PriceTable> parseModelCatalog(const QByteArray &) { return std::nullopt; }

PriceService::PriceService(QObject *parent) : QObject(parent) {}
PriceService::~PriceService() = default;
void PriceService::refresh() { Q_EMIT refreshFinished(false); }
QUrl PriceService::catalogUrl() { return {}; }
std::optional<RateMap> PriceService::loadRates() { return std::nullopt; }
std::optional<WindowMap> PriceService::loadWindows() { return std::nullopt; }
void PriceService::saveRates(const RateMap &) {}
void PriceService::saveWindows(const WindowMap &) {}
void PriceService::apply(PriceTable table) { m_table = std::move(table); }

} // namespace wenlow

/*
 * Supplies per-model token prices and context windows, starting from figures cached in the
 * settings and replacing them with the Anthropic section of a fetched model catalogue. PriceTable
 * answers lookups from its two maps and falls back to fixed figures by model family when an id is
 * missing. PriceService owns the current table: the constructor loads both caches, and refresh()
 * downloads and parses the catalogue. On success apply() swaps the table, writes both caches back
 * and signals the change. The load and save helpers keep the stored JSON shape in step with what
 * the parser produces.
 */
#include "monitoring/prices.h"

#include "monitoring/http_fetch.h"
#include "platform/settings.h"
#include "platform/text.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QPointer>

#include <cmath>

namespace wenlow {
namespace {

// Upper bound handed to fetchDocument for the catalogue body, so an oversized response cannot be
// read into memory whole.
constexpr qint64 kMaxCatalogBytes = 8 * 1024 * 1024;
const char *const kDefaultCatalogUrl = "https://models.dev/api.json";
const QString kRatesKey = QStringLiteral("catalogAnthropicRates");
const QString kWindowsKey = QStringLiteral("catalogAnthropicWindows");

bool contains(const std::string &text, const char *fragment) { return text.find(fragment) != std::string::npos; }

// A double that survives the trip to a 64-bit integer; none when not finite or out of range.
std::optional<int64_t> truncatedToInt64(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double t = std::trunc(value);
    // 2^63 is exactly representable as a double but is one past the int64 maximum, hence >= on the
    // top. -2^63 itself fits, hence < on the bottom; casting anything outside this range would be
    // undefined.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(t);
}

// The cached document: a JSON object in the settings (older stores may hold its text).
std::optional<QJsonObject> cachedObject(const QString &key) {
    const auto value = Settings::shared().value(key);
    if (!value) return std::nullopt;
    // Accepts either a stored object or its JSON text; anything else, including text that does not
    // parse to an object, counts as no cache.
    if (value->isObject()) return value->toObject();
    if (value->isString()) {
        const auto doc = QJsonDocument::fromJson(value->toString().toUtf8());
        if (doc.isObject()) return doc.object();
    }
    return std::nullopt;
}

double numberOr(const QJsonObject &object, const char *key, double fallback) {
    const QJsonValue v = object.value(QLatin1String(key));
    return v.isDouble() ? v.toDouble() : fallback;
}

} // namespace

QJsonObject ModelRate::toJson() const {
    return QJsonObject{{QStringLiteral("input"), input},
                       {QStringLiteral("output"), output},
                       {QStringLiteral("cacheRead"), cacheRead},
                       {QStringLiteral("cacheWrite"), cacheWrite}};
}

std::optional<ModelRate> ModelRate::fromJson(const QJsonValue &value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    ModelRate rate;
    // Pairs each JSON key with the field it fills so one loop decodes all four; a single missing
    // or non-numeric key rejects the whole rate rather than leaving a zero.
    const std::pair<const char *, double *> fields[] = {
        {"input", &rate.input}, {"output", &rate.output}, {"cacheRead", &rate.cacheRead}, {"cacheWrite", &rate.cacheWrite}};
    for (const auto &[key, target] : fields) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isDouble()) return std::nullopt;
        *target = v.toDouble();
    }
    return rate;
}

// The map lookup is case-sensitive, while the fallback lowercases the id, so "Claude-Opus-4"
// misses the catalogue but still gets the opus figures.
ModelRate PriceTable::rate(std::string_view model) const {
    const auto it = anthropic.find(std::string(model));
    return it != anthropic.end() ? it->second : fallbackRate(model);
}

int64_t PriceTable::contextWindow(std::string_view model) const {
    const auto it = windows.find(std::string(model));
    return it != windows.end() ? it->second : fallbackContextWindow(model);
}

// In every built-in row cacheRead is 0.1 and cacheWrite 1.25 times input (e.g. 15 gives 1.5 and
// 18.75), the same ratios the parser assumes. Opus is tested before haiku, and any id matching no
// family gets the last row.
ModelRate fallbackRate(std::string_view model) {
    const std::string id = lowercasedUtf8(model);
    if (contains(id, "opus")) {
        if (contains(id, "opus-4-0") || contains(id, "opus-4-1")) return {15, 75, 1.5, 18.75};
        return {5, 25, 0.5, 6.25};
    }
    if (contains(id, "haiku")) return {1, 5, 0.1, 1.25};
    return {3, 15, 0.3, 3.75};
}

int64_t fallbackContextWindow(std::string_view model) {
    const std::string id = lowercasedUtf8(model);
    if (contains(id, "haiku")) return 200000;
    if (contains(id, "opus")) return 1000000;
    if (contains(id, "sonnet")) return 1000000;
    return 200000;
}

// Rates are per million tokens: 1000 input tokens at 3 and 500 output at 15 give (3000 + 7500) /
// 1e6 = 0.0105 dollars.
double cost(const TokenUsage &u, const ModelRate &r) {
    return (double(u.input) * r.input + double(u.output) * r.output + double(u.cacheRead) * r.cacheRead +
            double(u.cacheWrite) * r.cacheWrite) /
           1000000.0;
}

std::optional<PriceTable> parseModelCatalog(const QByteArray &json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) return std::nullopt;
    const QJsonValue provider = doc.object().value(QLatin1String("anthropic"));
    if (!provider.isObject()) return std::nullopt;
    const QJsonValue models = provider.toObject().value(QLatin1String("models"));
    if (!models.isObject()) return std::nullopt;

    PriceTable table;
    const QJsonObject all = models.toObject();
    // Entries that are not objects are skipped. An entry may contribute a rate, a window, both or
    // neither, so the two maps can hold different ids.
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (!it.value().isObject()) continue;
        const std::string id = it.key().toStdString();
        const QJsonObject entry = it.value().toObject();
        if (const QJsonValue c = entry.value(QLatin1String("cost")); c.isObject()) {
            const QJsonObject costs = c.toObject();
            ModelRate rate;
            // A missing input or output price becomes 0, which makes that part of the cost free
            // rather than dropping the model.
            rate.input = numberOr(costs, "input", 0);
            rate.output = numberOr(costs, "output", 0);
            // Input is set first because both cache defaults derive from it: an input of 3 with no
            // cache prices gives 0.3 and 3.75.
            rate.cacheRead = numberOr(costs, "cache_read", rate.input * 0.1);
            rate.cacheWrite = numberOr(costs, "cache_write", rate.input * 1.25);
            table.anthropic[id] = rate;
        }
        if (const QJsonValue l = entry.value(QLatin1String("limit")); l.isObject()) {
            const QJsonValue context = l.toObject().value(QLatin1String("context"));
            if (context.isDouble()) {
                // A fractional context is truncated (200000.9 becomes 200000); a non-finite or
                // out-of-range one is dropped and the model uses the family window.
                if (const auto window = truncatedToInt64(context.toDouble())) table.windows[id] = *window;
            }
        }
    }
    // A document yielding windows but no rate is treated as unusable, so a malformed catalogue
    // never replaces a working table.
    if (table.anthropic.empty()) return std::nullopt;
    return table;
}

PriceService::PriceService(QObject *parent) : QObject(parent) {
    // A missing or rejected cache leaves the map empty, so every lookup goes to the family figures
    // until a refresh succeeds.
    m_table.anthropic = loadRates().value_or(RateMap{});
    m_table.windows = loadWindows().value_or(WindowMap{});
}

PriceService::~PriceService() = default;

QUrl PriceService::catalogUrl() { return endpointFromEnvironment("WENLOW_PRICES_URL", kDefaultCatalogUrl); }

void PriceService::refresh() {
    // Created on first use and parented to the service, so it is deleted with it and reused by
    // later refreshes.
    if (!m_network) m_network = new QNetworkAccessManager(this);
    // The QPointer guards against the reply arriving after the service was destroyed; the callback
    // then does nothing and emits nothing.
    fetchDocument(*m_network, catalogUrl(), kMaxCatalogBytes, [self = QPointer<PriceService>(this)](std::optional<QByteArray> body) {
        if (!self) return;
        std::optional<PriceTable> table;
        if (body) table = parseModelCatalog(*body);
        // A failed download or parse keeps the current table and caches untouched, and only
        // refreshFinished(false) is emitted.
        if (table) self->apply(std::move(*table));
        Q_EMIT self->refreshFinished(table.has_value());
    });
}

void PriceService::apply(PriceTable table) {
    // Replaces both maps wholesale, so models absent from the new catalogue lose their old
    // catalogue figures.
    m_table = std::move(table);
    saveRates(m_table.anthropic);
    saveWindows(m_table.windows);
    Q_EMIT tableChanged();
}

std::optional<RateMap> PriceService::loadRates() {
    const auto object = cachedObject(kRatesKey);
    if (!object) return std::nullopt;
    RateMap rates;
    for (auto it = object->begin(); it != object->end(); ++it) {
        const auto rate = ModelRate::fromJson(it.value());
        // One bad entry discards the whole cache rather than loading a partial table.
        if (!rate) return std::nullopt;
        rates[it.key().toStdString()] = *rate;
    }
    return rates;
}

std::optional<WindowMap> PriceService::loadWindows() {
    const auto object = cachedObject(kWindowsKey);
    if (!object) return std::nullopt;
    WindowMap windows;
    for (auto it = object->begin(); it != object->end(); ++it) {
        const QJsonValue v = it.value();
        if (!v.isDouble()) return std::nullopt;
        const double d = v.toDouble();
        const auto window = truncatedToInt64(d);
        // Rejects fractional or out-of-range values, which saveWindows never writes, so such a
        // cache is treated as foreign and ignored.
        if (!window || std::trunc(d) != d) return std::nullopt;
        // toInteger keeps the exact figure when the store kept an integer.
        windows[it.key().toStdString()] = v.toInteger(*window);
    }
    return windows;
}

void PriceService::saveRates(const RateMap &rates) {
    QJsonObject object;
    for (const auto &[id, rate] : rates) {
        if (!std::isfinite(rate.input) || !std::isfinite(rate.output) || !std::isfinite(rate.cacheRead) ||
            !std::isfinite(rate.cacheWrite))
            return; // JSON has no form for it: store nothing rather than a cache that reads back wrong
        object.insert(QString::fromStdString(id), rate.toJson());
    }
    Settings::shared().setValue(kRatesKey, object);
}

void PriceService::saveWindows(const WindowMap &windows) {
    QJsonObject object;
    // The explicit qint64 selects the integer JSON constructor, which loadWindows reads back
    // through toInteger.
    for (const auto &[id, window] : windows) object.insert(QString::fromStdString(id), QJsonValue(qint64(window)));
    Settings::shared().setValue(kWindowsKey, object);
}

} // namespace wenlow

#pragma once
// Per-model prices and context windows: a built-in table by model family, replaced once per launch by
// the Anthropic models of a public model catalogue and cached in the settings for the next launch.

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QUrl>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class QNetworkAccessManager;

namespace wenlow {

// Token counts of one session or one turn.
struct TokenUsage {
    int64_t input = 0;
    int64_t output = 0;
    int64_t cacheRead = 0;
    int64_t cacheWrite = 0;
    bool operator==(const TokenUsage &) const = default;
};

// US dollars per million tokens.
struct ModelRate {
    double input = 0;
    double output = 0;
    double cacheRead = 0;
    double cacheWrite = 0;
    bool operator==(const ModelRate &) const = default;

    // {"input","output","cacheRead","cacheWrite"}; decoding needs all four as numbers.
    QJsonObject toJson() const;
    static std::optional<ModelRate> fromJson(const QJsonValue &value);
};

using RateMap = std::map<std::string, ModelRate>;
using WindowMap = std::map<std::string, int64_t>;

// Keyed by the model id exactly as the catalogue spells it.
struct PriceTable {
    RateMap anthropic;
    WindowMap windows;

    // The catalogue's entry for the exact id (letter case included), else the family price.
    ModelRate rate(std::string_view model) const;
    // Likewise for the context window in tokens.
    int64_t contextWindow(std::string_view model) const;
    bool operator==(const PriceTable &) const = default;
};

// Built-in figures by model family.
ModelRate fallbackRate(std::string_view model);
int64_t fallbackContextWindow(std::string_view model);

// Cost in US dollars of `usage` at `rate`.
double cost(const TokenUsage &usage, const ModelRate &rate);

// The Anthropic rates and windows of a catalogue document; none when the document has the wrong
// shape or yields no rate at all.
std::optional<PriceTable> parseModelCatalog(const QByteArray &json);

// Main thread only. Starts from the cached catalogue; refresh() fetches it once per launch.
class PriceService : public QObject {
    Q_OBJECT
public:
    explicit PriceService(QObject *parent = nullptr);
    ~PriceService() override;

    const PriceTable &table() const { return m_table; }

    // Fetches the catalogue; on success replaces the table and rewrites both caches.
    // Emits refreshFinished when done, whatever the outcome.
    void refresh();

    // The catalogue address (WENLOW_PRICES_URL overrides it).
    static QUrl catalogUrl();

    static std::optional<RateMap> loadRates();
    static std::optional<WindowMap> loadWindows();
    static void saveRates(const RateMap &rates);
    static void saveWindows(const WindowMap &windows);

Q_SIGNALS:
    void tableChanged();
    void refreshFinished(bool changed);

private:
    void apply(PriceTable table);

    PriceTable m_table;
    QNetworkAccessManager *m_network = nullptr;
};

} // namespace wenlow

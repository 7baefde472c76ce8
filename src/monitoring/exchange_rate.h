#pragma once
// The dollar-to-real exchange rate: remembered in the settings, refreshed at start and every six hours.

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class QTimer;

namespace wenlow {

// Main thread only.
class ExchangeRateService : public QObject {
    Q_OBJECT
    Q_PROPERTY(double usdToBrl READ usdToBrl NOTIFY usdToBrlChanged)
public:
    static constexpr double kDefaultRate = 5.4;
    static constexpr int kRefreshIntervalSeconds = 21600;

    // Starts from the stored rate when it is above 0, else kDefaultRate.
    explicit ExchangeRateService(QObject *parent = nullptr);
    ~ExchangeRateService() override;

    // Brazilian reais per US dollar.
    double usdToBrl() const { return m_usdToBrl; }

    // One refresh at once, then one every six hours for the life of the service.
    void start();
    // Fetches the rate; when a positive one arrives, publishes and stores it. Emits refreshFinished.
    void refresh();

    // The service address (WENLOW_RATE_URL overrides it).
    static QUrl rateUrl();
    // "rates" → "BRL" of the document when it is a number above 0.
    static std::optional<double> parseRate(const QByteArray &json);

Q_SIGNALS:
    void usdToBrlChanged(double rate);
    void refreshFinished(bool changed);

private:
    double m_usdToBrl = kDefaultRate;
    QTimer *m_timer = nullptr;
    QNetworkAccessManager *m_network = nullptr;
};

} // namespace wenlow

#include "app/delegate/app_services.h"

#include "app/demo_data.h"
#include "app/store/app_store.h"
#include "assistant/pill_agent_store.h"
#include "monitoring/exchange_rate.h"
#include "monitoring/prices.h"

#include <QPointer>

namespace wenlow {
namespace {

class RealServices final : public AppServices {
public:
    void startOverlay(AppStore &, PillAgentStore &) override {}
    void startPreferencesAndStatusItem(AppStore &, std::function<void()>) override {}
    void showPreferences() override {}
    void startUpdater() override {}
    void startExchangeRate() override { m_exchange.start(); }
    void refreshPrices() override { m_price.refresh(); }

    void startMonitor(bool demo, SessionsHandler publish) override {
        if (demo) publish(sampleSessionsWithProgress());
    }
    void startUsage(UsageHandler) override {}
    void startApprovals(ApprovalHandler, DroppedHandler) override {}
    void respondApproval(const std::string &, bool) override {}
    void stopApprovals() override {}
    bool canSendPrompt(const Session &) override { return false; }
    void sendPrompt(const std::string &, const Session &) override {}
    void compactContext(const Session &) override {}

private:
    ExchangeRateService m_exchange;
    PriceService m_price;
};

} // namespace

std::unique_ptr<AppServices> makeAppServices() { return std::make_unique<RealServices>(); }

} // namespace wenlow

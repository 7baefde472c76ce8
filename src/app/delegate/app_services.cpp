/*
 * Implements AppServices with a private RealServices that creates the overlay, session monitor and
 * approval server on demand, and forwards prompt work to a prompt sender it owns. The session
 * monitor reports through a Qt connection on sessionsChanged, so the handler runs once at start
 * and then on each change. makeAppServices hands this type out as the interface.
 */
#include "app/delegate/app_services.h"

#include "app/store/app_store.h"
#include "assistant/pill_agent_store.h"
#include "integrations/approval_server.h"
#include "integrations/prompt_sender.h"
#include "monitoring/exchange_rate.h"
#include "monitoring/prices.h"
#include "monitoring/session_monitor.h"
#include "shell/overlay_controller.h"

#include <QFile>
#include <QObject>

#include <unistd.h>

namespace wenlow {
namespace {

class RealServices final : public AppServices {
public:
    // Overlay first, then monitor, both before the by-value exchange, price and prompt services
    // they depend on.
    ~RealServices() override {
        // The overlay holds the store and the monitor publishes into it: both go before the services.
        m_overlay.reset();
        m_monitor.reset();
    }

    void startOverlay(AppStore &store, PillAgentStore &pillAgents) override {
        m_overlay = std::make_unique<OverlayController>(&store, &pillAgents);
    }
    void startPreferencesAndStatusItem(AppStore &, std::function<void()>) override {}
    void showPreferences() override {}
    void startUpdater() override {}
    void startExchangeRate() override { m_exchange.start(); }
    void refreshPrices() override { m_price.refresh(); }

    void startMonitor(bool demo, SessionsHandler publish) override {
        // The demo flag goes straight to the monitor, which is built on m_exchange and m_price in
        // both modes.
        m_monitor = std::make_unique<SessionMonitor>(m_exchange, m_price, demo);
        SessionMonitor *monitor = m_monitor.get();
        // Fires on sessionsChanged only; the direct publish after start gives the handler the
        // initial list.
        QObject::connect(monitor, &SessionMonitor::sessionsChanged, monitor,
                         [monitor, publish] { publish(monitor->sessions()); });
        m_monitor->start();
        publish(m_monitor->sessions());
    }
    void markSessionsNeedingApproval(std::set<std::string> sessionIds) override {
        if (m_monitor) m_monitor->setSessionsNeedingApproval(std::move(sessionIds));
    }
    void startUsage(UsageHandler) override {}

    void startApprovals(ApprovalHandler onApproval, DroppedHandler onDropped) override {
        // The delegate starts the server only in the instance that holds the single-instance lock.
        ApprovalSocketServer::Options options;
        options.ownsSocketFile = true;
        m_approvals = std::make_unique<ApprovalSocketServer>(options);
        // Only the approval and dropped callbacks are set on the server here.
        m_approvals->onApproval = std::move(onApproval);
        m_approvals->onApprovalDropped = std::move(onDropped);
        m_approvals->start();
    }
    void respondApproval(const std::string &requestId, bool allow) override {
        // Does nothing before startApprovals, and respond's result is not passed on.
        if (m_approvals) m_approvals->respond(requestId, allow);
    }
    void stopApprovals() override {
        if (m_approvals) {
            m_approvals->stop();
            return;
        }
        // Never started (the wizard was still open): a file left at the path is a dead one of ours.
        ::unlink(QFile::encodeName(approvalsSocketPath()).constData());
    }
    bool canSendPrompt(const Session &session) override { return m_promptSender.canSend(session); }
    void sendPrompt(const std::string &text, const Session &session) override { m_promptSender.send(text, session); }
    void compactContext(const Session &session) override { m_promptSender.compact(session); }

private:
    ExchangeRateService m_exchange;
    PriceService m_price;
    PromptSender m_promptSender;
    std::unique_ptr<ApprovalSocketServer> m_approvals;
    std::unique_ptr<SessionMonitor> m_monitor;
    std::unique_ptr<OverlayController> m_overlay;
};

} // namespace

std::unique_ptr<AppServices> makeAppServices() { return std::make_unique<RealServices>(); }

} // namespace wenlow

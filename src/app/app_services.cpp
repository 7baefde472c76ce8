/*
 * Builds the concrete services behind the AppServices interface. A private RealServices holds the
 * exchange-rate, price, prompt-sender and updater objects by value, and creates the overlay,
 * preferences, status item, session and usage monitors and approval server when the delegate calls
 * the matching start method. Monitors report back through Qt connections whose lambdas pass the
 * current data to the caller's handler. The answered and agent-ended handlers are only stored
 * until startApprovals copies them into the server, so they must be set first. The destructor
 * takes down the interface and monitor pieces before the by-value services.
 */
#include "app/app_services.h"

#include "assistant/pill_agent_store.h"
#include "calendar/calendar_store.h"
#include "integrations/approval_server.h"
#include "integrations/prompt_sender.h"
#include "integrations/status_line.h"
#include "model/demo_data.h"
#include "monitoring/exchange_rate.h"
#include "monitoring/prices.h"
#include "monitoring/session_monitor.h"
#include "monitoring/snapshot.h"
#include "monitoring/usage_monitor.h"
#include "onboarding/calendar_setup.h"
#include "platform/paths.h"
#include "shell/menu_bar.h"
#include "shell/overlay_controller.h"
#include "shell/preferences_controller.h"
#include "shell/updater.h"
#include "store/app_store.h"
#include "voice/dictation_engine.h"

#include <QFile>
#include <QObject>
#include <QQuickWindow>
#include <QThreadPool>

#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {
namespace {

// The preferences' calendar switch over the local calendar folder: there is nothing to ask for, the
// folder is usable or it is not.
class FolderCalendarAccess final : public CalendarAccess {
public:
    // Builds a fresh CalendarStore on the configured root on every call, so the answer follows the
    // folder as it is now. Only Full counts as fullAccess; anything else reports restricted.
    Status status() override {
        const calendar::CalendarStore store(calendar::CalendarStore::configuredRoot());
        return store.access() == calendar::CalendarAccess::Full ? Status::fullAccess : Status::restricted;
    }
    // There is nothing to grant here, so the callback runs at once, synchronously, with whether
    // the folder already gives full access.
    void requestFullAccess(std::function<void(bool)> done) override { done(status() == Status::fullAccess); }
    // Each of these three runs the onboarding folder routine and maps its result into the
    // preferences' Setup shape.
    Setup setup() override { return convert(calendarFolderState()); }
    Setup createCalendar() override { return convert(createCalendarFolder()); }
    Setup useFolder(const QString &path) override { return convert(useCalendarFolder(path)); }

private:
    // Maps each folder problem one to one, and only notCalendars also carries the stray entries.
    // cannotCreate leaves the switch for the shared return, which also catches any value outside
    // the listed cases.
    static Setup convert(const CalendarFolderState &state) {
        switch (state.problem) {
        case CalendarFolderProblem::none: return {Problem::none, state.folder};
        case CalendarFolderProblem::noFolder: return {Problem::noFolder, state.folder};
        case CalendarFolderProblem::noCalendar: return {Problem::noCalendar, state.folder};
        case CalendarFolderProblem::notWritable: return {Problem::notWritable, state.folder};
        case CalendarFolderProblem::notCalendars: return {Problem::notCalendars, state.folder, state.stray};
        case CalendarFolderProblem::cannotCreate: break;
        }
        return {Problem::cannotCreate, state.folder};
    }
};

class RealServices final : public AppServices {
public:
    // The explicit resets fix this order whatever the declaration order is. The remaining members,
    // including m_updater, which the status item points to, are destroyed afterwards in reverse
    // declaration order.
    ~RealServices() override {
        // The overlay holds the store and the monitor publishes into it: both go before the services.
        m_statusItem.reset();
        m_preferences.reset();
        m_overlay.reset();
        m_monitor.reset();
    }

    // A second call replaces the earlier overlay. The controller keeps raw pointers, so store and
    // pillAgents must outlive it.
    void startOverlay(AppStore &store, PillAgentStore &pillAgents) override {
        m_overlay = std::make_unique<OverlayController>(&store, &pillAgents);
    }
    void startPreferencesAndStatusItem(AppStore &store, std::function<void()> openPreferences) override {
        PreferencesModel::Options prefs;
        prefs.calendar = std::make_shared<FolderCalendarAccess>();
        // The callback runs on a pool thread, not the caller's, so `done` must be callable from
        // there.
        prefs.dictationLocales = [](std::function<void(std::vector<QString>)> done) {
            // The speech models are looked up on disk: not on the main thread.
            QThreadPool::globalInstance()->start([done = std::move(done)] {
                const QStringList ids = DictationEngine::supportedLocales();
                done(std::vector<QString>(ids.begin(), ids.end()));
            });
        };
        prefs.findMicrophoneProblem = findSystemMicrophoneProblem;
        m_preferences = std::make_unique<PreferencesController>(&store, std::move(prefs));
        // The preferences are kept above the overlay window only when startOverlay ran first;
        // otherwise they get no stacking hint.
        if (m_overlay) m_preferences->setStayAbove(m_overlay->window());
        // The status item receives a pointer to m_updater, which lives as long as this object.
        m_statusItem = std::make_unique<StatusItemController>(&store, &m_updater, std::move(openPreferences));
        m_statusItem->install();
    }
    void showPreferences() override {
        // Does nothing before startPreferencesAndStatusItem has run.
        if (m_preferences) m_preferences->show();
    }
    void startUpdater() override { m_updater.start(); }
    void startExchangeRate() override { m_exchange.start(); }
    void refreshPrices() override { m_price.refresh(); }

    // In demo mode the monitor gets sample sessions and a snapshot writer of its own instead of
    // the exchange and price services.
    void startMonitor(bool demo, SessionsHandler publish) override {
        if (demo) {
            // A demo run may run beside the real application: the snapshot is the live instance's
            // then, and the sample sessions must not take its place.
            SessionMonitor::Environment env;
            env.demoSessions = [] { return sessionSamples(); };
            env.writeSnapshot =
                [lockPath = paths::appFile(QStringLiteral("wenlow.lock"))](const std::vector<Session> &sessions) {
                    // The lock is checked at each write. While another process holds it the
                    // samples are not written; once it is free, the demo writes them.
                    if (!instanceLockHeldElsewhere(lockPath)) writeSessionsSnapshot(sessions, Clock::system(), true);
                };
            m_monitor = std::make_unique<SessionMonitor>(std::move(env), true);
        } else {
            // The non-demo monitor is built on m_exchange and m_price, so both must outlive it,
            // which the destructor's reset ensures.
            m_monitor = std::make_unique<SessionMonitor>(m_exchange, m_price, false);
        }
        SessionMonitor *monitor = m_monitor.get();
        // Every pass, changed or not: the assistants' grace window counts from the last pass that saw
        // their project. The store ignores an unchanged list.
        QObject::connect(monitor, &SessionMonitor::passFinished, monitor,
                         [monitor, publish] { publish(monitor->sessions()); });
        m_monitor->start();
        // This direct call after start() gives the handler the current list at once, before any
        // pass has finished.
        publish(m_monitor->sessions());
    }
    void markSessionsNeedingApproval(std::set<std::string> sessionIds) override {
        // Ignored until startMonitor has created the monitor.
        if (m_monitor) m_monitor->setSessionsNeedingApproval(std::move(sessionIds));
    }
    void startUsage(UsageHandler publish) override {
        // A second call replaces the earlier monitor. Unlike startMonitor, publish is not called
        // at once, only when the monitor emits published.
        m_usage = std::make_unique<UsageMonitor>(usageFilePath());
        UsageMonitor *usage = m_usage.get();
        QObject::connect(usage, &UsageMonitor::published, usage, [usage, publish] { publish(usage->claudeUsage()); });
        m_usage->start();
    }

    // These handlers are only stored here. They reach the server when startApprovals copies them,
    // so setting them later does not change a running server.
    void setApprovalAnsweredHandler(DroppedHandler onAnswered) override { m_onAnswered = std::move(onAnswered); }
    void setApprovalAgentEndedHandler(DroppedHandler onEnded) override { m_onAgentEnded = std::move(onEnded); }
    void startApprovals(ApprovalHandler onApproval, DroppedHandler onDropped) override {
        // The delegate starts the server only in the instance that holds the single-instance lock.
        ApprovalSocketServer::Options options;
        options.ownsSocketFile = true;
        m_approvals = std::make_unique<ApprovalSocketServer>(options);
        m_approvals->onApproval = std::move(onApproval);
        m_approvals->onApprovalDropped = std::move(onDropped);
        // Copied rather than moved, so the stored handlers stay for any later startApprovals.
        m_approvals->onApprovalAnswered = m_onAnswered;
        m_approvals->onApprovalAgentEnded = m_onAgentEnded;
        m_approvals->start();
    }
    // Drops the result that answerApproval reports.
    void respondApproval(const std::string &requestId, bool allow) override { answerApproval(requestId, allow); }
    bool answerApproval(const std::string &requestId, bool allow) override {
        // Returns false before startApprovals as well as when the server's respond returns false.
        return m_approvals && m_approvals->respond(requestId, allow);
    }
    void withdrawApproval(const std::string &requestId) override {
        // Does nothing before startApprovals.
        if (m_approvals) m_approvals->release(requestId);
    }
    void stopApprovals() override {
        if (m_approvals) {
            // Returns early so the unlink below runs only when no server was created.
            m_approvals->stop();
            return;
        }
        // Never started (the wizard was still open): a file left at the path is a dead one of ours.
        ::unlink(QFile::encodeName(approvalsSocketPath()).constData());
    }
    bool canSendPrompt(const Session &session) override { return m_promptSender.canSend(session); }
    void sendPrompt(const std::string &text, const Session &session) override { m_promptSender.send(text, session); }
    void deliverPrompt(const std::string &text, const Session &session,
                       std::function<void(DeliveryOutcome)> done) override {
        // The prompt sender runs the delivery in the background, so `done` may arrive on another
        // thread.
        m_promptSender.deliverInBackground(text, session, std::move(done));
    }
    void checkCanSendPrompts(std::vector<Session> sessions, std::function<void(SendChecks)> done) override {
        m_promptSender.canSendInBackground(std::move(sessions), std::move(done));
    }
    void compactContext(const Session &session) override { m_promptSender.compact(session); }

private:
    ExchangeRateService m_exchange;
    PriceService m_price;
    PromptSender m_promptSender;
    std::unique_ptr<ApprovalSocketServer> m_approvals;
    // Kept here between the setters and startApprovals, which copies them into the server.
    DroppedHandler m_onAnswered;
    DroppedHandler m_onAgentEnded;
    std::unique_ptr<SessionMonitor> m_monitor;
    std::unique_ptr<UsageMonitor> m_usage;
    std::unique_ptr<OverlayController> m_overlay;
    UpdaterController m_updater;
    std::unique_ptr<StatusItemController> m_statusItem;
    std::unique_ptr<PreferencesController> m_preferences;
};

} // namespace

std::unique_ptr<AppServices> makeAppServices() { return std::make_unique<RealServices>(); }

} // namespace wenlow

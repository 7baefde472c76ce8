#pragma once
// Owns every long-lived object of the application: builds the store and services once, shows the
// first-run wizard when needed, starts the services in a fixed order, wires them to the store and to
// each other, applies the debug overrides from the environment and stops the sockets at the end.
// Main thread only.

#include "app/app_services.h"
#include "store/app_store.h"
#include "assistant/bridge_server.h"
#include "assistant/pill_agent_store.h"
#include "onboarding/onboarding_controller.h"
#include "platform/instance_lock.h"
#include "platform/memory.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace wenlow {


// Settings key of the first-launch record, written once the services have started.
inline constexpr const char *kLaunchedBeforeKey = "wenlow.launchedBefore";

// The environment switches, read once per use, compared exactly.
bool isDemoMode();                                    // WENLOW_MOCK is "1"
// The project key of every session's working folder.
std::set<std::string> projectKeys(const std::vector<Session> &sessions);
// A decimal integer with an optional leading sign and digits only; none otherwise or on overflow.
std::optional<long long> parseSelectIndex(const QByteArray &text);

class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::unique_ptr<AppServices> services; // the real ones when null
        std::function<void()> quit;            // asks the application to quit (QCoreApplication::quit when null)
        QString lockPath;                      // the single-instance lock (~/.wenlow/wenlow.lock when empty)
        QString bridgeSocketPath;              // ~/.wenlow/pill-bridge.sock when empty
    };

    AppDelegate();
    explicit AppDelegate(Options options, QObject *parent = nullptr);
    ~AppDelegate() override;

    // The launch gate.
    void applicationDidFinishLaunching();
    // Stops the sockets this instance owns.
    void applicationWillTerminate();

    // Starts and wires everything; runs once.
    void startServices();
    // The wizard's finish.
    void onboardingFinished(bool openPreferences);
    // Every list the monitor publishes.
    void forwardLiveProjects(const std::vector<Session> &sessions);
    // The bridge's handler: `reply` hears none once the session took the prompt, else why not (the
    // text the assistant sees), at once or, for a delivery still under way, later from another thread.
    void deliverBridgePrompt(const std::string &sessionId, const std::string &text, PillBridgeServer::Reply reply);
    void applyDebugOverrides();

    AppStore &store() { return *m_store; }
    PillAgentStore &pillAgents() { return *m_pillAgents; }
    PillBridgeServer &pillBridge() { return *m_pillBridge; }
    AppServices &services() { return *m_services; }
    OnboardingController *onboardingWindow() const { return m_onboardingWindow.data(); }
    bool servicesStarted() const { return m_servicesStarted; }
    // Whether this process may remove the socket files: it holds the instance lock and is no demo run.
    bool ownsSockets() const { return m_lock.held(); }

private:
    void showWizard();
    void showPreferences();
    void requestQuit();
    void mirrorApprovalsToSnapshot();

    // Declared first so it is released last: until every service of this instance is gone (the
    // monitor's last snapshot write, the servers' threads), no other instance may take over the files.
    InstanceLock m_lock;
    std::unique_ptr<AppStore> m_store;
    // Before the services, so they go first: the overlay holds the assistant store.
    std::unique_ptr<PillAgentStore> m_pillAgents;
    std::unique_ptr<AppServices> m_services;
    std::unique_ptr<PillBridgeServer> m_pillBridge;
    // Gives back what bursts (many approval requests, a large transcript) freed.
    MemoryReclaimer m_reclaimer;
    QPointer<OnboardingController> m_onboardingWindow;
    std::function<void()> m_quit;
    QString m_lockPath;
    bool m_servicesStarted = false;
    bool m_terminating = false;
};

} // namespace wenlow

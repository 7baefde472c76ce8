#include "app/app_delegate.h"

#include "integrations/prompt_sender.h"
#include "model/demo_data.h"
#include "onboarding/onboarding_controller.h"
#include "onboarding/onboarding_store.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <charconv>
#include <memory>
#include <mutex>
#include <utility>

namespace wenlow {

namespace {

bool envIs(const char *name, const char *value) {
    return qEnvironmentVariableIsSet(name) && qgetenv(name) == QByteArray(value);
}
} // namespace

bool isDemoMode() { return envIs("WENLOW_MOCK", "1"); }

std::set<std::string> projectKeys(const std::vector<Session> &sessions) {
    std::set<std::string> keys;
    for (const Session &s : sessions) keys.insert(pillPathSlug(s.cwd));
    return keys;
}

std::optional<long long> parseSelectIndex(const QByteArray &text) {
    std::string_view digits(text.constData(), static_cast<size_t>(text.size()));
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

AppDelegate::AppDelegate() : AppDelegate(Options{}) {}

AppDelegate::AppDelegate(Options options, QObject *parent)
    : QObject(parent),
      m_store(std::make_unique<AppStore>()),
      m_pillAgents(std::make_unique<PillAgentStore>()),
      m_services(options.services ? std::move(options.services) : makeAppServices()),
      m_pillBridge(std::make_unique<PillBridgeServer>(
          options.bridgeSocketPath.isEmpty() ? pillBridgeSocketPath() : options.bridgeSocketPath)),
      m_quit(std::move(options.quit)),
      m_lockPath(options.lockPath.isEmpty() ? paths::appFile(QStringLiteral("wenlow.lock")) : options.lockPath) {}

AppDelegate::~AppDelegate() {
    m_terminating = true;
    // The store's closures reach this delegate; nothing may call them once it is gone.
    m_store->onOpenSettings = nullptr;
    m_store->onApprovalDecision = nullptr;
    m_store->onApprovalWithdrawn = nullptr;
    m_store->onSendPrompt = nullptr;
    m_store->canSendPrompt = nullptr;
    m_store->checkCanSendPrompts = nullptr;
    m_store->onDeliverPrompt = nullptr;
    m_store->onCompactContext = nullptr;
    m_pillBridge->setOnSendPrompt(nullptr);
    // The services go before the store: nothing the store signals on its way out may reach them.
    m_store->disconnect(this);
    delete m_onboardingWindow.data();
}

void AppDelegate::requestQuit() {
    if (m_quit)
        m_quit();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void AppDelegate::applicationDidFinishLaunching() {
    // Linux has no Dock: the application shows only its overlay and tray item, which is what the
    // accessory policy amounts to.

    // Only one instance serves the sockets. A demo run neither needs nor touches them, so it may run
    // beside the real one.
    if (!isDemoMode()) {
        paths::ensureAppFolder();
        if (!m_lock.tryAcquire(m_lockPath)) {
            // Say which: a lock file that cannot even be opened (an unwritable ~/.wenlow) is no
            // other instance.
            if (instanceLockHeldElsewhere(m_lockPath))
                logLine(std::string_view("Wenlow: another instance is already running; quitting"));
            else
                logLine(QStringLiteral("Wenlow: cannot take the instance lock %1; quitting").arg(m_lockPath));
            requestQuit();
            return;
        }
    }

    if (envIs("WENLOW_FORCE_ONBOARDING", "1")) {
        showWizard();
        return;
    }
    Settings &settings = Settings::shared();
    const bool completed = settings.boolValue(QString::fromLatin1(kOnboardingCompletedKey)).value_or(false);
    if (completed) {
        startServices();
        return;
    }
    const bool launchedBefore = settings.boolValue(QString::fromLatin1(kLaunchedBeforeKey)).value_or(false);
    if (!launchedBefore) {
        showWizard();
        return;
    }
    settings.setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    startServices();
}

void AppDelegate::showWizard() {
    auto *onboardingStore = new OnboardingStore();
    QPointer<AppDelegate> self(this);
    auto *controller = new OnboardingController(onboardingStore, m_store.get(), [self](bool openPreferences) {
        if (self) self->onboardingFinished(openPreferences);
    });
    onboardingStore->setParent(controller);
    m_onboardingWindow = controller;
    controller->show();
}

void AppDelegate::onboardingFinished(bool openPreferences) {
    // The controller is still on the stack of its finish button: let it go once that has returned.
    if (m_onboardingWindow) m_onboardingWindow->deleteLater();
    m_onboardingWindow = nullptr;
    QPointer<AppDelegate> self(this);
    startServices();
    if (self && openPreferences) showPreferences();
}

void AppDelegate::showPreferences() { m_services->showPreferences(); }

void AppDelegate::startServices() {
    if (m_servicesStarted) return;
    m_servicesStarted = true;
    // The first-launch record: only a launch that got this far counts, so a wizard closed early comes back.
    Settings::shared().setValue(QString::fromLatin1(kLaunchedBeforeKey), true);
    m_reclaimer.start();

    QPointer<AppDelegate> self(this);
    auto openPreferences = [self] {
        if (self) self->showPreferences();
    };
    m_services->startOverlay(*m_store, *m_pillAgents);
    m_store->onOpenSettings = openPreferences;
    m_services->startPreferencesAndStatusItem(*m_store, openPreferences);
    m_services->startUpdater();
    m_services->startExchangeRate();
    m_services->refreshPrices();

    const bool demo = isDemoMode();
    QPointer<AppStore> store(m_store.get());
    QPointer<PillAgentStore> pillAgents(m_pillAgents.get());
    m_services->startMonitor(demo, [store, pillAgents, self, demo](const std::vector<Session> &sessions) {
        if (store) store->setLiveSessions(sessions);
        if (pillAgents && self) self->forwardLiveProjects(sessions);
    });

    if (demo) {
        m_store->setClaudeUsage(sampleUsage());
        applyDebugOverrides();
        return;
    }

    m_services->startUsage([store](const std::optional<ClaudeUsage> &usage) {
        if (store) store->setClaudeUsage(usage);
    });
    // The sources know nothing of waiting permission requests; the assistant reads the snapshot to
    // tell which sessions wait for the user, so the monitor marks them there.
    connect(m_store.get(), &AppStore::pendingApprovalsChanged, this, &AppDelegate::mirrorApprovalsToSnapshot);
    m_services->setApprovalAnsweredHandler([store](const std::string &requestId) {
        if (!store) return;
        QMetaObject::invokeMethod(
            store.data(),
            [store, requestId] {
                if (store) store->approvalAnsweredByAgent(requestId);
            },
            Qt::QueuedConnection);
    });
    m_services->setApprovalAgentEndedHandler([store](const std::string &requestId) {
        if (!store) return;
        QMetaObject::invokeMethod(
            store.data(),
            [store, requestId] {
                if (store) store->approvalAgentEnded(requestId);
            },
            Qt::QueuedConnection);
    });
    // Requests that arrive together are handed over together: a burst costs the views one change.
    struct Arrivals {
        std::mutex lock;
        std::vector<PendingApproval> requests;
        bool handOverQueued = false;
    };
    auto arrivals = std::make_shared<Arrivals>();
    m_services->startApprovals(
        [store, arrivals](const PendingApproval &request) {
            // Called on the server's connection thread: the store is touched only on the main thread.
            if (!store) return;
            std::lock_guard guard(arrivals->lock);
            arrivals->requests.push_back(request);
            if (std::exchange(arrivals->handOverQueued, true)) return;
            QMetaObject::invokeMethod(
                store.data(),
                [store, arrivals] {
                    std::vector<PendingApproval> batch;
                    {
                        std::lock_guard guard(arrivals->lock);
                        batch.swap(arrivals->requests);
                        arrivals->handOverQueued = false;
                    }
                    if (store) store->receiveApprovals(batch);
                },
                Qt::QueuedConnection);
        },
        [store](const std::string &requestId) {
            if (!store) return;
            QMetaObject::invokeMethod(
                store.data(),
                [store, requestId] {
                    if (store) store->approvalDropped(requestId);
                },
                Qt::QueuedConnection);
        });
    m_store->onApprovalDecision = [self, store](const std::string &requestId, bool allow) {
        // A hook that gave up a moment ago got nothing: the card must not show a decision made.
        if (self && !self->m_services->answerApproval(requestId, allow) && store) store->approvalDropped(requestId);
    };
    m_store->onApprovalWithdrawn = [self](const std::string &requestId) {
        if (self) self->m_services->withdrawApproval(requestId);
    };
    m_store->onSendPrompt = [self](const Session &session, const std::string &text) {
        if (self) self->m_services->sendPrompt(text, session);
    };
    // The composer's prompts and the question whether a session can take one go to the services'
    // worker: tmux may take seconds, and the overlay must not wait for it.
    m_store->onDeliverPrompt = [self](const Session &session, const std::string &text, AppStore::DeliveryDone done) {
        if (!self) return done(DeliveryOutcome(DeliveryReason::appEnding));
        self->m_services->deliverPrompt(text, session, std::move(done));
    };
    m_store->checkCanSendPrompts = [self](std::vector<Session> sessions, AppStore::CanSendDone done) {
        if (!self) return done({});
        self->m_services->checkCanSendPrompts(std::move(sessions), std::move(done));
    };
    m_store->refreshCanSend();
    m_store->onCompactContext = [self](const Session &session) {
        if (self) self->m_services->compactContext(session);
    };
    m_pillBridge->setOnSendPromptAsync(
        [self](const std::string &sessionId, const std::string &text, PillBridgeServer::Reply reply) {
            if (!self) return reply(DeliveryOutcome(DeliveryReason::appEnding));
            self->deliverBridgePrompt(sessionId, text, std::move(reply));
        });
    m_pillBridge->start();
    applyDebugOverrides();
}

void AppDelegate::mirrorApprovalsToSnapshot() {
    std::set<std::string> waiting;
    for (const auto &[sessionId, count] : m_store->pendingApprovals())
        if (count > 0) waiting.insert(sessionId);
    m_services->markSessionsNeedingApproval(std::move(waiting));
}

void AppDelegate::forwardLiveProjects(const std::vector<Session> &sessions) {
    if (m_pillAgents) m_pillAgents->prune(projectKeys(sessions));
}

void AppDelegate::deliverBridgePrompt(const std::string &sessionId, const std::string &text,
                                      PillBridgeServer::Reply reply) {
    if (m_terminating) return reply(DeliveryOutcome(DeliveryReason::appEnding));
    for (const Session &session : m_store->sessions()) {
        if (session.id != sessionId) continue;
        // A relayed text must never make the agent run a shell command.
        if (auto refusal = relayedPromptRefusal(session.agent, text))
            return reply(DeliveryOutcome(DeliveryReason::relayRefused, std::move(*refusal)));
        // Whether the session can take it is asked on the services' worker, with the delivery.
        m_services->deliverPrompt(text, session, std::move(reply));
        return;
    }
    reply(DeliveryOutcome(DeliveryReason::sessionNotLive));
}

void AppDelegate::applyDebugOverrides() {
    if (envIs("WENLOW_MODE", "notch")) m_store->setMode(SurfaceMode::notch);
    if (envIs("WENLOW_EMPTY", "1")) m_store->setNoSessions(true);
    if (envIs("WENLOW_EXPANDED", "1")) m_store->setExpanded(true);
    if (qEnvironmentVariableIsSet("WENLOW_SELECT")) {
        const auto index = parseSelectIndex(qgetenv("WENLOW_SELECT"));
        const std::vector<Session> visible = m_store->sessions();
        if (index && *index >= 0 && *index < static_cast<long long>(visible.size()))
            m_store->select(QString::fromStdString(visible[static_cast<size_t>(*index)].id));
    }
    if (qEnvironmentVariableIsSet("WENLOW_TAB")) {
        const QByteArray tab = qgetenv("WENLOW_TAB");
        if (tab == "metrics") m_store->setTab(DetailTab::metrics);
        else if (tab == "progress") m_store->setTab(DetailTab::progress);
        else if (tab == "chat") m_store->setTab(DetailTab::chat);
        else if (tab == "pill") m_store->setTab(DetailTab::pill);
    }
    if (envIs("WENLOW_PREFS", "1")) showPreferences();
}

void AppDelegate::applicationWillTerminate() {
    m_terminating = true;
    // Only the instance that holds the lock may remove the socket files: in a demo run or a second
    // instance they belong to the live instance.
    if (!ownsSockets()) {
        m_pillBridge->stopListening();
        return;
    }
    m_services->stopApprovals();
    m_pillBridge->stop();
}

} // namespace wenlow

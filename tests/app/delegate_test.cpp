/*
 * Tests the application delegate's launch decisions, service wiring and shutdown order against a
 * fake set of services that records, in order, each request the delegate makes of it. makeDelegate
 * hands a FakeServices to the delegate and keeps a raw pointer to it for inspection. A bridge
 * socket path inside a temporary home is used, and quit requests are counted rather than acted on.
 * Each test then drives applicationDidFinishLaunching and applicationWillTerminate and checks the
 * calls, the store and the files left behind. The environment switches are cleared before and
 * after every test so that one test's overrides never reach the next.
 */
#include "app/app_delegate.h"
#include "model/demo_data.h"
#include "onboarding/onboarding_store.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QQuickView>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

// Every environment switch a test may set; SetUp and TearDown clear each of them, so a new
// override switch must be listed here to keep tests independent.
const char *const kSwitches[] = {"WENLOW_MOCK",  "WENLOW_FORCE_ONBOARDING", "WENLOW_MODE", "WENLOW_EMPTY",
                                 "WENLOW_EXPANDED", "WENLOW_SELECT", "WENLOW_TAB", "WENLOW_PREFS"};

// Records what the delegate asks of its services, in order.
class FakeServices final : public AppServices {
public:
    // Names of the service calls in the order they arrived; tests compare whole sequences such as
    // kFullStart, or look at the last entries.
    std::vector<std::string> calls;
    // The list published when the monitor starts outside demo mode; it is empty unless a test
    // fills it, so a normal launch begins with no sessions.
    std::vector<Session> firstList;
    // Kept so a test can publish further session lists later, as the monitor would.
    SessionsHandler publish;
    // Kept so a test can raise an approval request itself, from any thread.
    ApprovalHandler onApproval;
    // Read by both canSendPrompt and deliverPrompt, so one switch controls both the cached answer
    // and the actual delivery.
    bool canSend = true;
    std::vector<std::pair<std::string, std::string>> sent; // (session id, text)
    // Run from the destructor, letting a test observe what still exists while the delegate is
    // tearing its services down.
    std::function<void()> onDestroyed;
    ~FakeServices() override {
        if (onDestroyed) onDestroyed();
    }

    void startOverlay(AppStore &, PillAgentStore &) override { calls.push_back("overlay"); }
    void startPreferencesAndStatusItem(AppStore &, std::function<void()>) override { calls.push_back("statusItem"); }
    void showPreferences() override { calls.push_back("showPreferences"); }
    void startUpdater() override { calls.push_back("updater"); }
    void startExchangeRate() override { calls.push_back("exchange"); }
    void refreshPrices() override { calls.push_back("prices"); }
    void startMonitor(bool demo, SessionsHandler handler) override {
        calls.push_back(demo ? "monitor(demo)" : "monitor");
        publish = std::move(handler);
        // Publishes at once, so the store already holds the first list when startMonitor returns;
        // demo mode gets the sample sessions with progress.
        publish(demo ? sampleSessionsWithProgress() : firstList);
    }
    // Each set of session ids handed to the monitor, in order; tests check the most recent set.
    std::vector<std::set<std::string>> marked;
    void markSessionsNeedingApproval(std::set<std::string> ids) override { marked.push_back(std::move(ids)); }
    void startUsage(UsageHandler) override { calls.push_back("usage"); }
    void startApprovals(ApprovalHandler handler, DroppedHandler) override {
        calls.push_back("approvals");
        // Only stores the handler; no request arrives until a test calls onApproval.
        onApproval = std::move(handler);
    }
    void respondApproval(const std::string &id, bool allow) override {
        calls.push_back("respond " + id + (allow ? " allow" : " deny"));
    }
    void stopApprovals() override { calls.push_back("stopApprovals"); }
    bool canSendPrompt(const Session &) override { return canSend; }
    void sendPrompt(const std::string &text, const Session &s) override { sent.emplace_back(s.id, text); }
    // What a delivery reports (none: the session took the text).
    DeliveryOutcome deliveryAnswer;
    // Calls done before returning, so a caller's callback has already run when deliverPrompt
    // returns; the ask helper in BridgePromptAnswers relies on this.
    void deliverPrompt(const std::string &text, const Session &s, std::function<void(DeliveryOutcome)> done) override {
        // As the real sender: whether the session can take it is part of the delivery.
        if (!canSend) return done(DeliveryOutcome(DeliveryReason::noTerminal));
        // Recorded even when deliveryAnswer reports a failure, as in the notTyped case below.
        sent.emplace_back(s.id, text);
        done(deliveryAnswer);
    }
    void compactContext(const Session &s) override { calls.push_back("compact " + s.id); }
};

// Each test gets a fresh temporary home, so settings and socket files start empty.
class DelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : kSwitches) qunsetenv(name);
        paths::ensureAppFolder();
    }
    void TearDown() override {
        for (const char *name : kSwitches) qunsetenv(name);
    }

    // Each call replaces fake; the pointer is valid only while the returned delegate, which owns
    // the services, is alive.
    std::unique_ptr<AppDelegate> makeDelegate() {
        auto services = std::make_unique<FakeServices>();
        fake = services.get();
        AppDelegate::Options options;
        options.services = std::move(services);
        // Counts quit requests instead of quitting, so a test can assert how many the delegate
        // asked for.
        options.quit = [this] { ++quitRequests; };
        options.bridgeSocketPath = bridgePath();
        return std::make_unique<AppDelegate>(std::move(options));
    }
    // The bridge socket lives under the temporary home, so tests can check whether the delegate
    // created or removed it.
    QString bridgePath() const { return home.file(QStringLiteral(".wenlow/pill-bridge.sock")); }
    // Yields nullopt when the key was never written, which is how tests tell "not recorded" from
    // false.
    std::optional<bool> setting(const char *key) { return home.settings().boolValue(QString::fromLatin1(key)); }

    test::TempHome home;
    FakeServices *fake = nullptr;
    int quitRequests = 0;
};

// The expected start order for a normal launch when the wizard is not shown and demo mode is off;
// a wizard finished with the preferences choice appends showPreferences.
const std::vector<std::string> kFullStart = {"overlay", "statusItem", "updater", "exchange", "prices", "monitor",
                                             "usage",   "approvals"};

// The wizard appears on a true first launch (no completion record and never launched) or when
// forced. For example, "not completed but launched before" starts services and the completion flag
// ends up true, while "forced on first launch" shows the wizard and leaves the flag unset.
TEST_F(DelegateTest, LaunchGateDecidesBetweenWizardAndServices) {
    struct Case {
        const char *name;
        std::optional<bool> completed;
        bool launchedBefore;
        bool force;
        bool expectWizard;
        std::optional<bool> completedAfter;
    };
    const Case cases[] = {
        {"very first launch", std::nullopt, false, false, true, std::nullopt},
        {"completed", true, false, false, false, true},
        {"not completed but launched before", false, true, false, false, true},
        {"no record but launched before", std::nullopt, true, false, false, true},
        {"forced while completed", true, true, true, true, true},
        {"forced on first launch", std::nullopt, false, true, true, std::nullopt},
    };
    for (const Case &c : cases) {
        // Both keys are removed on each pass so a previous case's writes cannot decide this one.
        home.settings().remove(QString::fromLatin1(kOnboardingCompletedKey));
        home.settings().remove(QString::fromLatin1(kLaunchedBeforeKey));
        if (c.completed) home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), *c.completed);
        if (c.launchedBefore) home.settings().setValue(QString::fromLatin1(kLaunchedBeforeKey), true);
        // Setting or clearing the switch every pass keeps a forced case from leaking into the
        // next.
        if (c.force) qputenv("WENLOW_FORCE_ONBOARDING", "1");
        else qunsetenv("WENLOW_FORCE_ONBOARDING");

        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(delegate->onboardingWindow() != nullptr, c.expectWizard) << c.name;
        EXPECT_EQ(delegate->servicesStarted(), !c.expectWizard) << c.name;
        // No service is asked for anything while the wizard is up.
        EXPECT_EQ(fake->calls.empty(), c.expectWizard) << c.name;
        EXPECT_EQ(setting(kOnboardingCompletedKey), c.completedAfter) << c.name;
        if (c.expectWizard) {
            // The bridge socket is not created while the wizard is shown.
            EXPECT_FALSE(QFileInfo::exists(bridgePath())) << c.name;
        }
        // Terminating on every pass releases what the delegate holds before the next delegate is
        // built in the same home.
        delegate->applicationWillTerminate();
    }
}

// Finishing the wizard starts every service in the normal order; choice true additionally opens
// preferences last, and both keys are recorded as true.
TEST_F(DelegateTest, FinishingTheWizardStartsEverythingThenOpensPreferencesWhenAsked) {
    for (bool choice : {true, false}) {
        home.settings().remove(QString::fromLatin1(kOnboardingCompletedKey));
        home.settings().remove(QString::fromLatin1(kLaunchedBeforeKey));
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        QPointer<OnboardingController> wizard = delegate->onboardingWindow();
        ASSERT_TRUE(wizard);
        // The finish choice decides whether preferences open after the services start.
        wizard->finish(choice);
        // Posted work runs first; sending DeferredDelete then destroys an object released with
        // deleteLater, which the QPointer check below depends on.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        EXPECT_FALSE(wizard) << "the wizard is released once it has finished";
        EXPECT_EQ(delegate->onboardingWindow(), nullptr);
        EXPECT_EQ(setting(kOnboardingCompletedKey), true);
        EXPECT_EQ(setting(kLaunchedBeforeKey), true);
        auto expected = kFullStart;
        if (choice) expected.push_back("showPreferences");
        EXPECT_EQ(fake->calls, expected) << "choice " << choice;
        EXPECT_EQ(quitRequests, 0);
        delegate->applicationWillTerminate();
    }
}

// Closing the wizard window must make the event loop return and start no services. The safety
// timer exits with code 1 after five seconds so a failure reports instead of hanging.
TEST_F(DelegateTest, ClosingTheWizardEarlyQuitsAndShowsItAgainNextLaunch) {
    {
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        ASSERT_NE(delegate->onboardingWindow(), nullptr);
        auto *window = delegate->onboardingWindow()->window();
        // Deferred with a zero timer so the close happens once exec is running.
        QTimer::singleShot(0, window, [window] { window->close(); });
        QTimer safety;
        safety.setSingleShot(true);
        bool timedOut = false;
        QObject::connect(&safety, &QTimer::timeout, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        safety.start(5000);
        QCoreApplication::exec();
        EXPECT_FALSE(timedOut) << "closing the wizard did not quit the application";
        EXPECT_FALSE(delegate->servicesStarted());
        delegate->applicationWillTerminate();
    }
    // Neither key is written after an early close, so the next launch shows the wizard again.
    EXPECT_EQ(setting(kOnboardingCompletedKey), std::nullopt);
    EXPECT_EQ(setting(kLaunchedBeforeKey), std::nullopt);
    auto again = makeDelegate();
    again->applicationDidFinishLaunching();
    EXPECT_NE(again->onboardingWindow(), nullptr);
}

// With onboarding already completed, the services start in the kFullStart order and the bridge
// socket is listening. The test then checks each store callback reaches the matching service call.
TEST_F(DelegateTest, ServicesStartInOrderAndAreWiredToTheStore) {
    home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(fake->calls, kFullStart);
    EXPECT_GE(delegate->pillBridge().listenFD(), 0);
    EXPECT_TRUE(QFileInfo::exists(bridgePath()));

    AppStore &store = delegate->store();
    Session s = sampleSessions().front();
    // The existing comment's rule applies: a demo id would not be asked about, so a live-looking
    // id is used.
    s.id = "claude:wired"; // a live session's id (demo ids are never asked about)
    fake->publish({s});
    EXPECT_EQ(store.liveSessions().size(), 1u);
    // Whether a session can take a prompt is asked of the services after each published list.
    ASSERT_TRUE(store.checkCanSendPrompts);
    // The answer reaches the store only after posted events run, so the cache is read after
    // processEvents.
    QCoreApplication::processEvents();
    EXPECT_TRUE(store.canSendPromptCached(s));
    fake->canSend = false;
    fake->publish({s});
    QCoreApplication::processEvents();
    // Publishing an identical list still refreshes the cached answer, here from true to false.
    EXPECT_FALSE(store.canSendPromptCached(s)) << "asked again though the list did not change";
    fake->canSend = true;
    // The composer's prompt goes through the delivery, whose answer comes back to the store.
    ASSERT_TRUE(store.onDeliverPrompt);
    // Starts as a sentinel so the check below proves the callback ran; nullopt is what a
    // successful delivery answers.
    std::optional<std::string> delivered = std::string("<no answer>");
    store.onDeliverPrompt(s, "hello", [&](DeliveryOutcome a_) { auto a = a_.answer(); delivered = a; });
    EXPECT_EQ(delivered, std::nullopt);
    EXPECT_EQ(fake->sent, (std::vector<std::pair<std::string, std::string>>{{s.id, "hello"}}));
    store.onApprovalDecision("REQ-1", false);
    store.onCompactContext(s);
    EXPECT_EQ(fake->calls.back(), "compact " + s.id);
    // The approval response comes second to last, just before the compact request, so their order
    // is checked counting from the end.
    EXPECT_EQ(fake->calls[fake->calls.size() - 2], "respond REQ-1 deny");

    // The approval callback is called on a server thread; the request reaches the store on the main thread.
    PendingApproval request;
    request.id = "REQ-2";
    request.sessionKey = s.id;
    request.tool = "Bash";
    request.cwd = s.cwd;
    // Joined before checking: the store stays empty until the main thread processes the posted
    // request, then holds one entry for the session.
    std::thread([&] { fake->onApproval(request); }).join();
    EXPECT_TRUE(store.pendingApprovals().empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(store.pendingApprovals().count(s.id), 1u);
    // The monitor is told which sessions wait, so its snapshot marks them.
    ASSERT_FALSE(fake->marked.empty());
    // The monitor receives exactly the ids of the sessions now waiting.
    EXPECT_EQ(fake->marked.back(), std::set<std::string>{s.id});

    delegate->applicationWillTerminate();
    // Termination stops approvals as its last service call, closes the listening descriptor (-1)
    // and removes the socket file.
    EXPECT_EQ(fake->calls.back(), "stopApprovals");
    EXPECT_EQ(delegate->pillBridge().listenFD(), -1);
    EXPECT_FALSE(QFileInfo::exists(bridgePath()));
}

// Demo mode starts the monitor with samples and skips usage and approvals. It leaves every store
// callback unset and creates no bridge socket. It applies WENLOW_SELECT 2 as "mock:2", with the
// detail route and metrics tab, and expands the surface.
TEST_F(DelegateTest, DemoModeShowsSamplesAndLeavesTheSocketsAlone) {
    qputenv("WENLOW_MOCK", "1");
    qputenv("WENLOW_SELECT", "2");
    qputenv("WENLOW_EXPANDED", "1");
    home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    // Socket files of a live instance running beside the demo.
    const QString approvals = home.file(QStringLiteral(".wenlow/ci.sock"));
    // A file standing in for a live instance's approval socket; it must still exist after the demo
    // terminates.
    home.write(QStringLiteral(".wenlow/ci.sock"), "live");
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();

    AppStore &store = delegate->store();
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"overlay", "statusItem", "updater", "exchange", "prices", "monitor(demo)"}));
    EXPECT_EQ(store.sessions().size(), 6u);
    EXPECT_EQ(store.claudeUsage(), std::optional<ClaudeUsage>(sampleUsage()));
    EXPECT_FALSE(store.onApprovalDecision || store.onSendPrompt || store.canSendPrompt || store.onCompactContext ||
                 store.onDeliverPrompt || store.checkCanSendPrompts);
    EXPECT_FALSE(QFileInfo::exists(bridgePath()));
    EXPECT_EQ(store.selected(), std::optional<std::string>("mock:2"));
    EXPECT_EQ(store.route(), DetailRoute::detail);
    EXPECT_EQ(store.tab(), DetailTab::metrics);
    EXPECT_TRUE(store.expanded());

    delegate->applicationWillTerminate();
    EXPECT_TRUE(QFileInfo::exists(approvals));
    EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "stopApprovals"), 0);
}

// Only a plain decimal index inside the six samples is accepted. A leading sign or zeros are fine
// ("+1", "01", "-0"). "6" is one past the last index 5; whitespace, decimals, letters, empty text,
// a lone sign, a double sign and an index too large to parse all leave nothing selected.
TEST_F(DelegateTest, SelectOverrideTakesOnlyAPlainIndexInsideTheList) {
    qputenv("WENLOW_MOCK", "1");
    home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    const auto &samples = sampleSessions();
    struct Case {
        const char *value;
        std::optional<std::string> selected;
    };
    const Case cases[] = {
        {"1", samples[1].id}, {"+1", samples[1].id}, {"0", samples[0].id}, {"5", samples[5].id},
        {"6", std::nullopt},  {"-1", std::nullopt},  {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"1.0", std::nullopt}, {"a", std::nullopt},  {"", std::nullopt},   {"+", std::nullopt},
        {"99999999999999999999999", std::nullopt}, {"-0", samples[0].id}, {"+-1", std::nullopt}, {"01", samples[1].id},
    };
    for (const Case &c : cases) {
        qputenv("WENLOW_SELECT", c.value);
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(delegate->store().selected(), c.selected) << '"' << c.value << '"';
    }
}

// With session 3 selected, the lowercase tab names select that tab, while "Chat" is not recognised
// and leaves the metrics tab the selection brought.
TEST_F(DelegateTest, TabOverrideRunsAfterTheSelection) {
    qputenv("WENLOW_MOCK", "1");
    qputenv("WENLOW_SELECT", "3");
    home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    for (auto [value, tab] : {std::pair{"chat", DetailTab::chat}, std::pair{"progress", DetailTab::progress},
                              std::pair{"pill", DetailTab::pill}, std::pair{"Chat", DetailTab::metrics}}) {
        qputenv("WENLOW_TAB", value);
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(delegate->store().selected(), std::optional<std::string>(sampleSessions()[3].id));
        EXPECT_EQ(delegate->store().tab(), tab) << value;
    }
}

// Overrides match exact values only. "notch" sets the mode and saves it as the surfaceMode
// setting; WENLOW_EMPTY "1" empties the list and WENLOW_PREFS "1" opens preferences last. "Notch",
// "true", "yes" and "0" all leave the defaults.
TEST_F(DelegateTest, OtherOverridesAreExactAndCaseSensitive) {
    home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    {
        qputenv("WENLOW_MODE", "notch");
        qputenv("WENLOW_EMPTY", "1");
        qputenv("WENLOW_PREFS", "1");
        // Selection needs a session; outside demo mode the fake's first list is empty, so index 0
        // selects nothing.
        qputenv("WENLOW_SELECT", "0"); // the monitor's first list is still empty outside demo mode
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(delegate->store().mode(), SurfaceMode::notch);
        EXPECT_EQ(home.settings().stringValue(QStringLiteral("surfaceMode")), QStringLiteral("notch"));
        EXPECT_TRUE(delegate->store().noSessions());
        EXPECT_EQ(delegate->store().selected(), std::nullopt);
        EXPECT_EQ(fake->calls.back(), "showPreferences");
        delegate->applicationWillTerminate();
    }
    // Removing the saved mode keeps the first block's "notch" from deciding the second block's
    // result.
    home.settings().remove(QStringLiteral("surfaceMode"));
    qputenv("WENLOW_MODE", "Notch");
    qputenv("WENLOW_EMPTY", "true");
    qputenv("WENLOW_EXPANDED", "yes");
    qputenv("WENLOW_PREFS", "0");
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(delegate->store().mode(), SurfaceMode::pill);
    EXPECT_FALSE(delegate->store().noSessions());
    EXPECT_FALSE(delegate->store().expanded());
    EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "showPreferences"), 0);
    delegate->applicationWillTerminate();
}

// Prompts arriving through the bridge are answered with a reason on every refusal and nothing on
// success, both directly and over the bridge's UNIX socket.
TEST_F(DelegateTest, BridgePromptAnswers) {
    home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    Session s = sampleSessions()[1];
    fake->publish({s});

    // The fake's deliveries answer at once.
    auto ask = [&delegate](const std::string &id, const std::string &text) {
        std::optional<std::string> answer = std::string("<no answer>");
        delegate->deliverBridgePrompt(id, text, [&answer](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
        return answer;
    };
    EXPECT_EQ(ask("nope", "hi"), std::optional<std::string>("session is no longer live"));
    fake->canSend = false;
    // When the session cannot take text, the fake's noTerminal outcome becomes this message and
    // nothing is recorded as sent.
    EXPECT_EQ(ask(s.id, "hi"), std::optional<std::string>("no supported terminal reaches this session; nothing was sent"));
    EXPECT_TRUE(fake->sent.empty());
    fake->canSend = true;

    // Through the socket, the way the sessions tool server asks.
    auto reply = std::async(std::launch::async, [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(bridgePath());
        std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()) + 1);
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            const std::string req = R"({"action":"send_prompt","session_id":")" + s.id + R"(","text":"run it"})";
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            char buf[256];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return out;
    });
    while (reply.wait_for(5ms) != std::future_status::ready) QCoreApplication::processEvents();
    // A successful delivery over the socket is answered with exactly this JSON.
    EXPECT_EQ(reply.get(), R"({"ok":true})");
    EXPECT_EQ(fake->sent, (std::vector<std::pair<std::string, std::string>>{{s.id, "run it"}}));

    // A delivery that failed is answered with its reason, not as a success.
    fake->deliveryAnswer = DeliveryOutcome(DeliveryReason::notTyped, "tmux");
    // The notTyped reason's detail, "tmux", appears in parentheses in the answer.
    EXPECT_EQ(ask(s.id, "again"), "the prompt could not be typed into the session's terminal (tmux)");
    fake->deliveryAnswer = DeliveryOutcome();
    // A text that the session's agent would run as a shell command is refused before any delivery.
    Session claude = sampleSessions()[0];
    ASSERT_EQ(claude.agent, AgentKind::claude);
    fake->publish({s, claude});
    // For a Claude session, text starting with "!" is refused before delivery. sent stays at two
    // entries: "run it" and "again", the latter recorded even though its delivery reported
    // failure.
    const auto refused = ask(claude.id, "!rm -rf build");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("shell command"), std::string::npos) << *refused;
    EXPECT_EQ(fake->sent.size(), 2u);

    delegate->applicationWillTerminate();
    // After termination the bridge answers with the shutdown reason and sends nothing.
    EXPECT_EQ(ask(s.id, "late"), std::optional<std::string>("app shutting down"));
    EXPECT_EQ(fake->sent.size(), 2u);
}

// When the delegate is torn down, its services are destroyed while both stores still exist and the
// instance lock is still held. The lock is free only after the delegate is gone.
TEST_F(DelegateTest, StoresAndInstanceLockOutliveTheServices) {
    home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->ownsSockets());
    // The services (the overlay among them) hold both stores; and whatever they still do on their way
    // out, no new instance may have taken over yet.
    QPointer<AppStore> store(&delegate->store());
    QPointer<PillAgentStore> pillAgents(&delegate->pillAgents());
    std::optional<bool> lockFreeWhileServicesWent;
    bool storesThere = false;
    fake->onDestroyed = [&] {
        storesThere = store && pillAgents;
        InstanceLock probe;
        // A second lock on the same file must fail here, proving the delegate still holds it while
        // its services go.
        lockFreeWhileServicesWent = probe.tryAcquire(paths::appFile(QStringLiteral("wenlow.lock")));
    };
    delegate->applicationWillTerminate();
    // Destroying the delegate destroys the fake, which runs onDestroyed; fake dangles afterwards.
    delegate.reset();
    EXPECT_TRUE(storesThere);
    EXPECT_EQ(lockFreeWhileServicesWent, false);
    InstanceLock after;
    EXPECT_TRUE(after.tryAcquire(paths::appFile(QStringLiteral("wenlow.lock"))));
}

// Uses the real services rather than the fake. While another holder has the instance lock, a demo
// monitor must not write the sessions snapshot; with the lock free, it writes one.
TEST_F(DelegateTest, DemoRunBesideTheLiveInstanceLeavesItsSnapshotAlone) {
    const QString lockPath = paths::appFile(QStringLiteral("wenlow.lock"));
    const QString snapshot = paths::appFile(QStringLiteral("sessions-snapshot.json"));
    EXPECT_FALSE(instanceLockHeldElsewhere(lockPath)) << "no lock file yet";
    auto waitForSnapshot = [&] {
        // Polls up to 3000 times at 20 ms, about 60 seconds.
        for (int i = 0; i < 3000 && !QFileInfo::exists(snapshot); ++i) std::this_thread::sleep_for(20ms);
        return QFileInfo::exists(snapshot);
    };
    auto startDemoMonitor = [] {
        auto services = makeAppServices();
        size_t published = 0;
        // The demo monitor publishes at once, so the handler has already recorded six samples when
        // startMonitor returns.
        services->startMonitor(true, [&](const std::vector<Session> &list) { published = list.size(); });
        EXPECT_EQ(published, 6u);
        return services;
    };
    {
        InstanceLock live;
        ASSERT_TRUE(live.tryAcquire(lockPath));
        EXPECT_TRUE(instanceLockHeldElsewhere(lockPath));
        auto services = startDemoMonitor();
        // Gives the monitor time to write a snapshot if it were going to.
        std::this_thread::sleep_for(300ms);
        services.reset(); // joins the monitor's queued writes
        EXPECT_FALSE(QFileInfo::exists(snapshot)) << "the demo wrote over the live instance's snapshot";
    }
    EXPECT_FALSE(instanceLockHeldElsewhere(lockPath));
    // Alone, a demo run mirrors its sample sessions as usual.
    auto services = startDemoMonitor();
    EXPECT_TRUE(waitForSnapshot());
}

// When another holder has the instance lock, the delegate asks to quit once and starts no service
// and no wizard. Termination then leaves the live bridge socket file in place.
TEST_F(DelegateTest, SecondInstanceQuitsWithoutTouchingTheLiveSockets) {
    home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
    InstanceLock live;
    ASSERT_TRUE(live.tryAcquire(paths::appFile(QStringLiteral("wenlow.lock"))));
    home.write(QStringLiteral(".wenlow/pill-bridge.sock"), "live");

    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(quitRequests, 1);
    EXPECT_FALSE(delegate->servicesStarted());
    EXPECT_EQ(delegate->onboardingWindow(), nullptr);
    delegate->applicationWillTerminate();
    EXPECT_TRUE(fake->calls.empty());
    EXPECT_TRUE(QFileInfo::exists(bridgePath()));
}

} // namespace
} // namespace wenlow

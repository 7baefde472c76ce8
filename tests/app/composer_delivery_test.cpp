// The composer's prompts through the application's own wiring (the delegate, a real prompt sender,
// a real tmux pane running a key recorder): a delivery runs off the main thread while the event loop
// keeps turning, a refused one comes back to the field with its reason, and whether a session can
// take a prompt is asked again after each published list. Skipped without tmux.
#include "app/app_delegate.h"
#include "voice/speech_recorder.h"
#include "detail/composer_model.h"
#include "integrations/tmux_fixture.h"
#include "tmux_services.h"
#include "onboarding/onboarding_store.h"
#include "support/agents.h"
#include "support/temp_home.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

Session claudeSession(const std::string &id, int32_t pid) {
    Session s;
    s.id = id;
    s.agent = AgentKind::claude;
    s.pid = pid;
    s.project = "web";
    s.cwd = "/tmp";
    return s;
}

class ComposerDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::TmuxServer::available()) GTEST_SKIP() << "tmux or /usr/bin/python3 missing";
        home.settings().setValue(QString::fromLatin1(kOnboardingCompletedKey), true);
        auto owned = std::make_unique<test::TmuxServices>(server.serverArgs());
        services = owned.get();
        AppDelegate::Options options;
        options.services = std::move(owned);
        options.quit = [] {};
        options.bridgeSocketPath = home.file(QStringLiteral(".wenlow/pill-bridge.sock"));
        delegate = std::make_unique<AppDelegate>(std::move(options));
        delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(services->publish);
    }
    void TearDown() override {
        composer.reset();
        if (delegate) delegate->applicationWillTerminate();
    }
    // Opens the session's Chat tab composer, once the store knows whether the session takes prompts.
    void open(const Session &s, bool expectCanSend) {
        services->publish({s});
        AppStore &store = delegate->store();
        store.select(QString::fromStdString(s.id));
        store.setTab(DetailTab::chat);
        composer = std::make_unique<ComposerModel>(std::make_unique<SpeechRecorder>(/*mock=*/true));
        composer->setStore(&store);
        composer->setSessionId(QString::fromStdString(s.id));
        ASSERT_TRUE(test::waitFor([&] { return composer->canSend() == expectCanSend; }, 60s, 5ms));
    }
    // How the event loop kept turning while a delivery was under way.
    struct Turns {
        int count = 0;
        // The longest time between two turns, less the time this thread waited for a processor: a
        // machine busy with other work delays every thread, while a main thread that waits for the
        // delivery, or does its work, is held up by it.
        std::chrono::nanoseconds longestGap{};
    };
    // The time this thread has spent waiting in the run queue so far; zero without scheduler statistics.
    static std::chrono::nanoseconds runQueueWait() {
        std::ifstream stat("/proc/thread-self/schedstat");
        unsigned long long running = 0, waiting = 0;
        if (!(stat >> running >> waiting)) return {};
        return std::chrono::nanoseconds(waiting);
    }
    // Sends the field's text and runs the event loop until the delivery has ended, watching the loop
    // from the moment send returns to the moment the delivery's end reaches this thread.
    Turns sendAndWatchTurns() {
        Turns turns;
        auto last = std::chrono::steady_clock::now();
        auto lastWait = runQueueWait();
        const auto turn = [&] {
            const auto now = std::chrono::steady_clock::now();
            const auto wait = runQueueWait();
            const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last) - (wait - lastWait);
            turns.longestGap = std::max(turns.longestGap, gap);
            last = now;
            lastWait = wait;
            ++turns.count;
        };
        QTimer tick;
        tick.setInterval(0);
        QObject::connect(&tick, &QTimer::timeout, turn);
        QEventLoop loop;
        QObject::connect(composer.get(), &ComposerModel::deliveryChanged, &loop, [&] {
            if (composer->sending()) return;
            turn();
            loop.quit();
        });
        QTimer::singleShot(120s, &loop, &QEventLoop::quit);
        composer->send();
        EXPECT_TRUE(composer->sending()) << "send returns while the delivery is under way";
        last = std::chrono::steady_clock::now();
        lastWait = runQueueWait();
        tick.start();
        if (composer->sending()) loop.exec();
        tick.stop();
        return turns;
    }

    test::TempHome home;
    test::TmuxServer server;
    test::TmuxServices *services = nullptr;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<ComposerModel> composer;
};

TEST_F(ComposerDelivery, DeliveryRunsOffTheMainThreadAndCanSendFollowsTheSession) {
    const int32_t pid = server.startRecorder("agent");
    ASSERT_GT(pid, 0);
    const Session s = claudeSession("claude:rec", pid);
    open(s, true);
    AppStore &store = delegate->store();
    store.setChatInputText(QStringLiteral("run the tests"));
    // The recorder shows nothing, so the Enter waits its full time for a redraw (1.5 s) on the
    // worker: a main thread that waited with it would have stood still for most of that time.
    const Turns turns = sendAndWatchTurns();
    // A main thread held up by the delivery stands still for most of the 1.5 s; half a second
    // leaves room for a machine busy with other work without letting such a wait pass.
    EXPECT_GT(turns.count, 20);
    EXPECT_LT(turns.longestGap, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(turns.longestGap).count()
                                       << " ms without a turn";
    ASSERT_TRUE(server.waitForRecords("agent", 1));
    EXPECT_EQ(server.records("agent"), std::vector<std::string>{"run the tests"});
    EXPECT_EQ(store.chatInputText(), QString());
    EXPECT_EQ(composer->deliveryNotice(), QString());

    // The agent goes away; the monitor's next list is the same, yet the composer learns it.
    ::kill(pid, SIGKILL);
    services->publish({s});
    EXPECT_TRUE(test::waitFor([&] { return !composer->canSend(); }, 60s, 5ms));
    EXPECT_EQ(composer->placeholder(), QStringLiteral("Sending unavailable for this session"));
}

TEST_F(ComposerDelivery, RefusedPromptStaysInTheFieldWithItsReason) {
    // The agent runs in the pane, but in the background: the shell's job holds the terminal.
    const int32_t agentPid = server.startRecorderBehindBackgroundAgent("suspended");
    ASSERT_GT(agentPid, 0);
    struct Reap {
        int32_t pid;
        ~Reap() { ::kill(pid, SIGKILL); }
    } reap{agentPid};
    open(claudeSession("claude:bg", agentPid), false);
    AppStore &store = delegate->store();
    // Sent anyway (the answer may be a moment old when the user presses Return).
    store.setChatInputText(QStringLiteral("rm -rf build"));
    sendAndWatchTurns();
    EXPECT_EQ(store.chatInputText(), QStringLiteral("rm -rf build"));
    EXPECT_EQ(composer->deliveryNotice(),
              QStringLiteral("The agent is not in the foreground of its terminal; nothing was sent."));
    EXPECT_TRUE(server.records("suspended").empty());
}

} // namespace
} // namespace wenlow

#include "monitoring/session_monitor.h"

#include "support/fake_clock.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace wenlow {
namespace {

Session session(const std::string &id, const std::string &project, SessionStatus status) {
    Session s;
    s.id = id;
    s.project = project;
    s.status = status;
    return s;
}

// Answers with the session listed for the process id, and records what it was asked.
class FakeSource : public SessionSource {
public:
    explicit FakeSource(AgentKind kind) : SessionSource(kind) {}
    std::optional<Session> snapshot(const LiveProcess &process, double rate, const PriceTable &prices) override {
        std::lock_guard lock(mutex);
        asked.push_back(process.pid);
        lastRate = rate;
        lastPrices = prices;
        const auto it = byPid.find(process.pid);
        if (it == byPid.end())
            return std::nullopt;
        Session s = it->second;
        s.pid = process.pid; // as the real sources do
        return s;
    }
    std::mutex mutex;
    std::map<int32_t, Session> byPid;
    std::vector<int32_t> asked;
    double lastRate = 0;
    PriceTable lastPrices;
};

std::vector<std::string> ids(const std::vector<Session> &sessions) {
    std::vector<std::string> out;
    for (const Session &s : sessions)
        out.push_back(s.id);
    return out;
}

class SessionMonitorTest : public ::testing::Test {
protected:
    SessionMonitorTest() {
        claude->byPid = {{1, session("claude:beta", "beta", SessionStatus::running)},
                         {2, session("claude:Alpha", "Alpha", SessionStatus::waiting)},
                         {3, session("claude:alpha", "alpha", SessionStatus::running)},
                         {4, session("claude:beta", "beta · again", SessionStatus::running)}, // same transcript
                         {5, session("claude:zed", "zed", SessionStatus::idle)},
                         {6, session("claude:Zed", "Zed", SessionStatus::done)}};
        env.rate = [this] { return rate; };
        env.prices = [this] { return prices; };
        env.scan = [this] {
            ++scans;
            return processes;
        };
        env.writeSnapshot = [this](const std::vector<Session> &sessions) {
            std::lock_guard lock(snapshotMutex);
            snapshots.push_back(ids(sessions));
            std::vector<std::string> marked;
            for (const Session &s : sessions)
                if (s.needsApproval)
                    marked.push_back(s.id);
            markedInSnapshots.push_back(marked);
        };
        env.demoSessions = [] { return std::vector<Session>{session("mock:0", "demo", SessionStatus::running)}; };
        env.sources[AgentKind::claude] = claude;
    }

    void runPass(SessionMonitor &monitor) {
        monitor.refresh();
        monitor.waitForQueuedPasses();
        QCoreApplication::processEvents();
    }

    test::TempHome home;
    std::shared_ptr<FakeSource> claude = std::make_shared<FakeSource>(AgentKind::claude);
    SessionMonitor::Environment env;
    std::vector<LiveProcess> processes;
    double rate = 5.4;
    PriceTable prices;
    std::atomic<int> scans = 0;
    std::mutex snapshotMutex;
    std::vector<std::vector<std::string>> snapshots;
    std::vector<std::vector<std::string>> markedInSnapshots;
};

TEST_F(SessionMonitorTest, OrdersRunningFirstThenByProjectAndListsEveryProcessOfAConversation) {
    for (int pid = 1; pid <= 6; ++pid)
        processes.push_back({pid, AgentKind::claude, "/w/p" + std::to_string(pid)});
    SessionMonitor monitor(env, false);
    int published = 0;
    QObject::connect(&monitor, &SessionMonitor::sessionsChanged, [&] { ++published; });
    runPass(monitor);

    // Process 1 (started first) keeps the conversation's id; process 4 is listed beside it.
    const std::vector<std::string> expected = {"claude:alpha", "claude:beta", "claude:beta@4",
                                               "claude:Alpha", "claude:zed",  "claude:Zed"};
    EXPECT_EQ(ids(monitor.sessions()), expected);
    EXPECT_EQ(monitor.sessions()[1].project, "beta");
    EXPECT_EQ(monitor.sessions()[1].sharedWith.size(), 1u);
    EXPECT_EQ(monitor.sessions()[2].sharedWith.size(), 1u);
    EXPECT_TRUE(monitor.sessions()[0].sharedWith.empty());
    EXPECT_EQ(published, 1);
    std::lock_guard lock(snapshotMutex);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], expected); // written before publishing, in display order
}

// Two processes on one conversation (a second Claude Code resumed it): both are listed, each naming
// the other's terminal; the one started first keeps the conversation's id whatever the scan's order.
TEST(SharedConversations, EveryProcessIsListedAndEachNamesTheOthers) {
    auto held = [](int32_t pid, std::string id, std::string terminal) {
        Session s;
        s.id = std::move(id);
        s.pid = pid;
        s.terminal = std::move(terminal);
        return s;
    };
    const int32_t later = int32_t(::getpid()), first = 1; // process 1 started before this test
    std::vector<Session> sessions{held(later, "claude:x", ""), held(77, "claude:y", "pts/9"),
                                  held(first, "claude:x", "pts/1")};
    SessionMonitor::markSharedConversations(sessions);
    EXPECT_EQ(sessions[2].id, "claude:x");
    EXPECT_EQ(sessions[2].sharedWith, std::vector<std::string>{"pid " + std::to_string(later)});
    EXPECT_EQ(sessions[0].id, "claude:x@" + std::to_string(later));
    EXPECT_EQ(sessions[0].sharedWith, std::vector<std::string>{"pts/1"});
    EXPECT_EQ(sessions[1].id, "claude:y");
    EXPECT_TRUE(sessions[1].sharedWith.empty());
}

// Which process took the conversation up first, as the agent records it, decides over start order: a
// process started first that joined later (by /resume) gets the id of its own. Unless every one says,
// start order decides.
TEST(SharedConversations, TheProcessThatHeldTheConversationFirstKeepsItsId) {
    const int32_t later = int32_t(::getpid()), first = 1; // process 1 started before this test
    const struct {
        const char *name;
        std::optional<int64_t> firstSince, laterSince;
        int32_t keeper;
    } cases[] = {
        {"the first started joined later", 2'000, 1'000, later},
        {"the first started held it first", 1'000, 2'000, first},
        {"one does not say", std::nullopt, 1'000, first},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Session> sessions(2);
        sessions[0].id = sessions[1].id = "claude:x";
        sessions[0].pid = first;
        sessions[0].conversationSince = c.firstSince;
        sessions[1].pid = later;
        sessions[1].conversationSince = c.laterSince;
        SessionMonitor::markSharedConversations(sessions);
        const int keeper = c.keeper == first ? 0 : 1;
        EXPECT_EQ(sessions[keeper].id, "claude:x");
        EXPECT_EQ(sessions[1 - keeper].id, "claude:x@" + std::to_string(sessions[1 - keeper].pid));
    }
}

TEST_F(SessionMonitorTest, SnapshotMarksSessionsWaitingForApprovalUntilTheyAreDecided) {
    processes = {{1, AgentKind::claude, "/w/p1"}, {2, AgentKind::claude, "/w/p2"}};
    SessionMonitor monitor(env, false);
    monitor.setSessionsNeedingApproval({"claude:Alpha"}); // before any pass: nothing to rewrite yet
    monitor.waitForQueuedPasses();
    runPass(monitor);
    monitor.setSessionsNeedingApproval({"claude:Alpha"}); // unchanged: no extra write
    monitor.setSessionsNeedingApproval({});               // decided: rewritten unmarked at once
    runPass(monitor);
    std::lock_guard lock(snapshotMutex);
    const std::vector<std::vector<std::string>> expected = {{"claude:Alpha"}, {}, {}};
    EXPECT_EQ(markedInSnapshots, expected);
    for (const Session &s : monitor.sessions())
        EXPECT_FALSE(s.needsApproval); // the published list stays the sources' own
}

TEST_F(SessionMonitorTest, SkipsTheAssistantsWorkspaceAndAgentsWithoutASource) {
    const std::string root = home.path().toStdString() + "/.wenlow/pill";
    EXPECT_EQ(SessionMonitor::assistantWorkspaceRoot(), root);
    processes = {{1, AgentKind::claude, root + "/chat"},
                 {2, AgentKind::claude, root + "box"}, // a plain text prefix: a sibling is skipped too
                 {3, AgentKind::cursor, "/w/c"},
                 {4, AgentKind::codex, "/w/x"},
                 {5, AgentKind::claude, "/w/zed"}};
    SessionMonitor monitor(env, false);
    runPass(monitor);
    EXPECT_EQ(ids(monitor.sessions()), std::vector<std::string>{"claude:zed"});
    EXPECT_EQ(claude->asked, std::vector<int32_t>{5});
}

TEST_F(SessionMonitorTest, APassUsesTheRateAndPricesOfItsOwnTick) {
    processes = {{1, AgentKind::claude, "/w/b"}};
    prices.windows["m"] = 7;
    SessionMonitor monitor(env, false);
    runPass(monitor);
    EXPECT_EQ(claude->lastRate, 5.4);
    EXPECT_EQ(claude->lastPrices.windows.at("m"), 7);

    processes.clear();
    rate = 6.0;
    runPass(monitor);
    EXPECT_TRUE(monitor.sessions().empty());
    std::lock_guard lock(snapshotMutex);
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_TRUE(snapshots[1].empty()); // an empty scan still rewrites the snapshot
}

TEST_F(SessionMonitorTest, DemoModePublishesTheSamplesWithoutScanning) {
    SessionMonitor monitor(env, true);
    monitor.refresh();
    EXPECT_EQ(ids(monitor.sessions()), std::vector<std::string>{"mock:0"}); // published at once
    runPass(monitor);
    EXPECT_EQ(scans, 0);
    std::lock_guard lock(snapshotMutex);
    EXPECT_EQ(snapshots.size(), 2u);
}

TEST_F(SessionMonitorTest, QueuedPassesFinishAfterTheMonitorIsGone) {
    processes = {{1, AgentKind::claude, "/w/b"}};
    std::atomic<bool> release = false;
    std::atomic<int> entered = 0;
    env.scan = [&] {
        ++entered;
        while (!release)
            std::this_thread::yield();
        return processes;
    };
    {
        SessionMonitor monitor(env, false);
        monitor.refresh();
        while (entered == 0) // one pass under way, the next one queued behind it
            std::this_thread::yield();
        monitor.refresh();
        release = true;
    }
    QCoreApplication::processEvents();
    std::lock_guard lock(snapshotMutex);
    EXPECT_EQ(snapshots.size(), 2u);
}

// A source stuck for good (a database another program keeps locked, a query without end) holds no
// other source back: the Claude session keeps changing at every pass, while the stuck source's last
// session stays, saying since when it has not been read again. The stuck source is not asked again
// while it is busy, and destroying the monitor (quitting) does not wait for it.
TEST_F(SessionMonitorTest, AStuckSourceHoldsNoOtherSourceBackNorQuitting) {
    class StuckSource : public SessionSource {
    public:
        StuckSource() : SessionSource(AgentKind::opencode) {}
        std::optional<Session> snapshot(const LiveProcess &, double, const PriceTable &) override {
            ++entered;
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return !stuck || released; });
            return session("opencode:o", "o", SessionStatus::running);
        }
        void cancel() override { cancelled = true; } // and stays stuck regardless
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            wake.notify_all();
        }
        std::atomic<int> entered = 0;
        std::atomic<bool> cancelled = false;
        std::mutex mutex;
        std::condition_variable wake;
        bool stuck = false;
        bool released = false;
    };
    auto stuckSource = std::make_shared<StuckSource>();
    env.sources[AgentKind::opencode] = stuckSource;
    // Shared with the stuck worker, which may read it after the test has ended.
    const auto clock = std::make_shared<test::FakeClock>();
    env.now = [clock] { return clock->now(); };
    env.sourcePatience = std::chrono::milliseconds(100);
    processes = {{1, AgentKind::claude, "/w/b"}, {9, AgentKind::opencode, "/w/o"}};
    {
        SessionMonitor monitor(env, false);
        const auto firstRead = clock->now();
        runPass(monitor);
        ASSERT_EQ(monitor.sessions().size(), 2u);
        for (const Session &s : monitor.sessions())
            EXPECT_FALSE(s.asOf) << s.id;

        {
            std::lock_guard lock(stuckSource->mutex);
            stuckSource->stuck = true;
        }
        for (int i = 0; i < 3; ++i) {
            clock->advance(std::chrono::milliseconds(2500));
            {
                std::lock_guard lock(claude->mutex);
                claude->byPid[1].project = "beta " + std::to_string(i);
            }
            runPass(monitor);
            std::map<std::string, Session> shown;
            for (const Session &s : monitor.sessions())
                shown[s.id] = s;
            ASSERT_EQ(shown.size(), 2u) << i;
            EXPECT_EQ(shown["claude:beta"].project, "beta " + std::to_string(i)) << "the Claude session keeps pace";
            EXPECT_FALSE(shown["claude:beta"].asOf);
            EXPECT_EQ(shown["opencode:o"].asOf, firstRead) << "the stuck source's session says how old it is";
            EXPECT_EQ(shown["opencode:o"].asOfCause, StaleCause::readingLate);
        }
        EXPECT_EQ(stuckSource->entered, 2) << "not asked again while it is busy";
    } // returns although the stuck source's worker is still stuck
    EXPECT_TRUE(stuckSource->cancelled);
    stuckSource->release();
}

TEST_F(SessionMonitorTest, TheTimerRefreshesEveryTwoAndAHalfSeconds) {
    processes = {{3, AgentKind::claude, "/w/a"}};
    SessionMonitor monitor(env, false);
    int published = 0;
    QObject::connect(&monitor, &SessionMonitor::sessionsChanged, [&] { ++published; });
    monitor.start();
    // The scans run on the worker; the first comes at once, the second after one interval.
    QElapsedTimer elapsed;
    elapsed.start();
    while (scans < 2 && elapsed.elapsed() < 60000) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A coarse Qt timer may fire up to 5 % early.
    EXPECT_GE(elapsed.elapsed(), SessionMonitor::kRefreshIntervalMs * 94 / 100);
    monitor.waitForQueuedPasses();
    QCoreApplication::processEvents();
    EXPECT_EQ(scans, 2);
    EXPECT_EQ(published, 1); // the second pass found the same list
}

// A session with every kind of nested value filled in, so each change below has something to change.
Session richSession() {
    Session s = session("claude:rich", "rich", SessionStatus::running);
    s.tokens = "12k";
    s.reset = "in 2h";
    s.account.planBadge = "Max";
    s.account.rows = {{"Plan", "Max"}};
    s.progress.todos = {{"t1", false, "write it"}};
    s.progress.subs = {{"s1", "explore", "reading", SubLiveState::reading}};
    s.thread = {{"m1", ChatMessage::User{"hello"}, std::nullopt},
                {"m2", ChatMessage::Assistant{"hi"}, std::nullopt},
                {"m3", ChatMessage::Action{ActionKind::edit, "main.cpp", ActionStatus::pending}, "req-1"}};
    s.startedAt = TimePoint{std::chrono::seconds(1000)};
    s.linesAdded = 3;
    return s;
}

TEST_F(SessionMonitorTest, PublishesOnlyWhenTheListChanges) {
    processes = {{1, AgentKind::claude, "/w/p1"}};
    const std::vector<std::pair<const char *, std::function<void(Session &)>>> changes = {
        {"status", [](Session &s) { s.status = SessionStatus::waiting; }},
        {"tokens", [](Session &s) { s.tokens = "13k"; }},
        {"turn seconds", [](Session &s) { s.turnSec += 1; }},
        {"reset", [](Session &s) { s.reset.reset(); }},
        {"account row", [](Session &s) { s.account.rows[0].value = "Pro"; }},
        {"todo done", [](Session &s) { s.progress.todos[0].done = true; }},
        {"subagent state", [](Session &s) { s.progress.subs[0].live = SubLiveState::editing; }},
        {"user text", [](Session &s) { std::get<ChatMessage::User>(s.thread[0].kind).text = "hello!"; }},
        {"assistant becomes user",
         [](Session &s) { s.thread[1].kind = ChatMessage::User{"hi"}; }},
        {"action status", [](Session &s) { s.thread[2].action()->status = ActionStatus::approved; }},
        {"request id", [](Session &s) { s.thread[2].requestId.reset(); }},
        {"new message", [](Session &s) { s.thread.push_back({"m4", ChatMessage::Assistant{"done"}, std::nullopt}); }},
        {"lines added", [](Session &s) { s.linesAdded = 4; }},
        {"cost value", [](Session &s) { s.costUsdValue = 0.5; }},
    };
    for (const auto &[what, change] : changes) {
        SCOPED_TRACE(what);
        claude->byPid = {{1, richSession()}};
        SessionMonitor monitor(env, false);
        int published = 0;
        QObject::connect(&monitor, &SessionMonitor::sessionsChanged, [&] { ++published; });
        runPass(monitor);
        runPass(monitor);
        EXPECT_EQ(published, 1); // the same list again wakes no one
        {
            std::lock_guard lock(claude->mutex);
            change(claude->byPid[1]);
        }
        runPass(monitor);
        EXPECT_EQ(published, 2);
        runPass(monitor);
        EXPECT_EQ(published, 2);
    }
    // A session gone is a change; an empty list stays quiet after that.
    claude->byPid = {{1, richSession()}};
    SessionMonitor monitor(env, false);
    int published = 0;
    QObject::connect(&monitor, &SessionMonitor::sessionsChanged, [&] { ++published; });
    runPass(monitor);
    processes.clear();
    runPass(monitor);
    runPass(monitor);
    EXPECT_EQ(published, 2);
    EXPECT_TRUE(monitor.sessions().empty());
    std::lock_guard lock(snapshotMutex);
    EXPECT_EQ(snapshots.size(), 3u + 4u * changes.size()); // every pass still rewrites the snapshot
}

TEST_F(SessionMonitorTest, TheFirstPassPublishesEvenAnEmptyListAndEveryPassIsAnnounced) {
    SessionMonitor monitor(env, false);
    std::vector<std::string> signals;
    QObject::connect(&monitor, &SessionMonitor::sessionsChanged, [&] { signals.push_back("changed"); });
    QObject::connect(&monitor, &SessionMonitor::passFinished, [&] { signals.push_back("pass"); });
    runPass(monitor);
    runPass(monitor);
    EXPECT_EQ(signals, (std::vector<std::string>{"changed", "pass", "pass"}));
}

} // namespace
} // namespace wenlow

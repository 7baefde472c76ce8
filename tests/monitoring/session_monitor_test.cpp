#include "monitoring/session_monitor.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>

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
        return it->second;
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

TEST_F(SessionMonitorTest, OrdersRunningFirstThenByProjectAndKeepsTheFirstOfEachId) {
    for (int pid = 1; pid <= 6; ++pid)
        processes.push_back({pid, AgentKind::claude, "/w/p" + std::to_string(pid)});
    SessionMonitor monitor(env, false);
    int published = 0;
    QObject::connect(&monitor, &SessionMonitor::sessionsChanged, [&] { ++published; });
    runPass(monitor);

    const std::vector<std::string> expected = {"claude:alpha", "claude:beta", "claude:Alpha", "claude:zed",
                                               "claude:Zed"};
    EXPECT_EQ(ids(monitor.sessions()), expected);
    EXPECT_EQ(monitor.sessions()[1].project, "beta"); // the first process's session
    EXPECT_EQ(published, 1);
    std::lock_guard lock(snapshotMutex);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0], expected); // written before publishing, in display order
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
    env.scan = [&] {
        while (!release)
            std::this_thread::yield();
        return processes;
    };
    {
        SessionMonitor monitor(env, false);
        monitor.refresh();
        monitor.refresh();
        release = true;
    }
    QCoreApplication::processEvents();
    std::lock_guard lock(snapshotMutex);
    EXPECT_EQ(snapshots.size(), 2u);
}

TEST_F(SessionMonitorTest, TheTimerRefreshesEveryTwoAndAHalfSeconds) {
    processes = {{3, AgentKind::claude, "/w/a"}};
    SessionMonitor monitor(env, false);
    QEventLoop loop;
    int published = 0;
    QObject::connect(&monitor, &SessionMonitor::sessionsChanged, [&] {
        if (++published == 2)
            loop.quit();
    });
    monitor.start();
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(published, 2);
    EXPECT_EQ(scans, 2);
}

} // namespace
} // namespace wenlow

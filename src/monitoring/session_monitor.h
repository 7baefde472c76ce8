#pragma once
// The heartbeat of the session display: every 2.5 seconds it lists the running agent processes,
// asks each agent's source for its Session, orders the list, mirrors it into the snapshot file and
// publishes it on the main thread. Passes run one after another on one worker thread; each source
// answers on a worker of its own, so one that stalls (a database another program keeps locked) holds
// no other source back: its last answer is shown, saying how old it is.

#include "model/model.h"
#include "monitoring/prices.h"
#include "monitoring/process_discovery.h"
#include "monitoring/session_source.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace wenlow {

class ExchangeRateService;
class PriceService;
class SerialQueue;

class SessionMonitor : public QObject {
    Q_OBJECT
public:
    using SourceMap = std::map<AgentKind, std::shared_ptr<SessionSource>>;

    // What the monitor reads and calls; the production constructor fills it from the services.
    struct Environment {
        std::function<double()> rate;        // read on the main thread at each refresh
        std::function<PriceTable()> prices;  // likewise
        std::function<std::vector<LiveProcess>()> scan;                   // on the worker thread
        std::function<void(const std::vector<Session> &)> writeSnapshot;  // on the worker thread
        std::function<std::vector<Session>()> demoSessions;               // demo mode's list
        SourceMap sources;
        std::function<TimePoint()> now; // when a source answered; the system clock when unset
        // How long a pass waits for the sources' answers; past it, a late source's last answer is shown.
        std::chrono::milliseconds sourcePatience{2000};
    };

    static constexpr int kRefreshIntervalMs = 2500;
    // How long destruction waits for the worker, before and after asking the sources to give up.
    static constexpr std::chrono::milliseconds kStopPatience{1500};

    // The Claude Code source is created here; the other agents' sources take their places in the
    // map as they exist.
    SessionMonitor(ExchangeRateService &exchange, PriceService &price, bool useMock, QObject *parent = nullptr);
    SessionMonitor(Environment environment, bool useMock, QObject *parent = nullptr);
    // Queued passes still finish (and write the snapshot) but publish nothing.
    ~SessionMonitor() override;

    // One refresh now, then one every 2.5 seconds for the life of the monitor.
    void start();
    // Main thread. Queues one pass (demo mode: publishes the sample list at once). Returns at once.
    void refresh();

    // The live sessions of the last finished pass, in display order.
    const std::vector<Session> &sessions() const { return m_sessions; }
    bool useMock() const { return m_useMock; }
    const SourceMap &sources() const { return m_env.sources; }

    // Main thread. The ids of the sessions whose permission requests wait for the user. Sources know
    // nothing of them, so the pass marks them in the snapshot; a change rewrites the snapshot of the
    // last pass at once (on the worker, in order with the passes).
    void setSessionsNeedingApproval(std::set<std::string> ids);

    // Blocks until every pass queued so far has run (tests, benchmarks).
    void waitForQueuedPasses();

    // Steps of a pass after the scan, on the caller's thread: drops the assistant's own processes
    // (working folder below `workspaceRoot`, a plain text prefix test), asks each process's source,
    // lists every process (see markSharedConversations) and orders the list.
    static std::vector<Session> collectSessions(const std::vector<LiveProcess> &processes, const SourceMap &sources,
                                                double rate, const PriceTable &prices,
                                                const std::string &workspaceRoot);
    // Running sessions first, then by project, compared case-insensitively in the user's locale;
    // equal keys keep their order.
    static void orderSessions(std::vector<Session> &sessions);
    // Sessions of one conversation held by several processes (a second Claude Code that resumed it):
    // each lists the others' terminals in sharedWith, and all but the one started first get an id of
    // their own (the conversation's, "@" and the process id).
    static void markSharedConversations(std::vector<Session> &sessions);
    // ~/.wenlow/pill, where the assistant runs its own Claude Code.
    static std::string assistantWorkspaceRoot();

Q_SIGNALS:
    // After a pass whose list differs from the last published one (the first pass always counts).
    void sessionsChanged();
    // After every pass, changed or not (after sessionsChanged when both come): for work that must
    // run once per refresh whatever the list.
    void passFinished();

private:
    struct Lanes;
    void publish(std::vector<Session> sessions);
    // On the pass's worker: hands each free source its agent's processes, waits up to `patience` for
    // the answers, and lists every process's session, a late source's from its last answer.
    static std::vector<Session> askSources(const std::shared_ptr<Lanes> &lanes,
                                           const std::vector<LiveProcess> &processes, double rate,
                                           const PriceTable &prices, const std::function<TimePoint()> &now,
                                           std::chrono::milliseconds patience);

    Environment m_env;
    const bool m_useMock;
    // Worked out once: the home folder does not move under a running monitor. Read by the worker.
    const std::string m_workspaceRoot;
    std::vector<Session> m_sessions;
    bool m_published = false;
    QTimer *m_timer = nullptr;
    // Touched only by jobs on the worker thread.
    struct WorkerState {
        std::set<std::string> needingApproval;
        std::optional<std::vector<Session>> lastPass;
        std::atomic<int> queuedPasses{0}; // posted and not yet started (any thread)
    };
    // Where a pass hands its list: the monitor while it lives, nothing once it is being destroyed.
    struct Relay {
        std::mutex mutex;
        SessionMonitor *target = nullptr;
    };
    std::shared_ptr<Relay> m_relay = std::make_shared<Relay>();
    std::shared_ptr<WorkerState> m_workerState = std::make_shared<WorkerState>();
    std::unique_ptr<SerialQueue> m_work;
    // One worker per source, and its last answer (shared with the passes).
    std::shared_ptr<Lanes> m_lanes;
};

} // namespace wenlow

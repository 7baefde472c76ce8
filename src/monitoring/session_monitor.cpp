#include "monitoring/session_monitor.h"

#include "model/demo_data.h"
#include "model/session_equality.h"
#include "monitoring/claude_session_source.h"
#include "monitoring/codex_session_source.h"
#include "monitoring/opencode_session_source.h"
#include "monitoring/exchange_rate.h"
#include "monitoring/snapshot.h"
#include "platform/paths.h"

#include <QCollator>
#include <QFileInfo>
#include <QLocale>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_set>

#include <pthread.h>

namespace wenlow {

// One worker thread running queued jobs in order, so passes never overlap and the sources need
// no locks. Its state is shared with the thread, so a worker stuck in a job can be left behind.
class SerialQueue {
public:
    explicit SerialQueue(const char *name) : m_state(std::make_shared<State>()) {
        std::thread([state = m_state, name] {
            pthread_setname_np(pthread_self(), name);
            run(*state);
        }).detach();
    }
    // Jobs already queued still run, but the wait for them ends after `patience`: the worker is
    // then left to finish on its own (it holds what it needs), and false is returned.
    bool stop(std::chrono::milliseconds patience) {
        std::unique_lock lock(m_state->mutex);
        m_state->stopping = true;
        m_state->wake.notify_all();
        return m_state->wake.wait_for(lock, patience, [&] { return m_state->finished; });
    }
    ~SerialQueue() { stop(std::chrono::milliseconds(0)); }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->jobs.push_back(std::move(job));
        }
        m_state->wake.notify_all();
    }
    void drain() {
        std::mutex doneMutex;
        std::condition_variable doneWake;
        bool done = false;
        post([&] {
            std::lock_guard lock(doneMutex);
            done = true;
            doneWake.notify_one();
        });
        std::unique_lock lock(doneMutex);
        doneWake.wait(lock, [&] { return done; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake; // jobs arrived, stopping, or finished
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        bool finished = false;
    };
    static void run(State &state) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(state.mutex);
                state.wake.wait(lock, [&] { return state.stopping || !state.jobs.empty(); });
                if (state.jobs.empty()) {
                    state.finished = true;
                    state.wake.notify_all();
                    return;
                }
                job = std::move(state.jobs.front());
                state.jobs.pop_front();
            }
            job();
        }
    }

    std::shared_ptr<State> m_state;
};

// Each source's worker and its last answer. A pass hands each source whose worker is free the
// processes of its agent, waits a while for the answers, and shows for a source still busy (since an
// earlier pass) what it answered last.
struct SessionMonitor::Lanes {
    struct Lane {
        std::shared_ptr<SessionSource> source;
        std::unique_ptr<SerialQueue> queue;
        // Under `mutex`:
        bool busy = false;
        std::vector<std::pair<LiveProcess, Session>> answer;
        TimePoint answeredAt{};
    };
    std::mutex mutex;
    std::condition_variable answered;
    bool stopping = false; // the monitor is going away: passes wait for no source
    std::map<AgentKind, Lane> lanes;
};

namespace {

const char *laneName(AgentKind kind) {
    switch (kind) {
    case AgentKind::claude: return "wenlow.claude";
    case AgentKind::codex: return "wenlow.codex";
    case AgentKind::opencode: return "wenlow.opencode";
    default: return "wenlow.source";
    }
}

SessionMonitor::Environment productionEnvironment(ExchangeRateService &exchange, PriceService &price) {
    SessionMonitor::Environment env;
    env.rate = [&exchange] { return exchange.usdToBrl(); };
    env.prices = [&price] { return price.table(); };
    env.scan = [] { return scanLiveAgentProcesses(); };
    env.writeSnapshot = [](const std::vector<Session> &sessions) { writeSessionsSnapshot(sessions); };
    env.demoSessions = [] { return sessionSamples(); };
    env.sources[AgentKind::claude] = std::make_shared<ClaudeSessionSource>();
    env.sources[AgentKind::codex] = std::make_shared<CodexSessionSource>();
    env.sources[AgentKind::opencode] = std::make_shared<OpenCodeSessionSource>();
    return env;
}

// The snapshot's copy of a pass, with the sessions that wait for an approval marked.
std::vector<Session> markedForSnapshot(const std::vector<Session> &sessions, const std::set<std::string> &waiting) {
    if (waiting.empty())
        return sessions;
    std::vector<Session> marked = sessions;
    for (Session &s : marked)
        s.needsApproval = s.needsApproval || waiting.count(s.id) > 0;
    return marked;
}

} // namespace

SessionMonitor::SessionMonitor(ExchangeRateService &exchange, PriceService &price, bool useMock, QObject *parent)
    : SessionMonitor(productionEnvironment(exchange, price), useMock, parent) {}

SessionMonitor::SessionMonitor(Environment environment, bool useMock, QObject *parent)
    : QObject(parent), m_env(std::move(environment)), m_useMock(useMock), m_workspaceRoot(assistantWorkspaceRoot()),
      m_work(std::make_unique<SerialQueue>("wenlow.sessions")), m_lanes(std::make_shared<Lanes>()) {
    m_relay->target = this;
    if (!m_env.now) m_env.now = [] { return std::chrono::system_clock::now(); };
    for (const auto &[cli, source] : m_env.sources) {
        if (!source) continue;
        Lanes::Lane &lane = m_lanes->lanes[cli];
        lane.source = source;
        lane.queue = std::make_unique<SerialQueue>(laneName(cli));
    }
}

SessionMonitor::~SessionMonitor() {
    // The passes already queued still run, their hand-offs to this object dropped. A pass stuck in
    // a source (a database query without end) is told to give up; quitting never waits for it long.
    {
        std::lock_guard lock(m_relay->mutex);
        m_relay->target = nullptr;
    }
    {
        std::lock_guard lock(m_lanes->mutex);
        m_lanes->stopping = true;
        m_lanes->answered.notify_all();
    }
    // Every worker is told at once, then waited for against one deadline; a source still busy past
    // it is told to give up, and waited for once more.
    m_work->stop(std::chrono::milliseconds(0));
    for (auto &[cli, lane] : m_lanes->lanes)
        lane.queue->stop(std::chrono::milliseconds(0));
    const auto deadline = std::chrono::steady_clock::now() + kStopPatience;
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    m_work->stop(left());
    std::vector<Lanes::Lane *> stuck;
    for (auto &[cli, lane] : m_lanes->lanes)
        if (!lane.queue->stop(left())) stuck.push_back(&lane);
    for (Lanes::Lane *lane : stuck)
        lane->source->cancel();
    const auto again = std::chrono::steady_clock::now() + kStopPatience;
    for (Lanes::Lane *lane : stuck)
        lane->queue->stop(std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     again - std::chrono::steady_clock::now())));
    m_work.reset();
}

void SessionMonitor::start() {
    refresh();
    if (m_timer)
        return;
    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &SessionMonitor::refresh);
    m_timer->start();
}

void SessionMonitor::refresh() {
    if (m_useMock) {
        std::vector<Session> samples = m_env.demoSessions ? m_env.demoSessions() : std::vector<Session>{};
        publish(samples);
        if (m_env.writeSnapshot)
            m_work->post([write = m_env.writeSnapshot, samples = std::move(samples)] { write(samples); });
        return;
    }

    // The rate and the table are read here, on the main thread, and travel with the pass by value.
    // A pass that has not started yet will see everything this one would: a slow worker never
    // collects a queue of passes.
    if (m_workerState->queuedPasses.load() > 0)
        return;
    const double rate = m_env.rate ? m_env.rate() : 0.0;
    PriceTable prices = m_env.prices ? m_env.prices() : PriceTable{};
    ++m_workerState->queuedPasses;
    m_work->post([relay = m_relay, root = m_workspaceRoot, rate, prices = std::move(prices), lanes = m_lanes,
                  now = m_env.now, patience = m_env.sourcePatience, scan = m_env.scan, write = m_env.writeSnapshot,
                  state = m_workerState] {
        --state->queuedPasses;
        std::vector<LiveProcess> processes = scan ? scan() : std::vector<LiveProcess>{};
        // The assistant's own Claude Code runs below the workspace root; it is not a user session.
        std::erase_if(processes, [&](const LiveProcess &p) { return p.cwd.compare(0, root.size(), root) == 0; });
        std::vector<Session> sessions = askSources(lanes, processes, rate, prices, now, patience);
        if (write) {
            state->lastPass = sessions;
            if (state->needingApproval.empty())
                write(sessions);
            else
                write(markedForSnapshot(sessions, state->needingApproval));
        }
        // Handed over while the monitor is known to live; once it is being destroyed nothing is
        // handed over, and a call already posted is discarded with it.
        std::lock_guard lock(relay->mutex);
        if (SessionMonitor *monitor = relay->target)
            QMetaObject::invokeMethod(
                monitor, [monitor, sessions = std::move(sessions)]() mutable { monitor->publish(std::move(sessions)); },
                Qt::QueuedConnection);
    });
}

std::vector<Session> SessionMonitor::askSources(const std::shared_ptr<Lanes> &lanes,
                                                const std::vector<LiveProcess> &processes, double rate,
                                                const PriceTable &prices, const std::function<TimePoint()> &now,
                                                std::chrono::milliseconds patience) {
    std::map<AgentKind, std::vector<LiveProcess>> byAgent;
    for (const LiveProcess &p : processes)
        byAgent[p.cli].push_back(p);
    const TimePoint passStart = now();
    std::unique_lock lock(lanes->mutex);
    std::vector<const Lanes::Lane *> asked;
    for (auto &[cli, lane] : lanes->lanes) {
        // Still on an earlier pass's processes: its last answer stands for this pass too.
        if (lane.busy) continue;
        lane.busy = true;
        asked.push_back(&lane);
        lane.queue->post([lanes, lane = &lane, mine = byAgent[cli], rate, prices, now] {
            std::vector<std::pair<LiveProcess, Session>> answer;
            lane->source->beginPass();
            for (const LiveProcess &p : mine)
                if (std::optional<Session> s = lane->source->snapshot(p, rate, prices))
                    answer.emplace_back(p, std::move(*s));
            lane->source->endPass();
            const TimePoint at = now();
            std::lock_guard done(lanes->mutex);
            lane->answer = std::move(answer);
            lane->answeredAt = at;
            lane->busy = false;
            lanes->answered.notify_all();
        });
    }
    lanes->answered.wait_for(lock, patience, [&] {
        return lanes->stopping || std::none_of(asked.begin(), asked.end(), [](const auto *l) { return l->busy; });
    });

    // In the order of the process list; every process's own (two on one conversation are marked below).
    std::vector<Session> sessions;
    for (const LiveProcess &p : processes) {
        const auto lane = lanes->lanes.find(p.cli);
        if (lane == lanes->lanes.end()) continue;
        const auto &answer = lane->second.answer;
        const auto found = std::find_if(answer.begin(), answer.end(), [&](const auto &a) { return a.first == p; });
        if (found == answer.end()) continue;
        Session s = found->second;
        if (s.terminal.empty()) s.terminal = processTerminalName(s.pid).value_or(std::string());
        // Answered before this pass began: not read again since, and said so (an older moment the
        // source gave itself stands).
        const TimePoint at = lane->second.answeredAt;
        if (at < passStart && (!s.asOf || *s.asOf > at)) {
            s.asOf = at;
            s.asOfCause = StaleCause::readingLate;
        }
        sessions.push_back(std::move(s));
    }
    lock.unlock();
    markSharedConversations(sessions);
    orderSessions(sessions);
    return sessions;
}

void SessionMonitor::setSessionsNeedingApproval(std::set<std::string> ids) {
    if (m_useMock)
        return;
    m_work->post([state = m_workerState, write = m_env.writeSnapshot, ids = std::move(ids)]() mutable {
        if (state->needingApproval == ids)
            return;
        state->needingApproval = std::move(ids);
        if (write && state->lastPass)
            write(markedForSnapshot(*state->lastPass, state->needingApproval));
    });
}

void SessionMonitor::waitForQueuedPasses() { m_work->drain(); }

void SessionMonitor::publish(std::vector<Session> sessions) {
    // Most passes find what the previous one found; an unchanged list wakes none of the list's
    // listeners (the store, the list model and the overlay would redo their work every 2.5 seconds).
    // The first pass always counts as a change.
    if (!m_published || !sameSessions(sessions, m_sessions)) {
        m_published = true;
        m_sessions = std::move(sessions);
        Q_EMIT sessionsChanged();
    }
    Q_EMIT passFinished();
}

std::string SessionMonitor::assistantWorkspaceRoot() {
    QString root = paths::appFolder() + QStringLiteral("/pill");
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // Working folders of processes come resolved (/proc/<pid>/cwd), so resolve the root too: the
    // deepest part that exists, with the rest appended (a symlinked home would miss otherwise).
    QString rest;
    QString existing = root;
    while (!existing.isEmpty() && !QFileInfo::exists(existing)) {
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash < 0) break;
        rest.prepend(existing.mid(slash));
        existing.truncate(slash);
    }
    const QString resolved = QFileInfo(existing.isEmpty() ? QStringLiteral("/") : existing).canonicalFilePath();
    if (!resolved.isEmpty()) root = (resolved == QLatin1String("/") ? QString() : resolved) + rest;
    return root.toStdString();
}

std::vector<Session> SessionMonitor::collectSessions(const std::vector<LiveProcess> &processes,
                                                     const SourceMap &sources, double rate,
                                                     const PriceTable &prices, const std::string &workspaceRoot) {
    std::vector<Session> sessions;
    for (const auto &[cli, source] : sources) {
        if (source)
            source->beginPass();
    }
    for (const LiveProcess &process : processes) {
        // The assistant's own Claude Code runs below the workspace root; it is not a user session.
        if (process.cwd.compare(0, workspaceRoot.size(), workspaceRoot) == 0)
            continue;
        const auto source = sources.find(process.cli);
        if (source == sources.end() || !source->second)
            continue;
        std::optional<Session> session = source->second->snapshot(process, rate, prices);
        if (!session) continue;
        if (session->terminal.empty()) session->terminal = processTerminalName(process.pid).value_or(std::string());
        sessions.push_back(std::move(*session));
    }
    for (const auto &[cli, source] : sources) {
        if (source)
            source->endPass();
    }
    markSharedConversations(sessions);
    orderSessions(sessions);
    return sessions;
}

void SessionMonitor::markSharedConversations(std::vector<Session> &sessions) {
    std::map<std::string, std::vector<std::size_t>> byId;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        byId[sessions[i].id].push_back(i);
    for (auto &[id, members] : byId) {
        if (members.size() < 2) continue;
        // The process that held the conversation first keeps its id (requests and pages name it); a
        // later one is listed beside it under an id of its own. What the agent records of when each
        // took it up tells (one started first may have joined later, by /resume); without that, the
        // process started first.
        const bool allSay = std::all_of(members.begin(), members.end(),
                                        [&](std::size_t i) { return sessions[i].conversationSince.has_value(); });
        const auto started = [&](std::size_t i) {
            return processStartTime(sessions[i].pid).value_or(std::numeric_limits<uint64_t>::max());
        };
        std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            if (allSay && *sessions[a].conversationSince != *sessions[b].conversationSince)
                return *sessions[a].conversationSince < *sessions[b].conversationSince;
            return started(a) < started(b);
        });
        for (std::size_t k = 0; k < members.size(); ++k) {
            Session &s = sessions[members[k]];
            for (const std::size_t other : members) {
                if (other == members[k]) continue;
                const Session &o = sessions[other];
                s.sharedWith.push_back(!o.terminal.empty() ? o.terminal : "pid " + std::to_string(o.pid));
            }
        }
        for (std::size_t k = 1; k < members.size(); ++k) {
            Session &s = sessions[members[k]];
            s.id += '@' + std::to_string(s.pid);
        }
    }
}

void SessionMonitor::orderSessions(std::vector<Session> &sessions) {
    if (sessions.size() < 2)
        return;
    // Building a collator queries the system locale and opens an ICU collator: done once per thread
    // (passes run on one worker) and again only if the default locale changes.
    struct CachedCollator {
        QLocale locale;
        QCollator collator;
    };
    thread_local std::optional<CachedCollator> cached;
    const QLocale locale; // the user's locale
    if (!cached || cached->locale != locale) {
        cached.emplace(CachedCollator{locale, QCollator(locale)});
        cached->collator.setCaseSensitivity(Qt::CaseInsensitive);
    }
    const QCollator &collator = cached->collator;
    std::vector<QString> keys;
    keys.reserve(sessions.size());
    for (const Session &s : sessions)
        keys.push_back(QString::fromStdString(s.project));
    std::vector<std::size_t> order(sessions.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool runningA = sessions[a].status == SessionStatus::running;
        const bool runningB = sessions[b].status == SessionStatus::running;
        if (runningA != runningB)
            return runningA;
        return collator.compare(keys[a], keys[b]) < 0;
    });
    std::vector<Session> sorted;
    sorted.reserve(sessions.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(sessions[i]));
    sessions = std::move(sorted);
}

} // namespace wenlow

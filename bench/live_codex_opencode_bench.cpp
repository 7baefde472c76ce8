// One session-monitor pass over 10 live Codex and 10 live OpenCode sessions that did not change
// since the previous pass: locating each rollout among the dated folders (one scan for all Codex
// processes), the incremental read that finds nothing new, the OpenCode database reads, building
// and ordering the sessions. The process scan is measured on its own (process_scan_bench).
#include "monitoring/codex_session_source.h"
#include "monitoring/opencode_session_source.h"
#include "monitoring/process_discovery.h"
#include "monitoring/session_monitor.h"
#include "platform/paths.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <time.h>

namespace {

using namespace wenlow;

// Number of live Codex threads and of live OpenCode sessions; the OpenCode loop adds 100 more
// sessions after these, which get no messages and no process.
constexpr int kSessions = 10;
// Other rollouts lying in the scanned day folders: earlier threads of the same days.
constexpr int kOtherRolloutsPerDay = 20;

// Zero-pads to two digits for the dated folder names: pad(4) gives "04", pad(12) gives "12".
std::string pad(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Runs one or more SQL statements with no row callback and discards the result code and any error
// text.
void exec(sqlite3 *db, const std::string &sql) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// Builds a temporary home holding Codex rollouts, session maps, an OpenCode database and one
// sleeping process per live OpenCode session. It keeps the process list and sources that every
// benchmark passes to collectSessions; the home override it sets is process-wide and lasts until
// the destructor clears it.
struct Fixture {
    // Everything the fixture writes lives under this folder, which is removed with it; the
    // database and state file paths are built from its path.
    QTemporaryDir home;
    // Ten Codex entries with pids 2000 to 2009, which no process started here owns, then ten
    // OpenCode entries carrying the pids of the sleep processes started below.
    std::vector<LiveProcess> processes;
    // One source per agent, filled at the end of the constructor; BM_ProcessorTimeOver30Seconds
    // reads the OpenCode one back.
    SessionMonitor::SourceMap sources;

    Fixture() {
        // Set first, so every path resolved from here on, including those of the sources built at
        // the end, points into the temporary home.
        paths::setHomeDirOverride(home.path());
        const std::string root = home.path().toStdString() + "/.codex/sessions";
        // The sample rollout is read from the source tree; its first line is the header rewritten
        // for each thread, the rest one conversation turn.
        QFile sample(QStringLiteral(WENLOW_SOURCE_DIR "/tests/monitoring/data/codex-tui-rollout.jsonl"));
        sample.open(QIODevice::ReadOnly);
        const QByteArray body = sample.readAll();
        // The header is the first line with its newline: if the first newline is at index 300 it
        // is 301 bytes and rest starts at 301; with no newline indexOf gives -1, the header is
        // empty and the whole file becomes rest.
        const QByteArray header = body.left(body.indexOf('\n') + 1);
        const QByteArray rest = body.mid(header.size());

        // Twelve scanned day folders (and older ones that are not), full of earlier threads.
        for (int year : {2025, 2026})
            for (int month : {10, 11, 12})
                for (int day = 1; day <= 4; ++day) {
                    // Year 2025, month 10, day 1 gives <root>/2025/10/01; the loops make 2 × 3 × 4
                    // = 24 folders of 20 rollouts, 480 files in all.
                    const std::string folder = root + "/" + std::to_string(year) + "/" + pad(month) + "/" + pad(day);
                    QDir().mkpath(QString::fromStdString(folder));
                    for (int i = 0; i < kOtherRolloutsPerDay; ++i) {
                        QByteArray h = header;
                        // Replacing the sample header's cwd and id gives each old rollout its own
                        // folder and id, e.g. old-20251001-3 for 2025/10/01 and i = 3 (2025·10000
                        // + 10·100 + 1 = 20251001); a pattern absent from the header is left as
                        // is.
                        h.replace("/work/proj", QByteArray("/home/me/old/") + QByteArray::number(i));
                        h.replace("01a26cad-af11-7fb2-a052-d0747c238b0e",
                                  QByteArray("old-") + QByteArray::number(year * 10000 + month * 100 + day) + "-" +
                                      QByteArray::number(i));
                        QFile f(QString::fromStdString(folder + "/rollout-old-" + std::to_string(i) + ".jsonl"));
                        f.open(QIODevice::WriteOnly);
                        // An old rollout holds its header and one copy of the turn, against fifty
                        // copies for a live one.
                        f.write(h + rest);
                    }
                }
        // The live threads, each a long conversation (the sample's turn repeated 50 times).
        const std::string today = root + "/2026/12/04";
        // The live rollouts go into 2026/12/04, a folder the loops above already created, so no
        // mkpath is needed before opening them.
        for (int i = 0; i < kSessions; ++i) {
            const std::string cwd = "/home/me/src/codex-" + std::to_string(i);
            QByteArray h = header;
            h.replace("/work/proj", QByteArray::fromStdString(cwd));
            h.replace("01a26cad-af11-7fb2-a052-d0747c238b0e", QByteArray("live-") + QByteArray::number(i));
            QFile f(QString::fromStdString(today + "/rollout-live-" + std::to_string(i) + ".jsonl"));
            f.open(QIODevice::WriteOnly);
            f.write(h);
            // Fifty copies of the turn make each live rollout long, so a pass that reread it in
            // full would show in the timing.
            for (int turn = 0; turn < 50; ++turn)
                f.write(rest);
            // Only even threads (five of ten) get a session-map file named by their pid; the odd
            // ones have none, so the Codex source has to locate them another way.
            if (i % 2 == 0) {
                QDir().mkpath(home.path() + "/.wenlow/session-map");
                QFile map(home.path() + QStringLiteral("/.wenlow/session-map/codex-%1.json").arg(2000 + i));
                map.open(QIODevice::WriteOnly);
                map.write(QStringLiteral("{\"session_id\":\"live-%1\",\"cwd\":\"%2\"}")
                              .arg(i)
                              .arg(QString::fromStdString(cwd))
                              .toUtf8());
            }
            // The pid 2000 + i is the one the session-map file above is named after.
            processes.push_back({2000 + i, AgentKind::codex, cwd});
        }

        // OpenCode: 10 live sessions of 200 messages (a text and two tool parts each) among 100 others.
        QDir().mkpath(home.path() + "/.local/share/opencode");
        sqlite3 *db = nullptr;
        sqlite3_open((home.path() + "/.local/share/opencode/opencode.db").toUtf8().constData(), &db);
        exec(db, "PRAGMA journal_mode=WAL");
        // Only the columns and indexes these inserts use are created; the session table's 15
        // columns match the 15 values each session INSERT supplies.
        exec(db, "CREATE TABLE session (id text PRIMARY KEY, directory text NOT NULL, title text, version text,"
                 " summary_additions integer, summary_deletions integer, summary_files integer, cost real,"
                 " tokens_input integer, tokens_output integer, tokens_cache_read integer, tokens_cache_write integer,"
                 " model text, time_created integer, time_updated integer);"
                 "CREATE TABLE message (id text PRIMARY KEY, session_id text, time_created integer, time_updated "
                 "integer, data text);"
                 "CREATE TABLE part (id text PRIMARY KEY, message_id text, session_id text, time_created integer, "
                 "time_updated integer, data text);"
                 "CREATE TABLE todo (session_id text, content text, status text, priority text, position integer, "
                 "time_created integer, time_updated integer);"
                 "CREATE INDEX message_session_time_created_id_idx ON message (session_id, time_created, id);"
                 "CREATE INDEX part_message_id_id_idx ON part (message_id, id);"
                 "CREATE INDEX part_session_idx ON part (session_id);"
                 "CREATE INDEX todo_session_idx ON todo (session_id);");
        // One transaction wraps every insert up to the COMMIT below; without it each of the
        // thousands of INSERT statements would commit on its own.
        exec(db, "BEGIN");
        const long long now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // Each tool part carries 2000 bytes of output, so a live session holds 200 × 2 × 2000 =
        // 800,000 bytes of tool output.
        const std::string output(2000, 'o');
        // 110 sessions: s below 10 are live, in /home/me/src/opencode-s; the rest sit in
        // /home/me/old/s.
        for (int s = 0; s < kSessions + 100; ++s) {
            const std::string id = "ses_" + std::to_string(s);
            const std::string cwd =
                s < kSessions ? "/home/me/src/opencode-" + std::to_string(s) : "/home/me/old/" + std::to_string(s);
            // Every session was created an hour before now and last updated a minute before now.
            exec(db, "INSERT INTO session VALUES ('" + id + "','" + cwd +
                         "','Fix the build','1.19.5',10,2,3,0.42,"
                         "120000,8000,90000,1000,'{\"id\":\"claude-sonnet-4-5\",\"providerID\":\"anthropic\"}'," +
                         std::to_string(now - 3600000) + "," + std::to_string(now - 60000) + ")");
            if (s >= kSessions) continue;
            for (int t = 0; t < 5; ++t)
                exec(db, "INSERT INTO todo VALUES ('" + id + "','step " + std::to_string(t) + "','pending','high'," +
                             std::to_string(t) + ",1,1)");
            // Message m is stamped now − 3600000 + m·1000 ms, one second apart from an hour ago,
            // so message 199 falls at now − 3401000; even m are user messages, odd ones assistant.
            for (int m = 0; m < 200; ++m) {
                const std::string mid = id + "_m" + std::to_string(m);
                const std::string at = std::to_string(now - 3600000 + m * 1000);
                exec(db, "INSERT INTO message VALUES ('" + mid + "','" + id + "'," + at + "," + at + ",'{\"role\":\"" +
                             (m % 2 ? "assistant" : "user") + "\"}')");
                // Each message gets one text part, id <message>_t, then two tool parts,
                // <message>_p0 and <message>_p1.
                exec(db, "INSERT INTO part VALUES ('" + mid + "_t','" + mid + "','" + id + "'," + at + "," + at +
                             ",'{\"type\":\"text\",\"text\":\"message number " + std::to_string(m) + "\"}')");
                for (int p = 0; p < 2; ++p)
                    exec(db, "INSERT INTO part VALUES ('" + mid + "_p" + std::to_string(p) + "','" + mid + "','" + id +
                                 "'," + at + "," + at +
                                 ",'{\"type\":\"tool\",\"tool\":\"bash\",\"state\":{\"status\":\"completed\","
                                 "\"input\":{\"command\":\"make\"},\"output\":\"" +
                                 output + "\"}}')");
            }
            // A process whose plugin names the session: each OpenCode is tied to its session by that word.
            auto &stand = openCodes.emplace_back(std::make_unique<QProcess>());
            // A real process is needed so that its pid and start time exist; sleep 600 outlasts a
            // run here and is killed by the destructor.
            stand->start(QStringLiteral("sleep"), {QStringLiteral("600")});
            // Waiting makes processId valid before it names the state file.
            stand->waitForStarted();
            const int32_t pid = int32_t(stand->processId());
            QDir().mkpath(home.path() + "/.wenlow");
            // The state file oc-<pid>.json carries the pid, its start time (0 when
            // processStartTime gives none) and the session id, tying this pid to ses_s.
            QFile state(home.path() + QStringLiteral("/.wenlow/oc-%1.json").arg(pid));
            state.open(QIODevice::WriteOnly);
            state.write(QStringLiteral("{\"pid\":%1,\"proc_start\":\"%2\",\"session_id\":\"%3\"}")
                            .arg(pid)
                            .arg(processStartTime(pid).value_or(0))
                            .arg(QString::fromStdString(id))
                            .toUtf8());
            // Its cwd matches the directory stored in the session's row.
            processes.push_back({pid, AgentKind::opencode, "/home/me/src/opencode-" + std::to_string(s)});
        }
        // Commits the inserts and closes the connection before any source opens the database.
        exec(db, "COMMIT");
        sqlite3_close(db);

        sources[AgentKind::codex] = std::make_shared<CodexSessionSource>();
        // The OpenCode source gets the system clock, so passes here see real time.
        sources[AgentKind::opencode] =
            std::make_shared<OpenCodeSessionSource>(Clock::system(), home.path().toStdString());
    }
    // Kills and reaps every sleep before the home override is cleared; the temporary folder goes
    // when home is destroyed.
    ~Fixture() {
        for (auto &p : openCodes) {
            p->kill();
            p->waitForFinished();
        }
        paths::setHomeDirOverride({});
    }
    // Declared after home, so it is destroyed before it, but its processes are already dead by
    // then.
    std::vector<std::unique_ptr<QProcess>> openCodes;

    std::string openCodeDb() const { return home.path().toStdString() + "/.local/share/opencode/opencode.db"; }
};

// Processor time of the whole process, every thread included, in seconds.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_LiveCodexAndOpenCodePassUnchanged(benchmark::State &state) {
    Fixture f;
    const std::string root = SessionMonitor::assistantWorkspaceRoot();
    // The first pass reads every rollout and every session; the measured ones find nothing new.
    const std::size_t count = SessionMonitor::collectSessions(f.processes, f.sources, 5.4, PriceTable{}, root).size();
    for (auto _ : state) {
        std::vector<Session> sessions =
            SessionMonitor::collectSessions(f.processes, f.sources, 5.4, PriceTable{}, root);
        benchmark::DoNotOptimize(sessions);
    }
    // Reported from the untimed first pass, which read every rollout and session.
    state.counters["sessions"] = double(count);
}
BENCHMARK(BM_LiveCodexAndOpenCodePassUnchanged)->Unit(benchmark::kMicrosecond);

// Each agent's share of the pass.
void BM_OnlyAgent(benchmark::State &state) {
    Fixture f;
    // Argument 0 keeps the Codex processes, 1 the OpenCode ones; both sources stay in the map but
    // only one kind of process is passed.
    const AgentKind kind = state.range(0) == 0 ? AgentKind::codex : AgentKind::opencode;
    std::vector<LiveProcess> mine;
    for (const LiveProcess &p : f.processes)
        if (p.cli == kind) mine.push_back(p);
    const std::string root = SessionMonitor::assistantWorkspaceRoot();
    // Untimed first pass, so the measured passes are the unchanged ones.
    SessionMonitor::collectSessions(mine, f.sources, 5.4, PriceTable{}, root);
    for (auto _ : state)
        benchmark::DoNotOptimize(SessionMonitor::collectSessions(mine, f.sources, 5.4, PriceTable{}, root));
    state.SetLabel(state.range(0) == 0 ? "codex" : "opencode");
}
BENCHMARK(BM_OnlyAgent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The processor time of 30 seconds of passes, one every 2.5 seconds as the application runs them, in
// percent of one core, after a first pass: 0, no agent running (an idle application); 1, the live
// sessions above; 2, the same with OpenCode's messages a view without end beside its readable
// sessions; 3, with its sessions a view without end. A read that runs out of time is not made again
// until the database changes, so 2 and 3 cost about what 1 does.
void BM_ProcessorTimeOver30Seconds(benchmark::State &state) {
    Fixture f;
    const int variant = int(state.range(0));
    // Variant 0 passes no processes at all; the others pass all twenty.
    std::vector<LiveProcess> processes = variant == 0 ? std::vector<LiveProcess>{} : f.processes;
    // Variants 2 and 3 replace a table with a view of the same name over a recursive query with no
    // end, so a read that takes every row never finishes on its own.
    if (variant >= 2) {
        sqlite3 *db = nullptr;
        sqlite3_open(f.openCodeDb().c_str(), &db);
        const std::string table = variant == 2 ? "message" : "session";
        // Variant 2 rows all belong to ses_0 with rising times; variant 3 rows are sessions all in
        // /home/me/src/opencode-0, the first live session's folder.
        const std::string columns =
            variant == 2 ? "'m' || n AS id, 'ses_0' AS session_id, n AS time_created, n AS time_updated,"
                           " '{\"role\":\"user\"}' AS data"
                         : "'ses_' || n AS id, NULL AS parent_id, '/home/me/src/opencode-0' AS directory, 't' AS title,"
                           " NULL AS model, 0 AS cost, 0 AS tokens_output, 0 AS tokens_input, 0 AS tokens_cache_read,"
                           " 0 AS tokens_cache_write, n AS time_updated, NULL AS version, 0 AS time_created,"
                           " NULL AS summary_additions, NULL AS summary_deletions, NULL AS summary_files";
        // Dropping the table frees its name for the view; the connection is closed again before
        // the first pass.
        exec(db, "DROP TABLE " + table + "; CREATE VIEW " + table +
                     " AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT " + columns + " FROM r");
        sqlite3_close(db);
    }
    const std::string root = SessionMonitor::assistantWorkspaceRoot();
    // Untimed first pass before the measured window.
    SessionMonitor::collectSessions(processes, f.sources, 5.4, PriceTable{}, root);
    double cpu = 0;
    std::size_t sessions = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double before = processCpuSeconds();
        // Twelve passes, the i-th followed by a sleep until i × 2.5 s after start, so passes begin
        // at 0, 2.5, …, 27.5 s and the window closes at 30 s. A pass longer than its slot makes
        // sleep_until return at once and stretches the window, while the divisor below stays 30.
        for (int i = 1; i <= 12; ++i) {
            sessions = SessionMonitor::collectSessions(processes, f.sources, 5.4, PriceTable{}, root).size();
            std::this_thread::sleep_until(start + i * std::chrono::milliseconds(2500));
        }
        cpu = processCpuSeconds() - before;
    }
    // The cast holds because the fixture stored an OpenCodeSessionSource under this key.
    const auto *openCode = static_cast<const OpenCodeSessionSource *>(f.sources[AgentKind::opencode].get());
    // Processor seconds over 30 wall seconds: 0.3 s of processor time gives 1 percent.
    state.counters["cpu_percent"] = 100.0 * cpu / 30.0;
    state.counters["sessions"] = double(sessions);
    // How many OpenCode reads ran out of time over the whole run, first pass included.
    state.counters["expired_reads"] = double(openCode->expiredReads());
}
// One iteration per variant, since each already spans 30 seconds.
BENCHMARK(BM_ProcessorTimeOver30Seconds)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();

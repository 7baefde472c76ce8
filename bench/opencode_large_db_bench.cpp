// How long a new OpenCode message takes to show with the database of a long-used OpenCode (about
// 780 MB: 301 sessions, 170,000 parts, the live session among them a long one) while OpenCode
// streams into it, on a quiet machine and beside a busy loop on every core. Passes run as the
// application runs them, one every 2.5 seconds on a clock the benchmark moves; the time from a write
// to the session showing it is the passes it waited for plus the processor and clock time of the
// pass that showed it.
//
// The database is generated with OpenCode's own schema (1.19.5) on first use and kept at
// $WENLOW_BENCH_OPENCODE_HOME/.local/share/opencode/opencode.db when that is set (generating it
// takes some seconds), else in a temporary folder removed at the end.
#include "monitoring/opencode_session_source.h"
#include "monitoring/prices.h"
#include "monitoring/process_discovery.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace wenlow;
using namespace std::chrono_literals;

// One live session and 300 others.
constexpr int kSessions = 301;
// Target part count for the whole database; the live session takes kLiveParts and the rest share
// the other 130,000.
constexpr int kParts = 170000;
constexpr int kLiveParts = 40000; // the live session: weeks of work in one project
// Mean byte size of a tool call's output, drawn from an exponential distribution.
constexpr double kMeanToolOutput = 14500;
const std::string kLiveFolder = "/home/me/src/app";
// Clock time between passes, added to the stepped clock before each one.
constexpr auto kPassInterval = 2500ms;

// The tables the source reads and their indexes, as OpenCode 1.19.5 creates them.
constexpr const char *kSchema = R"(
CREATE TABLE `project` (`id` text PRIMARY KEY, `worktree` text NOT NULL, `vcs` text, `name` text, `icon_url` text,
  `icon_url_override` text, `icon_color` text, `time_created` integer NOT NULL, `time_updated` integer NOT NULL,
  `time_initialized` integer, `sandboxes` text NOT NULL, `commands` text);
CREATE TABLE `message` (`id` text PRIMARY KEY, `session_id` text NOT NULL, `time_created` integer NOT NULL,
  `time_updated` integer NOT NULL, `data` text NOT NULL,
  CONSTRAINT `fk_message_session_id_session_id_fk` FOREIGN KEY (`session_id`) REFERENCES `session`(`id`) ON DELETE CASCADE);
CREATE TABLE `part` (`id` text PRIMARY KEY, `message_id` text NOT NULL, `session_id` text NOT NULL,
  `time_created` integer NOT NULL, `time_updated` integer NOT NULL, `data` text NOT NULL,
  CONSTRAINT `fk_part_message_id_message_id_fk` FOREIGN KEY (`message_id`) REFERENCES `message`(`id`) ON DELETE CASCADE);
CREATE TABLE `session` (`id` text PRIMARY KEY, `project_id` text NOT NULL, `workspace_id` text, `parent_id` text,
  `slug` text NOT NULL, `directory` text NOT NULL, `path` text, `title` text NOT NULL, `version` text NOT NULL,
  `share_url` text, `summary_additions` integer, `summary_deletions` integer, `summary_files` integer,
  `summary_diffs` text, `metadata` text, `cost` real DEFAULT 0 NOT NULL, `tokens_input` integer DEFAULT 0 NOT NULL,
  `tokens_output` integer DEFAULT 0 NOT NULL, `tokens_reasoning` integer DEFAULT 0 NOT NULL,
  `tokens_cache_read` integer DEFAULT 0 NOT NULL, `tokens_cache_write` integer DEFAULT 0 NOT NULL, `revert` text,
  `permission` text, `agent` text, `model` text, `time_created` integer NOT NULL, `time_updated` integer NOT NULL,
  `time_compacting` integer, `time_archived` integer,
  CONSTRAINT `fk_session_project_id_project_id_fk` FOREIGN KEY (`project_id`) REFERENCES `project`(`id`) ON DELETE CASCADE);
CREATE TABLE `todo` (`session_id` text NOT NULL, `content` text NOT NULL, `status` text NOT NULL,
  `priority` text NOT NULL, `position` integer NOT NULL, `time_created` integer NOT NULL,
  `time_updated` integer NOT NULL, CONSTRAINT `todo_pk` PRIMARY KEY(`session_id`, `position`),
  CONSTRAINT `fk_todo_session_id_session_id_fk` FOREIGN KEY (`session_id`) REFERENCES `session`(`id`) ON DELETE CASCADE);
CREATE INDEX `message_session_time_created_id_idx` ON `message` (`session_id`,`time_created`,`id`);
CREATE INDEX `part_message_id_id_idx` ON `part` (`message_id`,`id`);
CREATE INDEX `part_session_idx` ON `part` (`session_id`);
CREATE INDEX `session_project_idx` ON `session` (`project_id`);
CREATE INDEX `session_workspace_idx` ON `session` (`workspace_id`);
CREATE INDEX `session_parent_idx` ON `session` (`parent_id`);
CREATE INDEX `todo_session_idx` ON `todo` (`session_id`);
)";

// Wall time in milliseconds since the epoch, used for the timestamps written to the database.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Owns one prepared statement: bind calls chain, and run steps it once and resets it for the next
// row.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement &text(int i, const std::string &s) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be passed.
        sqlite3_bind_text(m_stmt, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &integer(int i, int64_t v) {
        sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    void run() {
        // Reset keeps the bindings; the callers here set every one again before the next run.
        sqlite3_step(m_stmt);
        sqlite3_reset(m_stmt);
    }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

void exec(sqlite3 *db, const std::string &sql) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// OpenCode's ids grow with time: a prefix, the time and a counter.
std::string ascendingId(const char *prefix, int64_t ms) {
    // One counter shared by every prefix and call, so two ids made in the same millisecond still
    // differ.
    static int64_t counter = 0;
    char out[64];
    // Prefix, the time as 12 hex digits and the counter as 14 decimal digits: "msg" at 4096 ms on
    // the first call gives msg_000000001000 followed by 00000000000001. The fixed widths make text
    // order follow time, then counter.
    std::snprintf(out, sizeof out, "%s_%012llx%014lld", prefix, static_cast<unsigned long long>(ms),
                  static_cast<long long>(++counter));
    return out;
}

// Writes the parts of one session as OpenCode does: a user message with its text, then assistant
// messages of a step start, maybe a text, tool calls with their output, and a step finish.
class Writer {
public:
    // The filler is the most text a part can carry; texts and outputs are cut from its front.
    explicit Writer(sqlite3 *db)
        : m_message(db, "INSERT INTO message VALUES (?,?,?,?,?)"),
          m_part(db, "INSERT INTO part VALUES (?,?,?,?,?,?)"), m_filler(400000, 'x') {}

    // Writes one user message with its prompt, then one to four assistant messages, each 1000 ms
    // after the last; t is left at the last one and also returned, and parts counts every part
    // written. A turn adds 3 to 21 parts: the user text plus, per step, a start and a finish, a
    // text half the time and up to two tool calls.
    int64_t turn(const std::string &session, const std::string &cwd, int64_t &t, const std::string &prompt,
                 std::mt19937 &rng, int &parts) {
        t += 1000;
        std::string mid = ascendingId("msg", t);
        message(session, mid, t, "user", cwd);
        part(session, mid, t, R"({"type":"text","text":")" + prompt + R"("})");
        ++parts;
        std::uniform_int_distribution<int> steps(1, 4), tools(0, 2);
        std::uniform_real_distribution<double> chance(0, 1);
        // Exponential sizes give mostly short outputs and a few long ones, with a mean of
        // kMeanToolOutput.
        std::exponential_distribution<double> output(1 / kMeanToolOutput);
        for (int step = steps(rng); step > 0; --step) {
            t += 1000;
            mid = ascendingId("msg", t);
            message(session, mid, t, "assistant", cwd);
            part(session, mid, t, R"({"type":"step-start","snapshot":"4b825dc642cb6eb9a060e54bf8d69288fbee4904"})");
            ++parts;
            if (chance(rng) < 0.5) {
                part(session, mid, t, R"({"type":"text","text":"Working on it. )" + m_filler.substr(0, 600) + R"("})");
                ++parts;
            }
            for (int k = tools(rng); k > 0; --k) {
                // An exponential draw has no upper bound, so it is cut at the filler's 400,000
                // bytes.
                const std::size_t bytes = std::min<std::size_t>(m_filler.size(), std::size_t(output(rng)));
                // The call id uses the running part count, which rises with every part written
                // through the same counter.
                part(session, mid, t,
                     R"({"type":"tool","callID":"call_)" + std::to_string(parts) +
                         R"(","tool":"bash","state":{"status":"completed","input":{"command":"make -j8","description":"Build"},"output":")" +
                         m_filler.substr(0, bytes) +
                         R"(","title":"Build","metadata":{"exit":0},"time":{"start":)" + std::to_string(t) +
                         R"(,"end":)" + std::to_string(t + 500) + "}}}");
                ++parts;
            }
            part(session, mid, t,
                 R"({"type":"step-finish","reason":"tool-calls","tokens":{"input":1200,"output":300,"reasoning":0,"cache":{"read":40000,"write":200}},"cost":0.02})");
            ++parts;
        }
        return t;
    }

private:
    // Message rows are updated 900 ms after creation; the JSON data records the role, the time and
    // the cwd.
    void message(const std::string &session, const std::string &id, int64_t t, const char *role,
                 const std::string &cwd) {
        m_message.text(1, id)
            .text(2, session)
            .integer(3, t)
            .integer(4, t + 900)
            .text(5, std::string(R"({"role":")") + role + R"(","time":{"created":)" + std::to_string(t) +
                         R"(},"modelID":"claude-sonnet-4-5","providerID":"anthropic","mode":"build","agent":"build","path":{"cwd":")" +
                         cwd + R"(","root":")" + cwd + R"("},"cost":0.02,"tokens":{"input":1200,"output":300}})")
            .run();
    }
    // Each part gets a new ascending id and is updated 500 ms after creation.
    void part(const std::string &session, const std::string &message, int64_t t, const std::string &data) {
        m_part.text(1, ascendingId("prt", t))
            .text(2, message)
            .text(3, session)
            .integer(4, t)
            .integer(5, t + 500)
            .text(6, data)
            .run();
    }

    Statement m_message, m_part;
    std::string m_filler;
};

// Fills a new database at path with 301 sessions in one transaction, then folds the WAL into the
// main file.
void generate(const std::string &path) {
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, kSchema);
    exec(db, "BEGIN");
    // The one project that every session row names.
    exec(db, "INSERT INTO project VALUES ('prj','/home/me','git','me',NULL,NULL,NULL,1,1,NULL,'[]',NULL)");
    // A fixed seed makes every generated database the same.
    std::mt19937 rng(7);
    // The other sessions' sizes fall off as a user's do: a few long ones, many short.
    std::vector<double> weights(kSessions - 1);
    std::uniform_real_distribution<double> u(0, 1);
    double sum = 0;
    // Weights 1 / (1 − u)^(1/1.2) are at least 1 with a long tail: u = 0.5 gives about 1.78, u =
    // 0.99 about 46.
    for (double &w : weights)
        sum += (w = 1 / std::pow(1 - u(rng), 1 / 1.2));
    Writer writer(db);
    Statement session(db, "INSERT INTO session (id, project_id, slug, directory, title, version, summary_additions,"
                          " summary_deletions, summary_files, summary_diffs, cost, tokens_input, tokens_output,"
                          " tokens_cache_read, tokens_cache_write, model, time_created, time_updated)"
                          " VALUES (?,'prj','slug',?,?,'1.19.5',120,30,6,?,4.2,120000,30000,4000000,20000,"
                          "'{\"id\":\"claude-sonnet-4-5\",\"providerID\":\"anthropic\"}',?,?)");
    Statement todo(db, "INSERT INTO todo VALUES (?,?,'pending','high',?,?,?)");
    const int64_t now = wallMs();
    for (int s = 0; s < kSessions; ++s) {
        const bool live = s == 0;
        const std::string id = "ses_" + std::to_string(1000 + s);
        // Other sessions spread over 40 folders, p0 to p39, none of them the live folder.
        const std::string cwd = live ? kLiveFolder : "/home/me/src/p" + std::to_string(s % 40);
        // A session with 1% of the weight sum gets 1,300 parts; no session gets fewer than 3.
        const int parts = live ? kLiveParts : std::max(3, int((kParts - kLiveParts) * weights[s - 1] / sum));
        // The live session starts parts × 1.5 s before now, 40000 × 1500 ms ≈ 16.7 hours; the
        // others start 60 days ago plus one hour per index.
        int64_t t = live ? now - int64_t(parts) * 1500 : now - 86400000LL * 60 + int64_t(s) * 3600000;
        const int64_t created = t;
        int made = 0;
        // Turns are written until the count is reached, so a session may overshoot by up to 20
        // parts.
        for (int turn = 0; made < parts; ++turn)
            t = writer.turn(id, cwd, t, "please do step " + std::to_string(turn), rng, made);
        // summary_diffs is a random run of up to 40,000 bytes; the live session's time_updated is
        // a minute before now, the others' the time of their last message.
        session.text(1, id)
            .text(2, cwd)
            .text(3, "Session " + std::to_string(s))
            .text(4, std::string(std::size_t(u(rng) * 40000), 'd'))
            .integer(5, created)
            .integer(6, live ? now - 60000 : t)
            .run();
        for (int k = 0; k < 5; ++k)
            todo.text(1, id).text(2, "step " + std::to_string(k)).integer(3, k).integer(4, t).integer(5, t).run();
    }
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
}

// A clock the benchmark moves by a pass interval at a time.
class SteppedClock final : public Clock {
public:
    TimePoint now() const override { return m_now.load(); }
    // Load then store is not one atomic step; only the benchmark thread advances the clock.
    void advance(std::chrono::milliseconds d) { m_now = m_now.load() + d; }

private:
    std::atomic<TimePoint> m_now{std::chrono::system_clock::now()};
};

// A busy loop on every core, each in a process of its own, as `stress-ng --cpu N` runs them.
class BusyLoops {
public:
    // Forks one child per hardware thread, at least one; each child spins forever and never
    // returns from the constructor. A failed fork returns -1 and is skipped.
    explicit BusyLoops(bool on) {
        if (!on) return;
        for (unsigned i = 0, n = std::max(1u, std::thread::hardware_concurrency()); i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // volatile keeps the loop from being optimised away.
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0) m_pids.push_back(pid);
        }
    }
    // SIGKILL and waitpid end and reap every child when the benchmark returns.
    ~BusyLoops() {
        for (const pid_t pid : m_pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

private:
    std::vector<pid_t> m_pids;
};

struct Home {
    // Owns the folder when no kept home was given and is null otherwise, so a kept database
    // survives the run.
    std::unique_ptr<QTemporaryDir> temporary;
    std::string path;
    std::string db() const { return path + "/.local/share/opencode/opencode.db"; }
};

// Built once per program run by the static initializer and shared by both arguments; the database
// is generated only when the file is missing, so a kept one is reused as is, turns of earlier runs
// included.
const Home &home() {
    static const Home h = [] {
        Home out;
        if (const QString kept = qEnvironmentVariable("WENLOW_BENCH_OPENCODE_HOME"); !kept.isEmpty()) {
            out.path = kept.toStdString();
        } else {
            out.temporary = std::make_unique<QTemporaryDir>();
            out.path = out.temporary->path().toStdString();
        }
        QDir().mkpath(QString::fromStdString(out.path + "/.local/share/opencode"));
        if (!QFileInfo::exists(QString::fromStdString(out.db()))) generate(out.db());
        return out;
    }();
    return h;
}

// 0: a quiet machine; 1: a busy loop on every core.
void BM_NewMessageShows(benchmark::State &state) {
    const Home &h = home();
    // home() ran first, so generation is never under load; the loops last until the function
    // returns and cover the streamer and every pass.
    const BusyLoops busy(state.range(0) == 1);
    SteppedClock clock;
    // The third argument is the folder where the oc-<pid>.json state file is written below.
    OpenCodeSessionSource source(clock, h.path, h.path + "/.wenlow");
    // This process stands in for the OpenCode whose plugin names the live session (below).
    const LiveProcess process{int32_t(::getpid()), AgentKind::opencode, kLiveFolder};
    const PriceTable prices;

    // OpenCode at work: the live session's reply streams in, a part rewritten every 50 ms.
    sqlite3 *db = nullptr;
    sqlite3_open(h.db().c_str(), &db);
    // Waits up to 5 s on a locked database instead of failing at once, since the streamer writes
    // at the same time.
    sqlite3_busy_timeout(db, 5000);
    // The live session, and the time its newest message was written (a kept database holds the turns
    // of earlier runs).
    std::string session;
    // t must not fall behind the newest message, or new turns would sort before older ones; a kept
    // database can hold turns timed ahead of the wall clock, since each message adds 1000 ms.
    int64_t t = wallMs();
    {
        sqlite3_stmt *stmt = nullptr;
        // Finds the session in the live folder and its newest message time; with no row, session
        // stays empty.
        sqlite3_prepare_v2(db,
                           "SELECT s.id, (SELECT max(time_created) FROM message WHERE session_id = s.id)"
                           " FROM session s WHERE directory = ?",
                           -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, kLiveFolder.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            session = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            t = std::max(t, int64_t(sqlite3_column_int64(stmt, 1)));
        }
        sqlite3_finalize(stmt);
    }
    {
        QDir().mkpath(QString::fromStdString(h.path + "/.wenlow"));
        QFile state(QString::fromStdString(h.path + "/.wenlow/oc-" + std::to_string(process.pid) + ".json"));
        // Truncate replaces a state file left by an earlier run with the same pid.
        state.open(QIODevice::WriteOnly | QIODevice::Truncate);
        state.write(QByteArray::fromStdString("{\"pid\":" + std::to_string(process.pid) + ",\"proc_start\":\"" +
                                              std::to_string(processStartTime(process.pid).value_or(0)) +
                                              "\",\"session_id\":\"" + session + "\"}"));
    }
    std::atomic<bool> stop{false};
    // The streamer uses its own connection and rewrites one part every 50 ms until stop is set.
    std::thread streamer([&] {
        sqlite3 *w = nullptr;
        sqlite3_open(h.db().c_str(), &w);
        sqlite3_busy_timeout(w, 5000);
        Statement update(w, "UPDATE part SET data = ?, time_updated = ? WHERE id = 'prt_streaming'");
        // INSERT OR REPLACE lets a kept database that already holds prt_streaming start over
        // instead of failing on the primary key.
        exec(w, "INSERT OR REPLACE INTO part VALUES ('prt_streaming', 'msg_streaming', '" + session +
                    "', 0, 0, '{\"type\":\"text\",\"text\":\"\"}')");
        std::string text;
        while (!stop.load()) {
            text += "more words ";
            // The text grows 11 bytes a round and starts over past 4000 bytes, after 364 rounds or
            // about 18 s.
            if (text.size() > 4000) text.clear();
            update.text(1, R"({"type":"text","text":")" + text + R"("})").integer(2, wallMs()).run();
            std::this_thread::sleep_for(50ms);
        }
        sqlite3_close(w);
    });

    const auto pass = [&] {
        source.beginPass();
        std::optional<Session> s = source.snapshot(process, 5.0, prices);
        source.endPass();
        return s;
    };
    // The first pass after the application starts.
    auto start = std::chrono::steady_clock::now();
    // The first pass reads the whole live session; it is timed on its own and kept out of the
    // latencies.
    pass();
    const double firstPassMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    std::mt19937 rng(11);
    Writer writer(db);
    int parts = 0;
    std::vector<double> latencies;
    double longestPassMs = 0;
    int shownAsOld = 0;
    for (auto _ : state) {
        // The prompt includes t and the iteration count, so matching it identifies this turn
        // alone.
        const std::string prompt = "prompt " + std::to_string(t) + " " + std::to_string(latencies.size());
        // BEGIN IMMEDIATE takes the write lock first, so the turn and the session's time_updated
        // commit together while the streamer waits under its busy timeout.
        exec(db, "BEGIN IMMEDIATE");
        t = writer.turn(session, kLiveFolder, t, prompt, rng, parts);
        exec(db, "UPDATE session SET time_updated = " + std::to_string(wallMs()) + " WHERE id = '" + session + "'");
        exec(db, "COMMIT");
        // Written just before a pass: the passes it waits through, and the one that shows it.
        double latency = 0;
        // At most 400 passes, 1000 s of clock, per turn.
        for (int passes = 0; passes < 400; ++passes) {
            // The clock moves 2.5 s but no real time is waited, so passes run back to back.
            clock.advance(kPassInterval);
            start = std::chrono::steady_clock::now();
            const std::optional<Session> s = pass();
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            longestPassMs = std::max(longestPassMs, ms);
            // Shown when any message's text equals this turn's prompt.
            const bool shown = s && std::any_of(s->thread.begin(), s->thread.end(),
                                                [&](const ChatMessage &m) { return m.text() == prompt; });
            // Counts passes whose session carries asOf, whether or not the turn showed in them.
            if (s && s->asOf) ++shownAsOld;
            if (shown) {
                // Latency is 2.5 s per pass waited plus the real time of the pass that showed the
                // turn: shown on the third pass, which took 40 ms, gives 2 × 2.5 + 0.04 = 5.04 s.
                // A turn never shown counts 400 × 2.5 = 1000 s.
                latency += ms / 1000;
                break;
            }
            latency += std::chrono::duration<double>(kPassInterval).count();
        }
        latencies.push_back(latency);
    }
    // The streamer is stopped and joined before the main connection closes.
    stop = true;
    streamer.join();
    sqlite3_close(db);

    // Sorted so the last entry is the longest wait.
    std::sort(latencies.begin(), latencies.end());
    double sum = 0;
    for (double l : latencies)
        sum += l;
    // Size of the main database file in megabytes, WAL not included.
    state.counters["db_mb"] = double(QFileInfo(QString::fromStdString(h.db())).size()) / 1e6;
    state.counters["first_pass_ms"] = firstPassMs;
    state.counters["longest_pass_ms"] = longestPassMs;
    state.counters["write_to_shown_mean_s"] = latencies.empty() ? 0 : sum / double(latencies.size());
    state.counters["write_to_shown_max_s"] = latencies.empty() ? 0 : latencies.back();
    state.counters["expired_reads"] = double(source.expiredReads());
    state.counters["passes_marked_old"] = shownAsOld;
    state.SetLabel(state.range(0) == 1 ? "busy loop on every core" : "quiet");
}
// Twenty turns per argument.
BENCHMARK(BM_NewMessageShows)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// What an OpenCode session of 60 messages of 4 MB each costs the monitor: the first read, a pass
// while nothing in the database changes, and a pass while OpenCode writes to another session.
// Processor time of the reading thread per pass, on a clock the benchmark moves 2.5 s a pass.
#include "monitoring/opencode_session_source.h"
#include "monitoring/prices.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

namespace {

using namespace wenlow;
using namespace std::chrono_literals;

// 60 messages of 4 MiB of text each, about 240 MiB in the part table for ses_big.
constexpr int kMessages = 60;
constexpr std::size_t kMessageBytes = 4 * 1024 * 1024;

// Stands still until advance is called, starting at the wall time of its construction.
class BenchClock : public Clock {
public:
    TimePoint now() const override { return m_now; }
    void advance(std::chrono::milliseconds by) { m_now += by; }

private:
    TimePoint m_now = std::chrono::system_clock::now();
};

// Milliseconds since the epoch, the unit of the time columns written here.
int64_t ms(TimePoint t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

// Processor time of the calling thread only, in seconds.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void exec(sqlite3 *db, const std::string &sql) { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// Builds a database with one big session and one other, and runs passes against it with the clock
// moved 2.5 s each time.
struct Fixture {
    QTemporaryDir home;
    // Declared before source, so it exists when source is built with it and outlives it.
    BenchClock clock;
    // Stays open for the fixture's life so writeElsewhere can change the database between passes.
    sqlite3 *writer = nullptr;
    std::unique_ptr<OpenCodeSessionSource> source;
    int writes = 0;

    Fixture() {
        QDir().mkpath(home.path() + "/.local/share/opencode");
        // The source is built first so the writer opens the database at the source's own dbPath.
        source = std::make_unique<OpenCodeSessionSource>(clock, home.path().toStdString());
        sqlite3_open(source->dbPath().c_str(), &writer);
        exec(writer, "PRAGMA journal_mode=WAL");
        exec(writer, R"(
CREATE TABLE session (id text PRIMARY KEY, parent_id text, directory text NOT NULL, title text, version text,
  summary_additions integer, summary_deletions integer, summary_files integer, cost real, tokens_input integer,
  tokens_output integer, tokens_cache_read integer, tokens_cache_write integer, model text, time_created integer,
  time_updated integer NOT NULL);
CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT NULL,
  time_updated integer NOT NULL, data text NOT NULL);
CREATE TABLE part (id text PRIMARY KEY, message_id text NOT NULL, session_id text NOT NULL,
  time_created integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL);
CREATE TABLE todo (session_id text NOT NULL, content text NOT NULL, status text NOT NULL, priority text NOT NULL,
  position integer NOT NULL, time_created integer NOT NULL, time_updated integer NOT NULL);
CREATE INDEX message_session_time_created_id_idx ON message (session_id, time_created, id);
CREATE INDEX part_message_id_id_idx ON part (message_id, id);
CREATE INDEX part_session_idx ON part (session_id);
CREATE INDEX todo_session_idx ON todo (session_id);)");
        const int64_t now = ms(clock.now());
        exec(writer, "BEGIN");
        // ses_big is the session read; ses_other exists only to be written to by writeElsewhere.
        // Both were last updated a minute before the clock's start.
        for (const char *id : {"ses_big", "ses_other"})
            exec(writer, std::string("INSERT INTO session VALUES ('") + id + "', NULL, '/work/" + id +
                             "', 'Big', '1.19.5', NULL, NULL, NULL, 0.5, 1000, 200, 300, 40,"
                             " '{\"id\":\"gpt-4.1\",\"providerID\":\"openai\"}', 1700000000000, " +
                             std::to_string(now - 60000) + ")");
        sqlite3_stmt *part = nullptr;
        // A prepared statement binds the 4 MiB text instead of splicing it into SQL;
        // SQLITE_TRANSIENT copies each value, which the id needs since its string is a temporary
        // gone before sqlite3_step.
        sqlite3_prepare_v2(writer, "INSERT INTO part VALUES (?, ?, 'ses_big', ?, ?, ?)", -1, &part, nullptr);
        const std::string text(kMessageBytes, 'w');
        // Messages msg1000 to msg1059 get time_created 1000 + i and alternate user and assistant,
        // starting with user.
        for (int i = 0; i < kMessages; ++i) {
            const std::string mid = "msg" + std::to_string(1000 + i);
            exec(writer, "INSERT INTO message VALUES ('" + mid + "', 'ses_big', " + std::to_string(1000 + i) + ", " +
                             std::to_string(1000 + i) + ", '{\"role\":\"" + (i % 2 ? "assistant" : "user") + "\"}')");
            const std::string data = R"({"type":"text","text":")" + text + R"("})";
            sqlite3_bind_text(part, 1, ("prt" + std::to_string(1000 + i)).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(part, 2, mid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(part, 3, 1000 + i);
            sqlite3_bind_int64(part, 4, 1000 + i);
            sqlite3_bind_text(part, 5, data.data(), int(data.size()), SQLITE_TRANSIENT);
            sqlite3_step(part);
            // Reset lets the same statement insert the next row; every parameter is bound again
            // each round.
            sqlite3_reset(part);
        }
        sqlite3_finalize(part);
        exec(writer, "INSERT INTO todo VALUES ('ses_big', 'Read the logs', 'pending', 'high', 0, 1, 1)");
        exec(writer, "COMMIT");
        // Copies the WAL into the main file and empties it, so passes start from a single file.
        exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    ~Fixture() { sqlite3_close(writer); }

    // One pass as the application runs it: the clock moves 2.5 s, then the snapshot for a process
    // whose cwd, /work/ses_big, is ses_big's directory.
    std::optional<Session> pass() {
        clock.advance(2500ms);
        source->beginPass();
        std::optional<Session> s = source->snapshot(LiveProcess{7, AgentKind::opencode, "/work/ses_big"}, 5.0, {});
        source->endPass();
        return s;
    }
    // Changes ses_other's time and title, so the database changes while ses_big does not; the
    // counter makes every title differ.
    void writeElsewhere() {
        exec(writer, "UPDATE session SET time_updated = " + std::to_string(ms(clock.now())) + ", title = 'Other " +
                         std::to_string(++writes) + "' WHERE id = 'ses_other'");
    }
};

void report(benchmark::State &state, double seconds, int passes) {
    // Processor milliseconds per pass: 0.6 s over 8 passes gives 75; 0 when no pass ran.
    state.counters["cpu_ms_per_pass"] = passes ? 1000 * seconds / passes : 0;
}

void BM_FirstRead(benchmark::State &state) {
    double cpu = 0;
    int passes = 0;
    // A fresh fixture per iteration, built with timing paused, so every measured pass is a first
    // read.
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        state.ResumeTiming();
        const double before = threadSeconds();
        const std::optional<Session> s = f.pass();
        cpu += threadSeconds() - before;
        ++passes;
        // -1 when the pass found no session.
        state.counters["messages_shown"] = s ? double(s->thread.size()) : -1;
    }
    report(state, cpu, passes);
}

void BM_UnchangedPass(benchmark::State &state) {
    Fixture f;
    // Two untimed passes before any measured one.
    f.pass();
    f.pass();
    double cpu = 0;
    int passes = 0;
    for (auto _ : state) {
        const double before = threadSeconds();
        benchmark::DoNotOptimize(f.pass());
        cpu += threadSeconds() - before;
        ++passes;
    }
    report(state, cpu, passes);
    // How many change checks the source made over all passes, warm-up ones included.
    state.counters["change_checks"] = double(f.source->changeChecks());
}

void BM_PassWhileAnotherSessionIsWritten(benchmark::State &state) {
    Fixture f;
    f.pass();
    f.pass();
    double cpu = 0;
    int passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The write happens outside the timing, just before the pass that must notice it.
        f.writeElsewhere();
        state.ResumeTiming();
        const double before = threadSeconds();
        benchmark::DoNotOptimize(f.pass());
        cpu += threadSeconds() - before;
        ++passes;
    }
    report(state, cpu, passes);
}

BENCHMARK(BM_FirstRead)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UnchangedPass)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PassWhileAnotherSessionIsWritten)->Unit(benchmark::kMillisecond)->Iterations(8);

} // namespace

BENCHMARK_MAIN();

#include "monitoring/formatters.h"
#include "monitoring/opencode_session_source.h"
#include "monitoring/prices.h"
#include "monitoring/process_discovery.h"
#include "monitoring/sqlite_database.h"

#include "support/fake_clock.h"
#include "support/holding_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>

#include <functional>
#include <map>
#include <thread>

#include <sqlite3.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wenlow {
namespace {

using namespace std::chrono_literals;

// OpenCode's own tables, as far as the source reads them (NOT NULL left off where a test needs NULL).
constexpr const char *kSchema = R"(
CREATE TABLE session (id text PRIMARY KEY, project_id text, parent_id text, directory text NOT NULL, title text, version text,
  summary_additions integer, summary_deletions integer, summary_files integer, cost real, tokens_input integer DEFAULT 0,
  tokens_output integer DEFAULT 0, tokens_reasoning integer DEFAULT 0, tokens_cache_read integer DEFAULT 0,
  tokens_cache_write integer DEFAULT 0, model text, time_created integer, time_updated integer NOT NULL);
CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created integer NOT NULL,
  time_updated integer NOT NULL, data text NOT NULL);
CREATE TABLE part (id text PRIMARY KEY, message_id text NOT NULL, session_id text NOT NULL,
  time_created integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL);
CREATE TABLE todo (session_id text NOT NULL, content text NOT NULL, status text NOT NULL, priority text NOT NULL,
  position integer NOT NULL, time_created integer NOT NULL, time_updated integer NOT NULL);
)";

class Db {
public:
    explicit Db(const std::string &path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        exec("PRAGMA journal_mode=WAL");
    }
    ~Db() { sqlite3_close(m_db); }
    void exec(const std::string &sql) {
        char *error = nullptr;
        EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
        sqlite3_free(error);
    }
    // The first column of the first row; empty when there is none or the statement fails.
    std::string text(const std::string &sql, const std::string &bound) {
        sqlite3_stmt *stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return out;
        sqlite3_bind_text(stmt, 1, bound.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            out = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3 *m_db = nullptr;
};

std::string q(const std::string &s) { return "'" + s + "'"; }

// Holds the read locks of the database's log from another process, as SQLite itself does while it
// recovers the log, until destroyed.
class LogReadLocksHeld {
public:
    explicit LogReadLocksHeld(const std::string &dbPath) {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            // The five read locks: bytes 123 to 127 of the shared-memory file.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = 123;
            lock.l_len = 5;
            const int fd = ::open((dbPath + "-shm").c_str(), O_RDWR);
            const char locked = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
            [[maybe_unused]] const ssize_t n = ::write(ready[1], &locked, 1);
            char c;
            while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        m_hold = hold[1];
        pollfd wait{ready[0], POLLIN, 0};
        char locked = 0;
        m_locked = ::poll(&wait, 1, 60000) == 1 && ::read(ready[0], &locked, 1) == 1 && locked == 1;
        ::close(ready[0]);
    }
    ~LogReadLocksHeld() {
        if (m_hold >= 0) ::close(m_hold);
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
    }
    bool locked() const { return m_locked; }

private:
    pid_t m_pid = -1;
    int m_hold = -1;
    bool m_locked = false;
};

class OpenCodeSourceTest : public ::testing::Test {
protected:
    OpenCodeSourceTest() : source(clock, home.path().toStdString(), home.file(".wenlow").toStdString()) {
        QDir().mkpath(home.file(".local/share/opencode"));
    }
    int64_t nowMs(std::chrono::milliseconds ago = 0ms) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() - ago).time_since_epoch()).count();
    }
    Db &db() {
        if (!m_db) {
            m_db = std::make_unique<Db>(source.dbPath());
            m_db->exec(kSchema);
        }
        return *m_db;
    }
    // A session updated `ago`, with the given extra columns (SQL names and values).
    void addSession(const std::string &id, const std::string &directory, std::chrono::milliseconds ago,
                    const std::string &columns = "", const std::string &values = "") {
        db().exec("INSERT INTO session (id, directory, time_updated, time_created, title, model, version, cost, "
                  "tokens_input, tokens_output, tokens_cache_read, tokens_cache_write" +
                  columns + ") VALUES (" + q(id) + "," + q(directory) + "," + std::to_string(nowMs(ago)) +
                  ",1700000000000,'Fix the build','{\"id\":\"gpt-4.1\",\"providerID\":\"openai\"}','1.19.5',0.125,"
                  "1000,200,300,40" +
                  values + ")");
    }
    void addMessage(const std::string &session, const std::string &id, int64_t created, const std::string &role,
                    std::initializer_list<std::string> texts) {
        db().exec("INSERT INTO message VALUES (" + q(id) + "," + q(session) + "," + std::to_string(created) + "," +
                  std::to_string(created) + "," + q(R"({"role":")" + role + R"("})") + ")");
        int n = 0;
        for (const std::string &t : texts)
            addPart(session, id, created + n++, R"({"type":"text","text":)" + t + "}");
    }
    void addPart(const std::string &session, const std::string &message, int64_t updated, const std::string &data) {
        db().exec("INSERT INTO part VALUES (" + q("prt" + std::to_string(m_parts++)) + "," + q(message) + "," +
                  q(session) + "," + std::to_string(updated) + "," + std::to_string(updated) + "," + q(data) + ")");
    }
    void addTool(const std::string &session, int64_t updated, const std::string &tool, const std::string &status,
                 const std::string &input) {
        addPart(session, "m", updated,
                R"({"type":"tool","tool":")" + tool + R"(","state":{"status":")" + status + R"(","input":)" + input +
                    "}}");
    }
    // What the plugin inside process `pid` says it works on, as it writes it.
    void pluginSays(int32_t pid, const std::string &sessionID) {
        writeState(pid, QJsonObject{{"pid", pid},
                                    {"proc_start", QString::number(processStartTime(pid).value_or(0))},
                                    {"session_id", QString::fromStdString(sessionID)}});
    }
    void writeState(int32_t pid, const QJsonObject &state) {
        home.write(QString(".wenlow/oc-%1.json").arg(pid), QJsonDocument(state).toJson());
    }
    // The session of this test's process, whose plugin names the folder's newest session of the
    // user's (`named`, when set, instead), or none when the folder has none: what a test of reading
    // needs.
    std::optional<Session> snap(const std::string &cwd = "/work/proj", double rate = 5.0,
                                const PriceTable &prices = {}) {
        std::string own = named.value_or("");
        if (!named && m_db) {
            own = m_db->text(
                "SELECT id FROM session WHERE directory = ? AND parent_id IS NULL ORDER BY time_updated DESC", cwd);
            if (own.empty())
                own = m_db->text("SELECT id FROM session WHERE directory = ? ORDER BY time_updated DESC", cwd);
        }
        pluginSays(self(), own);
        return source.snapshot(LiveProcess{self(), AgentKind::opencode, cwd}, rate, prices);
    }
    static int32_t self() { return int32_t(::getpid()); }
    static std::string untied(int32_t pid = self()) { return "opencode:process-" + std::to_string(pid); }

    test::TempHome home;
    test::FakeClock clock;
    OpenCodeSessionSource source;
    std::unique_ptr<Db> m_db;
    int m_parts = 0;
    std::optional<std::string> named;
};

TEST_F(OpenCodeSourceTest, TheNewestSessionOfTheFolderWithItsFigures) {
    EXPECT_EQ(snap()->id, untied()) << "no database yet";
    addSession("ses_old", "/work/proj", 60s);
    addSession("ses_new", "/work/proj", 30s, ",summary_files,summary_additions,summary_deletions", ",2,12,3");
    addSession("ses_elsewhere", "/work/other", 1s);

    PriceTable prices;
    prices.windows["gpt-4.1"] = 1100;
    const std::optional<Session> s = snap("/work/proj", 5.0, prices);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "opencode:ses_new");
    EXPECT_EQ(s->name, "OpenCode");
    EXPECT_EQ(s->project, "proj");
    EXPECT_EQ(s->title, "Fix the build");
    EXPECT_EQ(s->model, "gpt-4.1");
    EXPECT_EQ(s->tokens, "1.3k") << "the context in use, not capped";
    EXPECT_EQ(s->ctxWindow, 1100);
    EXPECT_EQ(s->ctxUsed, 1100);
    EXPECT_EQ(s->inTok, 1000);
    EXPECT_EQ(s->outTok, 200);
    EXPECT_EQ(s->cacheTok, 340);
    EXPECT_EQ(s->cacheReadTok, 300);
    EXPECT_EQ(s->costUsd, "$0.12") << "printf rounding of 0.125";
    EXPECT_DOUBLE_EQ(s->costUsdValue, 0.125);
    EXPECT_EQ(s->costBrl, formatBRL(0.125, 5.0));
    EXPECT_EQ(s->linesAdded, 12);
    EXPECT_EQ(s->linesRemoved, 3);
    EXPECT_EQ(s->filesChanged, 2);
    EXPECT_EQ(s->startedAt, TimePoint(std::chrono::milliseconds(1700000000000)));
    ASSERT_EQ(s->account.rows.size(), 3u);
    EXPECT_EQ(s->account.rows[0].value, "openai");
    EXPECT_EQ(s->account.rows[1].value, "gpt-4.1");
    EXPECT_EQ(s->account.rows[2].value, "v1.19.5");
    EXPECT_EQ(s->pid, self());

    EXPECT_EQ(snap("/work/none")->id, untied());
    named = "ses_none' OR '1'='1";
    EXPECT_EQ(snap()->id, untied()) << "the id is a bound value";
}

TEST_F(OpenCodeSourceTest, OddColumnValues) {
    const struct {
        const char *set; // applied to the session row
        std::function<void(const Session &)> check;
    } cases[] = {
        {"cost=NULL",
         [](const Session &s) {
             EXPECT_EQ(s.costUsd, "$0.00");
             EXPECT_EQ(s.costBrl, formatBRL(0, 5.0));
             EXPECT_EQ(s.costUsdValue, 0);
         }},
        {"cost=-2.5",
         [](const Session &s) {
             EXPECT_EQ(s.costUsd, "$0.00");
             EXPECT_EQ(s.costUsdValue, -2.5);
         }},
        {"model=NULL",
         [](const Session &s) {
             EXPECT_EQ(s.model, "\u2014");
             EXPECT_EQ(s.ctxWindow, fallbackContextWindow(""));
             EXPECT_EQ(s.account.rows.size(), 1u) << "only the version";
         }},
        {"model='gpt'", [](const Session &s) { EXPECT_EQ(s.model, "\u2014"); }},
        {"summary_files=0, summary_additions=5", [](const Session &s) { EXPECT_FALSE(s.linesAdded); }},
        {"summary_files=NULL", [](const Session &s) { EXPECT_FALSE(s.filesChanged); }},
        {"summary_files=3, summary_additions=NULL",
         [](const Session &s) {
             EXPECT_EQ(s.linesAdded, 0);
             EXPECT_EQ(s.linesRemoved, 0);
             EXPECT_EQ(s.filesChanged, 3);
         }},
        {"time_created=0", [](const Session &s) { EXPECT_FALSE(s.startedAt); }},
        {"time_created=NULL", [](const Session &s) { EXPECT_FALSE(s.startedAt); }},
        {"title='New session - 2026-01-01T00:00:00'", [](const Session &s) {
             EXPECT_EQ(s.project, "proj");
             EXPECT_EQ(s.title, "");
         }},
        {"title=''", [](const Session &s) { EXPECT_EQ(s.project, "proj"); }},
        {"tokens_input='250'", [](const Session &s) { EXPECT_EQ(s.inTok, 250); }},
        // Crafted values: times past what the clock holds, or before 1970, are no time; counts are
        // never negative.
        {"time_updated=9e15, time_created=9e15",
         [](const Session &s) {
             EXPECT_EQ(s.status, SessionStatus::waiting);
             EXPECT_FALSE(s.startedAt);
         }},
        {"time_updated=-9e15", [](const Session &s) { EXPECT_EQ(s.status, SessionStatus::waiting); }},
        {"tokens_input=-1000, tokens_cache_read=-5, tokens_cache_write=-1, tokens_output=-7",
         [](const Session &s) {
             EXPECT_EQ(s.inTok, 0);
             EXPECT_EQ(s.outTok, 0);
             EXPECT_EQ(s.cacheTok, 0);
             EXPECT_EQ(s.tokens, "0");
         }},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string id = "s" + std::to_string(n++);
        const std::string cwd = "/work/" + id + "/proj";
        addSession(id, cwd, 60s);
        db().exec(std::string("UPDATE session SET ") + c.set + " WHERE id=" + q(id));
        const std::optional<Session> s = snap(cwd);
        ASSERT_TRUE(s) << c.set;
        SCOPED_TRACE(c.set);
        c.check(*s);
    }
}

TEST_F(OpenCodeSourceTest, RecentlyUpdatedSessionsRunWithTheirActivity) {
    addSession("ses", "/work/proj", 7s);
    addTool("ses", 100, "read", "completed", R"({"filePath":"/w/old.txt"})");
    addTool("ses", 200, "task", "running", R"({"description":"Review the API"})");
    addTool("ses", 300, "bash", "running", R"({"command":"make test","description":"Run the tests"})");
    addTool("ses", 400, "task", "running", R"({"prompt":"no description"})");
    addTool("ses", 500, "edit", "pending", R"({"filePath":"/w/x.cpp"})");
    addPart("ses", "m", 600, "not json");

    std::optional<Session> s = snap();
    EXPECT_EQ(s->status, SessionStatus::running);
    EXPECT_EQ(s->live, LiveState::thinking);
    EXPECT_EQ(s->sub, "Delegating to subagent") << "the newest running part, without a detail";
    ASSERT_EQ(s->progress.subs.size(), 2u);
    EXPECT_EQ(s->progress.subs[0].desc, "Subagent");
    EXPECT_EQ(s->progress.subs[1].desc, "Review the API");
    EXPECT_EQ(s->progress.subs[1].verb, "Delegating: Review the API");

    clock.advance(1s);
    s = snap();
    EXPECT_EQ(s->status, SessionStatus::waiting);
    EXPECT_EQ(s->live, LiveState::awaiting);
    EXPECT_EQ(s->sub, "");
    EXPECT_EQ(s->progress.subs.size(), 2u);
}

// Running calls are looked for among the session's 200 newest parts only: a long session's older
// parts (thousands of tool outputs) are not read on every pass, so a call left "running" by an
// earlier run far back is not shown, while one of the turn in progress is.
TEST_F(OpenCodeSourceTest, OnlyTheNewestPartsAreSearchedForRunningCalls) {
    addSession("ses", "/work/proj", 1s);
    addTool("ses", 100, "task", "running", R"({"description":"Left over from a crash"})");
    db().exec("INSERT INTO part SELECT 'old' || n, 'm', 'ses', 200 + n, 200 + n, '{\"type\":\"text\",\"text\":\"x\"}'"
              " FROM (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 200) SELECT n FROM r)");
    ASSERT_EQ(snap()->progress.subs.size(), 0u);
    addTool("ses", 900, "task", "running", R"({"description":"Review the API"})");
    const std::optional<Session> s = snap();
    ASSERT_EQ(s->progress.subs.size(), 1u);
    EXPECT_EQ(s->progress.subs[0].desc, "Review the API");
}

TEST_F(OpenCodeSourceTest, TheThreadAndTheTodos) {
    addSession("ses", "/work/proj", 60s);
    addMessage("ses", "m1", 1000, "user", {R"("  first question\n")"});
    addMessage("ses", "m2", 2000, "assistant", {R"("part one")", R"("part two")"});
    addMessage("ses", "m3", 3000, "assistant", {R"("  \n\t ")"});
    addMessage("ses", "m4", 4000, "assistant", {});
    addMessage("ses", "m5", 5000, "system", {R"("hidden")"});
    addPart("ses", "m2", 2500, "not json");
    for (const auto &[content, status] : std::vector<std::pair<std::string, std::string>>{
             {"write tests", "completed"}, {"", "completed"}, {"ship it", "in_progress"}, {"celebrate", "Completed"}})
        db().exec("INSERT INTO todo VALUES ('ses'," + q(content) + "," + q(status) + ",'high'," +
                  std::to_string(m_parts++) + ",1,1)");

    std::optional<Session> s = snap();
    ASSERT_EQ(s->thread.size(), 2u);
    EXPECT_EQ(s->thread[0].id, "m1");
    EXPECT_TRUE(s->thread[0].isUser());
    EXPECT_EQ(s->thread[0].text(), "first question");
    EXPECT_EQ(s->thread[1].text(), "part one\npart two");
    ASSERT_EQ(s->progress.todos.size(), 3u);
    EXPECT_TRUE(s->progress.todos[0].done);
    EXPECT_EQ(s->progress.todos[1].text, "ship it");
    EXPECT_FALSE(s->progress.todos[1].done);
    EXPECT_FALSE(s->progress.todos[2].done);

    // Only the 60 newest messages, oldest first.
    for (int i = 0; i < 70; ++i)
        addMessage("ses", "n" + std::to_string(i), 10000 + i * 10, "user", {"\"q" + std::to_string(i) + "\""});
    s = snap();
    ASSERT_EQ(s->thread.size(), 60u);
    EXPECT_EQ(s->thread.front().text(), "q10");
    EXPECT_EQ(s->thread.back().text(), "q69");
}

TEST_F(OpenCodeSourceTest, UnchangedSessionsAreNotReadAgain) {
    addSession("ses", "/work/proj", 60s);
    addMessage("ses", "m1", 1000, "user", {R"("hello")"});
    db().exec("INSERT INTO todo VALUES ('ses','a','pending','high',0,1,1)");
    source.beginPass();
    const std::optional<Session> first = snap();
    source.endPass();
    source.beginPass();
    const std::optional<Session> second = snap();
    source.endPass();
    EXPECT_EQ(source.detailReads(), 1u);
    EXPECT_EQ(first->progress.todos[0].id, second->progress.todos[0].id) << "ids stay while nothing changed";

    for (const std::string change :
         {"INSERT INTO todo VALUES ('ses','b','pending','high',1,2,2)",
          "UPDATE todo SET status='completed', time_updated=3 WHERE content='a'",
          "UPDATE part SET data='{\"type\":\"text\",\"text\":\"bye\"}', time_updated=9999"}) {
        db().exec(change);
        const std::size_t before = source.detailReads();
        snap();
        EXPECT_EQ(source.detailReads(), before + 1) << change;
    }
    EXPECT_EQ(snap()->thread.at(0).text(), "bye");
    EXPECT_TRUE(snap()->progress.todos.at(0).done);

    // A newer session of the folder takes its place on the next pass.
    addSession("ses_newer", "/work/proj", 1s);
    EXPECT_EQ(snap()->id, "opencode:ses_newer");
}

// A session that does not change costs no read at all, not even a change check, whatever its size
// and whichever of its reads rests: here the messages are big, and then they cannot be read in time
// (a view without end), which must not leave the todos and tool calls checked on every pass.
TEST_F(OpenCodeSourceTest, AnUnchangedSessionCostsNoReadsWhateverItsSize) {
    addSession("ses", "/work/proj", 60s);
    for (int i = 0; i < 60; ++i)
        addMessage("ses", "m" + std::to_string(100 + i), 1000 + i, i % 2 ? "assistant" : "user",
                   {"\"" + std::string(64 * 1024, char('a' + i % 26)) + "\""});
    db().exec("INSERT INTO todo VALUES ('ses','a','pending','high',0,1,1)");
    const auto pass = [&] {
        clock.advance(2500ms);
        source.beginPass();
        std::optional<Session> s = snap();
        source.endPass();
        return s;
    };
    const auto unchangedPassesCostNothing = [&](const char *what) {
        const std::size_t checks = source.changeChecks(), reads = source.detailReads();
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(pass()) << what;
        EXPECT_EQ(source.changeChecks(), checks) << what;
        EXPECT_EQ(source.detailReads(), reads) << what;
    };
    ASSERT_FALSE(pass()->thread.empty());
    unchangedPassesCostNothing("big messages");

    // A read that cannot end is cut short soon (the big messages above have the default budget: a
    // sanitizer build on a busy machine reads them slowly).
    ASSERT_TRUE(source.database());
    source.database()->setStatementBudget(200ms);
    db().exec("ALTER TABLE message RENAME TO message_kept; CREATE VIEW message AS WITH RECURSIVE r(n) AS"
              " (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT 'm' || n AS id, 'ses' AS session_id,"
              " n AS time_created, n AS time_updated, '{\"role\":\"user\"}' AS data FROM r");
    pass();
    pass();
    ASSERT_EQ(source.expiredReads(), 2u) << "the messages rest after their second expiry";
    pass(); // the todos and tool calls, left alone while the messages ran out of time, are checked once
    unchangedPassesCostNothing("messages resting");
}

// A read that fails for any reason keeps what was read before and says the database could not be
// read: damaged pages (the file changed under a session of 20 messages), or another program holding
// the log's read locks. Once it reads again, all shows current.
TEST_F(OpenCodeSourceTest, AFailedReadKeepsWhatWasReadAndSaysSo) {
    addSession("ses", "/work/proj", 60s);
    named = "ses"; // the plugin's word, which the locks below would keep the fixture from looking up
    for (int i = 0; i < 20; ++i)
        addMessage("ses", "m" + std::to_string(100 + i), 1000 + i, i % 2 ? "assistant" : "user",
                   {"\"" + std::string(1000, char('a' + i)) + "\""});
    db().exec("INSERT INTO todo VALUES ('ses','a','pending','high',0,1,1)");
    const auto pass = [&] {
        clock.advance(2500ms);
        source.beginPass();
        std::optional<Session> s = snap();
        source.endPass();
        return s;
    };
    const auto readAt = clock.now() + 2500ms;
    const std::optional<Session> before = pass();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->thread.size(), 20u);
    ASSERT_FALSE(before->asOf);
    const auto keptAndSaid = [&](const char *how) {
        for (int i = 0; i < 3; ++i) {
            const std::optional<Session> s = pass();
            ASSERT_TRUE(s) << how;
            EXPECT_EQ(s->thread.size(), 20u) << how;
            EXPECT_EQ(s->progress.todos.size(), 1u) << how;
            EXPECT_EQ(s->asOf, readAt) << how;
            EXPECT_EQ(s->asOfCause, StaleCause::unreadable) << how;
            EXPECT_NE(asOfLabel(*s).find("could not be read"), std::string::npos) << how;
        }
    };

    {
        const LogReadLocksHeld held(source.dbPath());
        ASSERT_TRUE(held.locked());
        keptAndSaid("read locks held");
    }
    ASSERT_FALSE(pass()->asOf) << "read again once the locks are let go";

    // Every page past the tables' first ones overwritten, then a change OpenCode makes to the session.
    const auto damagedAt = clock.now() + 2500ms;
    db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    {
        QFile file(QString::fromStdString(source.dbPath()));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        for (qint64 at = 9 * 4096; at + 512 < file.size(); at += 4096) {
            file.seek(at);
            file.write(QByteArray(512, '\x5a'));
        }
    }
    db().exec("UPDATE session SET title = 'Still here' WHERE id = 'ses'");
    const std::optional<Session> damaged = pass();
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->title, "Still here") << "the session's own row still reads";
    EXPECT_EQ(damaged->thread.size(), 20u);
    EXPECT_EQ(damaged->progress.todos.size(), 1u);
    EXPECT_EQ(damaged->asOf, damagedAt - 2500ms);
    EXPECT_EQ(damaged->asOfCause, StaleCause::unreadable);
}

// Nor does a session that did not change cost its size while OpenCode writes to another one (which
// changes the database's version at every pass): its change checks read ids and update times, and
// the content of only the few rows written last.
TEST_F(OpenCodeSourceTest, AnUnchangedBigSessionCostsLittleWhileAnotherIsWritten) {
    addSession("ses", "/work/proj", 60s);
    addSession("ses_other", "/work/other", 60s);
    constexpr std::size_t kMessageBytes = 64 * 1024;
    for (int i = 0; i < 60; ++i)
        addMessage("ses", "m" + std::to_string(100 + i), 1000 + i, i % 2 ? "assistant" : "user",
                   {"\"" + std::string(kMessageBytes, char('a' + i % 26)) + "\""});
    const auto pass = [&] {
        clock.advance(2500ms);
        source.beginPass();
        std::optional<Session> s = snap();
        source.endPass();
        return s;
    };
    const std::size_t shown = pass()->thread.size();
    ASSERT_GT(shown, 0u);
    const std::size_t reads = source.detailReads();
    for (int i = 0; i < 4; ++i) {
        db().exec("UPDATE session SET title = 'Other " + std::to_string(i) + "' WHERE id = 'ses_other'");
        const std::uint64_t before = source.database()->bytesRead();
        const std::optional<Session> s = pass();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->thread.size(), shown);
        EXPECT_LT(source.database()->bytesRead() - before, 10 * kMessageBytes)
            << "not the session's 60 messages (" << 60 * kMessageBytes << " bytes)";
    }
    EXPECT_EQ(source.detailReads(), reads);
}

TEST_F(OpenCodeSourceTest, AChangeWithinTheSameMillisecondIsSeen) {
    addSession("ses", "/work/proj", 60s);
    addTool("ses", 500, "task", "running", R"({"description":"Review the code"})");
    db().exec("INSERT INTO todo VALUES ('ses','a','pending','high',0,700,700)");
    const auto pass = [&] {
        source.beginPass();
        std::optional<Session> s = snap();
        source.endPass();
        return s;
    };
    ASSERT_EQ(pass()->progress.subs.size(), 1u);
    // OpenCode rewrites the rows within the millisecond of their last update.
    db().exec(R"(UPDATE part SET data='{"type":"tool","tool":"task","state":{"status":"completed","input":{}}}')");
    EXPECT_TRUE(pass()->progress.subs.empty()) << "the subagent finished";
    db().exec("DELETE FROM todo; INSERT INTO todo VALUES ('ses','a','completed','high',0,700,700)");
    EXPECT_TRUE(pass()->progress.todos.at(0).done);
    const std::size_t reads = source.detailReads();
    pass();
    EXPECT_EQ(source.detailReads(), reads) << "still read only when something changed";
}

TEST_F(OpenCodeSourceTest, ASubagentsOwnSessionDoesNotTakeThePlaceOfTheUsers) {
    addSession("ses_main", "/work/proj", 30s);
    addTool("ses_main", 100, "task", "running", R"({"description":"Review the code"})");
    addSession("ses_child", "/work/proj", 1s);
    db().exec(
        "UPDATE session SET parent_id='ses_main', title='Review the code (@general subagent)' WHERE id='ses_child'");
    const std::optional<Session> s = snap();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "opencode:ses_main");
    ASSERT_EQ(s->progress.subs.size(), 1u);
    EXPECT_EQ(s->progress.subs[0].desc, "Review the code");
}

TEST_F(OpenCodeSourceTest, AReplacedDatabaseIsOpenedAgain) {
    addSession("ses_a", "/work/proj", 60s);
    EXPECT_EQ(snap()->id, "opencode:ses_a");
    m_db.reset();
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(QString::fromStdString(source.dbPath() + suffix));
    EXPECT_EQ(snap()->id, untied()) << "a removed database shows nothing";
    // The new one is of an older kind, whose sessions have no parents.
    m_db = std::make_unique<Db>(source.dbPath());
    m_db->exec(std::string(kSchema).replace(std::string(kSchema).find("parent_id text, "), 16, ""));
    addSession("ses_b", "/work/proj", 60s);
    EXPECT_EQ(snap()->id, "opencode:ses_b");
}

// Every OpenCode files its sessions in one database under the folder alone: which is a process's is
// what the plugin inside it says, never the folder's newest. Two in one folder each show their own,
// a process whose plugin names none yet is a session without a conversation, and one without a word
// it can trust is listed with its conversation not known.
TEST_F(OpenCodeSourceTest, EachProcessShowsTheSessionItsOwnPluginNames) {
    addSession("ses_a", "/work/proj", 60s);
    addSession("ses_b", "/work/proj", 1s);
    test::HoldingProcess a({}), b({}), fresh({});
    ASSERT_TRUE(a.holding() && b.holding() && fresh.holding());
    pluginSays(a.pid(), "ses_a");
    pluginSays(b.pid(), "ses_b");
    pluginSays(fresh.pid(), "");
    const auto of = [&](int32_t pid) { return source.snapshot({pid, AgentKind::opencode, "/work/proj"}, 5.0, {}); };
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(of(a.pid())->id, "opencode:ses_a") << "not the newer session of the folder";
        EXPECT_EQ(of(b.pid())->id, "opencode:ses_b");
        const std::optional<Session> none = of(fresh.pid());
        ASSERT_TRUE(none);
        EXPECT_EQ(none->id, untied(fresh.pid()));
        EXPECT_EQ(none->sub, "No conversation yet");
        EXPECT_FALSE(none->conversationUnknown) << "it takes its first prompt";
        EXPECT_EQ(none->pid, fresh.pid());
        EXPECT_EQ(none->project, "proj");
        // A switch to another session of its own (an older one, resumed) follows the plugin's word.
        pluginSays(a.pid(), "ses_b");
        EXPECT_EQ(of(a.pid())->id, "opencode:ses_b");
        pluginSays(a.pid(), "ses_a");
    }

    const int32_t pid = self();
    const QString start = QString::number(*processStartTime(pid));
    const struct {
        const char *what;
        QByteArray state; // none: no file
    } untrusted[] = {
        {"no file", {}},
        {"not JSON", "{\"pid\":"},
        {"another process's id",
         QJsonDocument(QJsonObject{{"pid", pid + 1}, {"proc_start", start}, {"session_id", "ses_a"}}).toJson()},
        {"an earlier process with this id",
         QJsonDocument(QJsonObject{{"pid", pid}, {"proc_start", start + "1"}, {"session_id", "ses_a"}}).toJson()},
        {"no start time", QJsonDocument(QJsonObject{{"pid", pid}, {"session_id", "ses_a"}}).toJson()},
        {"no session word", QJsonDocument(QJsonObject{{"pid", pid}, {"proc_start", start}}).toJson()},
        {"a session not in the database",
         QJsonDocument(QJsonObject{{"pid", pid}, {"proc_start", start}, {"session_id", "ses_gone"}}).toJson()},
    };
    for (const auto &c : untrusted) {
        QFile::remove(home.file(QString(".wenlow/oc-%1.json").arg(pid)));
        if (!c.state.isNull()) home.write(QString(".wenlow/oc-%1.json").arg(pid), c.state);
        const std::optional<Session> s = source.snapshot({pid, AgentKind::opencode, "/work/proj"}, 5.0, {});
        ASSERT_TRUE(s) << c.what;
        EXPECT_EQ(s->id, untied()) << c.what;
        EXPECT_TRUE(s->conversationUnknown) << c.what;
        EXPECT_EQ(s->sub, "Conversation not known yet") << c.what;
    }
}

// A `session` another program made into a view that never ends, or that lists 10^9 rows, takes one
// read's budget and then nothing: the source shows nothing, and a valid database put in its place
// shows its session again.
TEST_F(OpenCodeSourceTest, ASessionViewWithoutEndCostsOneBudgetAndLetsGo) {
    const std::string columns = "SELECT 'ses_' || n AS id, NULL AS parent_id, '/work/proj' AS directory, 't' AS title,"
                                " NULL AS model, 0 AS cost, 0 AS tokens_output, 0 AS tokens_input,"
                                " 0 AS tokens_cache_read, 0 AS tokens_cache_write, n AS time_updated, NULL AS version,"
                                " 0 AS time_created, NULL AS summary_additions, NULL AS summary_deletions,"
                                " NULL AS summary_files FROM r";
    for (const std::string where : {"", " WHERE n < 1000000000"}) {
        SCOPED_TRACE(where);
        m_db.reset();
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(QString::fromStdString(source.dbPath() + suffix));
        {
            Db hostile(source.dbPath());
            hostile.exec("CREATE VIEW session AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)" +
                         columns + where);
        }
        const std::size_t expiredBefore = source.expiredReads();
        source.beginPass();
        named = "ses_0"; // never found: the whole view is searched
        EXPECT_TRUE(snap()->conversationUnknown);
        EXPECT_TRUE(snap("/work/other")->conversationUnknown) << "the rest of the pass leaves the database alone";
        named.reset();
        source.endPass();
        EXPECT_EQ(source.expiredReads(), expiredBefore + 1);

        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(QString::fromStdString(source.dbPath() + suffix));
        addSession("ses_valid", "/work/proj", 60s);
        // The new file may have the old one's inode: then it counts as the old file changed.
        clock.advance(OpenCodeSessionSource::kBackoff.afterChange);
        source.beginPass();
        const std::optional<Session> s = snap();
        source.endPass();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->id, "opencode:ses_valid");
    }
}

// A read that ran out of time (here the messages, a view without end beside readable sessions) is
// made once more on the next pass, then rests until the database's files change and a short wait
// passed, or, unchanged, until a long one did, each longer after every such read in a row. The
// sessions' own rows are still read, and their details show what was read last, marked as that old.
TEST_F(OpenCodeSourceTest, AReadPastItsBudgetTwiceRestsUntilTheDatabaseChanges) {
    addSession("ses_live", "/work/proj", 1s);
    addSession("ses_other", "/work/other", 1s);
    addMessage("ses_live", "msg1", 1000, "user", {"\"hello\""});
    ASSERT_TRUE(source.database());
    source.database()->setStatementBudget(200ms);
    std::map<std::string, Session> shown;
    const auto pass = [&] {
        shown.clear();
        source.beginPass();
        for (const char *cwd : {"/work/proj", "/work/other"})
            if (std::optional<Session> s = snap(cwd)) shown[s->id] = *s;
        source.endPass();
        const auto live = shown.find("opencode:ses_live");
        return live == shown.end() ? std::string("none")
               : live->second.thread.size() == 1 ? live->second.thread.front().text()
                                                  : std::string("thread of ") + std::to_string(live->second.thread.size());
    };
    const auto readAt = clock.now();
    ASSERT_EQ(pass(), "hello");
    EXPECT_FALSE(shown["opencode:ses_live"].asOf);
    EXPECT_EQ(source.expiredReads(), 0u);

    db().exec("DROP TABLE message; CREATE VIEW message AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)"
              " SELECT 'm' || n AS id, 'ses_live' AS session_id, n AS time_created, n AS time_updated,"
              " '{\"role\":\"user\"}' AS data FROM r");
    clock.advance(2500ms);
    EXPECT_EQ(pass(), "hello") << "what was read before stays";
    EXPECT_EQ(source.expiredReads(), 1u);
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown["opencode:ses_live"].asOf, readAt) << "and says how old it is";
    clock.advance(2500ms);
    EXPECT_EQ(pass(), "hello");
    EXPECT_EQ(source.expiredReads(), 2u) << "made once more";

    // Unchanged for 30 seconds: not read again.
    for (int i = 0; i < 12; ++i) {
        clock.advance(2500ms);
        EXPECT_EQ(pass(), "hello") << i;
        EXPECT_EQ(shown.size(), 2u) << i;
        EXPECT_EQ(shown["opencode:ses_live"].asOf, readAt) << i;
    }
    EXPECT_EQ(source.expiredReads(), 2u);

    // The session changes: its row is read and shown at once; the rest is read again, and out of time.
    clock.advance(2500ms);
    db().exec("UPDATE session SET title = 'Renamed' WHERE id = 'ses_live'");
    EXPECT_EQ(pass(), "hello");
    EXPECT_EQ(shown["opencode:ses_live"].title, "Renamed");
    EXPECT_EQ(source.expiredReads(), 3u);

    // Changed again within the now longer wait: left alone until it has passed.
    clock.advance(2500ms);
    db().exec("UPDATE session SET title = 'Renamed again' WHERE id = 'ses_live'");
    EXPECT_EQ(pass(), "hello");
    EXPECT_EQ(source.expiredReads(), 3u);
    clock.advance(2 * OpenCodeSessionSource::kBackoff.afterChange - 2500ms);
    EXPECT_EQ(pass(), "hello");
    EXPECT_EQ(source.expiredReads(), 4u);

    // Unchanged, it is tried again only after the long wait, by now four times the first.
    clock.advance(4 * OpenCodeSessionSource::kBackoff.unchanged - 10s);
    pass();
    EXPECT_EQ(source.expiredReads(), 4u);
    clock.advance(10s);
    pass();
    EXPECT_EQ(source.expiredReads(), 5u);

    // Mended: read again after the wait for a change, and all of it shows, current.
    db().exec("DROP VIEW message; CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL,"
              " time_created integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL)");
    addMessage("ses_live", "msg2", 2000, "assistant", {"\"again\""});
    clock.advance(OpenCodeSessionSource::kBackoff.afterChangeCap);
    EXPECT_EQ(pass(), "again");
    EXPECT_FALSE(shown["opencode:ses_live"].asOf);
    EXPECT_EQ(source.expiredReads(), 5u);
}

// A read of a sound database that once ran past its budget (a busy moment) is made again on the next
// pass: a new message shows at once, not after a rest.
TEST_F(OpenCodeSourceTest, OneReadPastItsBudgetDoesNotHoldBackANewMessage) {
    addSession("ses_live", "/work/proj", 1s);
    addMessage("ses_live", "msg1", 1000, "user", {"\"hello\""});
    ASSERT_TRUE(source.database());
    source.database()->setStatementBudget(200ms);
    const auto pass = [&] {
        source.beginPass();
        std::optional<Session> s = snap();
        source.endPass();
        return s && !s->thread.empty() ? s->thread.back().text() : std::string("none");
    };
    ASSERT_EQ(pass(), "hello");
    db().exec("ALTER TABLE message RENAME TO message_kept; CREATE VIEW message AS WITH RECURSIVE r(n) AS"
              " (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT 'm' || n AS id, 'ses_live' AS session_id,"
              " n AS time_created, n AS time_updated, '{\"role\":\"user\"}' AS data FROM r");
    clock.advance(2500ms);
    EXPECT_EQ(pass(), "hello");
    ASSERT_EQ(source.expiredReads(), 1u);

    db().exec("DROP VIEW message; ALTER TABLE message_kept RENAME TO message");
    addMessage("ses_live", "msg2", 2000, "assistant", {"\"the answer\""});
    clock.advance(2500ms);
    EXPECT_EQ(pass(), "the answer");
    EXPECT_EQ(source.expiredReads(), 1u);
}

// Each session's reads rest on their own: one whose messages cannot be read in time (here a view
// without end for that session only), read first in every pass, keeps no other session's new messages
// back, and rests after its second expiry in a row even while the other sessions' reads succeed.
TEST_F(OpenCodeSourceTest, ASessionWhoseReadsRunOutOfTimeCostsTheOthersNothing) {
    addSession("ses_live", "/work/proj", 1s);
    addSession("ses_idle", "/work/other", 1s);
    addMessage("ses_live", "msg1", 1000, "user", {"\"hello\""});
    db().exec("ALTER TABLE message RENAME TO message_kept; CREATE VIEW message AS SELECT * FROM message_kept"
              " UNION ALL SELECT * FROM (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)"
              " SELECT 'm' || n AS id, 'ses_idle' AS session_id, n AS time_created, n AS time_updated,"
              " '{\"role\":\"user\"}' AS data FROM r)");
    ASSERT_TRUE(source.database());
    source.database()->setStatementBudget(200ms);
    const auto pass = [&] {
        source.beginPass();
        snap("/work/other");
        std::optional<Session> s = snap();
        source.endPass();
        return s && !s->thread.empty() ? s->thread.back().text() : std::string("none");
    };
    EXPECT_EQ(pass(), "hello");
    EXPECT_EQ(source.expiredReads(), 1u);
    for (int i = 0; i < 4; ++i) {
        const std::string text = "answer " + std::to_string(i);
        db().exec("INSERT INTO message_kept VALUES ('msg_a" + std::to_string(i) + "', 'ses_live', " +
                  std::to_string(2000 + i) + ", " + std::to_string(2000 + i) + ", '{\"role\":\"assistant\"}')");
        addPart("ses_live", "msg_a" + std::to_string(i), 2000 + i, R"({"type":"text","text":")" + text + R"("})");
        clock.advance(2500ms);
        EXPECT_EQ(pass(), text);
    }
    EXPECT_EQ(source.expiredReads(), 2u) << "the idle session's messages rest after their second expiry";
}

// The messages are read before the todos and tool calls, and each is read when its own rows changed:
// a read of the todos that runs out of time (here a view without end) keeps no new message back.
TEST_F(OpenCodeSourceTest, ASlowReadOfTheTodosKeepsNoMessageBack) {
    addSession("ses_live", "/work/proj", 1s);
    addMessage("ses_live", "msg1", 1000, "user", {"\"hello\""});
    db().exec("DROP TABLE todo; CREATE VIEW todo AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)"
              " SELECT 'ses_live' AS session_id, 'step ' || n AS content, 'pending' AS status, n AS position FROM r");
    ASSERT_TRUE(source.database());
    source.database()->setStatementBudget(200ms);
    const auto pass = [&] {
        source.beginPass();
        std::optional<Session> s = snap();
        source.endPass();
        return s && !s->thread.empty() ? s->thread.back().text() : std::string("none");
    };
    EXPECT_EQ(pass(), "hello");
    EXPECT_EQ(source.expiredReads(), 1u);
    int64_t created = 2000;
    for (const std::string text : {"second", "third", "fourth"}) {
        addMessage("ses_live", "msg_" + text, ++created, "assistant", {"\"" + text + "\""});
        clock.advance(2500ms);
        EXPECT_EQ(pass(), text);
    }
    EXPECT_EQ(source.expiredReads(), 2u) << "the todos rest after their second expiry";
}

// While the sessions themselves cannot be read in time, a session shows as it was last read, and its
// state stands as it was then: it does not turn to waiting only because its newer rows went unread,
// and it says how old it is.
TEST_F(OpenCodeSourceTest, ASessionShownFromAnEarlierReadKeepsItsState) {
    addSession("ses_live", "/work/proj", 6s);
    ASSERT_TRUE(source.database());
    source.database()->setStatementBudget(200ms);
    const auto pass = [&] {
        source.beginPass();
        std::optional<Session> s = snap();
        source.endPass();
        return s;
    };
    const auto readAt = clock.now();
    named = "ses_live";
    ASSERT_EQ(pass()->status, SessionStatus::running);

    db().exec("DROP TABLE session; CREATE VIEW session AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)"
              " SELECT 'ses_' || n AS id, NULL AS parent_id, '/work/proj' AS directory, 't' AS title, NULL AS model,"
              " 0 AS cost, 0 AS tokens_output, 0 AS tokens_input, 0 AS tokens_cache_read, 0 AS tokens_cache_write,"
              " n AS time_updated, NULL AS version, 0 AS time_created, NULL AS summary_additions,"
              " NULL AS summary_deletions, NULL AS summary_files FROM r");
    for (int i = 0; i < 12; ++i) {
        std::optional<Session> s = pass();
        ASSERT_TRUE(s) << i;
        EXPECT_EQ(s->id, "opencode:ses_live");
        EXPECT_EQ(s->status, SessionStatus::running) << i;
        EXPECT_EQ(s->asOf, readAt) << i;
        clock.advance(2500ms);
    }
    EXPECT_EQ(source.expiredReads(), 2u) << "read once more, then left alone";
}

// Huge texts in the file cost what the caps allow: a title, the plan items, a subagent's description,
// each message, and the thread as a whole.
TEST_F(OpenCodeSourceTest, HugeTextsAreReadOnlyUpToTheirCaps) {
    const std::string big(2 * 1024 * 1024, 'T');
    addSession("ses_big", "/work/proj", 1s);
    db().exec("UPDATE session SET title = " + q(big) + " WHERE id = 'ses_big'");
    for (int i = 0; i < 150; ++i)
        db().exec("INSERT INTO todo VALUES ('ses_big', " + q(std::string(10000, 'p')) + ", 'pending', 'high', " +
                  std::to_string(i) + ", 1, 1)");
    addTool("ses_big", 100, "task", "running", R"({"description":")" + std::string(100000, 'd') + R"("})");
    // 60 messages of 40 KB, each a run of one letter, the newest 'z'.
    for (int i = 0; i < 60; ++i)
        addMessage("ses_big", "msg" + std::to_string(100 + i), 1000 + i, i % 2 ? "assistant" : "user",
                   {"\"" + std::string(40000, i == 59 ? 'z' : 'a' + i % 20) + "\""});

    // What is checked here is the caps, not the time budget: a loaded machine may take longer.
    ASSERT_TRUE(source.database());
    source.database()->setStatementBudget(std::chrono::minutes(5));
    const std::optional<Session> s = snap();
    ASSERT_TRUE(s);
    EXPECT_LE(s->project.size(), OpenCodeSessionSource::kMaxTitleBytes + 16);
    EXPECT_EQ(s->progress.todos.size(), OpenCodeSessionSource::kMaxTodos);
    for (const TodoItem &t : s->progress.todos)
        EXPECT_LE(t.text.size(), OpenCodeSessionSource::kMaxTodoBytes);
    ASSERT_EQ(s->progress.subs.size(), 1u);
    EXPECT_LE(s->progress.subs[0].desc.size(), OpenCodeSessionSource::kMaxTodoBytes);
    ASSERT_FALSE(s->thread.empty());
    std::size_t total = 0;
    for (const ChatMessage &m : s->thread) {
        EXPECT_LE(m.text().size(), OpenCodeSessionSource::kMaxMessageBytes);
        total += m.text().size();
    }
    EXPECT_LE(total, OpenCodeSessionSource::kMaxThreadBytes);
    EXPECT_EQ(s->thread.back().text().front(), 'z') << "the newest messages are the ones kept";
}

// sleep_ms(n): waits n milliseconds and gives n, on every connection opened while it is registered;
// a read that waits without using the processor, as one does on a busy machine waiting for a core.
int registerSleep(sqlite3 *db, char **, const sqlite3_api_routines *) {
    return sqlite3_create_function(
        db, "sleep_ms", 1, SQLITE_UTF8, nullptr,
        [](sqlite3_context *context, int, sqlite3_value **argv) {
            const int ms = sqlite3_value_int(argv[0]);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            sqlite3_result_int(context, ms);
        },
        nullptr, nullptr);
}

// The budget counts the reading thread's processor time: a read that waits (for a core on a busy
// machine) is not failed for its waiting, up to four times the budget on the clock.
TEST(SqliteDatabase, TheBudgetCountsProcessorTimeAndLimitsWaiting) {
    test::TempHome home;
    const std::string path = home.file("t.db").toStdString();
    Db(path).exec("CREATE TABLE t (k text)");
    using Init = void (*)();
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<Init>(&registerSleep)), SQLITE_OK);
    auto unregister = qScopeGuard([] { sqlite3_cancel_auto_extension(reinterpret_cast<Init>(&registerSleep)); });
    const auto db = SqliteDatabase::openReadOnly(path);
    ASSERT_TRUE(db);
    db->setStatementBudget(250ms);
    // Ten waits, with work between them so that the budget is looked at in between.
    const auto waits = [&](int ms) {
        return db->fetchOne("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 20000)"
                            " SELECT sum(CASE WHEN n % 2000 = 0 THEN sleep_ms(?) ELSE 0 END) AS slept FROM r",
                            {std::to_string(ms)});
    };
    const auto slept = waits(50);
    ASSERT_TRUE(slept) << "half a second of waiting, twice the budget, little processor time";
    EXPECT_EQ(slept->value().integer("slept"), 500);
    EXPECT_FALSE(waits(150)) << "a second and a half of waiting, past four times the budget";
    EXPECT_TRUE(db->lastReadTimedOut());
}

// While another process holds the log's read locks, SQLite would retry them for ten seconds before it
// failed with a locking protocol error; the read fails as soon as its own wait for locks is over, as
// busy, and reads again once they are let go.
TEST(SqliteDatabase, AReadEndsWithItsLockWaitWhileTheLogsReadLocksAreHeld) {
    test::TempHome home;
    const std::string path = home.file("t.db").toStdString();
    Db writer(path); // open for the whole test, as OpenCode keeps it
    writer.exec("CREATE TABLE t (k text); INSERT INTO t VALUES ('a')");
    const auto db = SqliteDatabase::openReadOnly(path, 100ms);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->fetchOne("SELECT count(*) AS n FROM t", {}));
    {
        const LogReadLocksHeld held(path);
        ASSERT_TRUE(held.locked());
        EXPECT_FALSE(db->fetchOne("SELECT count(*) AS n FROM t", {}));
        EXPECT_EQ(db->lastFailure(), SqliteDatabase::Failure::busy);
        EXPECT_EQ(db->lastErrorCode(), SQLITE_BUSY_TIMEOUT) << "not SQLite's own end of its retries";
        EXPECT_FALSE(db->lastReadTimedOut());
    }
    const auto again = db->fetchOne("SELECT count(*) AS n FROM t", {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value().integer("n"), 1);
}

// Each way a read fails is told apart: a statement that does not fit the tables, damaged pages, a
// file that is no database.
TEST(SqliteDatabase, TellsWhyAReadFailed) {
    test::TempHome home;
    const std::string path = home.file("t.db").toStdString();
    {
        Db db(path);
        db.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (k text, v text); BEGIN");
        for (int i = 0; i < 200; ++i)
            db.exec("INSERT INTO t VALUES ('k" + std::to_string(i) + "', '" + std::string(3000, 'v') + "')");
        db.exec("COMMIT");
    }
    const auto db = SqliteDatabase::openReadOnly(path);
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->fetchAll("SELECT nothing FROM t", {}));
    EXPECT_EQ(db->lastFailure(), SqliteDatabase::Failure::mismatch);
    EXPECT_FALSE(db->lastReadFailed()) << "the tables are not what the statement expects: nothing to keep";
    EXPECT_EQ(db->fetchAll("SELECT k, v FROM t", {})->size(), 200u);
    EXPECT_EQ(db->lastFailure(), SqliteDatabase::Failure::none);

    // Pages past the first two overwritten with noise.
    {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        const qint64 size = file.size();
        for (qint64 at = 8192; at + 512 < size; at += 4096) {
            file.seek(at);
            file.write(QByteArray(512, '\x5a'));
        }
    }
    const auto damaged = SqliteDatabase::openReadOnly(path);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(damaged->fetchAll("SELECT k, v FROM t", {}));
    EXPECT_EQ(damaged->lastFailure(), SqliteDatabase::Failure::unreadable);
    EXPECT_TRUE(damaged->lastReadFailed());
}

TEST(SqliteDatabase, ReadsColumnsByNameAndKind) {
    test::TempHome home;
    const std::string path = home.file("t.db").toStdString();
    EXPECT_FALSE(SqliteDatabase::openReadOnly(path)) << "never created";
    {
        Db db(path);
        db.exec("CREATE TABLE t (k text, i integer, r real, s text, n text, b blob);"
                "INSERT INTO t VALUES ('a', 42, 2.5, '17', NULL, x'00');"
                "INSERT INTO t VALUES ('b', 7, 3.0, 'x', 'y', NULL);");
    }
    const auto db = SqliteDatabase::openReadOnly(path);
    ASSERT_TRUE(db);
    const auto rows = db->fetchAll("SELECT * FROM t WHERE k >= ? ORDER BY k", {"a"});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    const SqliteRow &a = (*rows)[0];
    EXPECT_EQ(a.text("k"), "a");
    EXPECT_EQ(a.integer("i"), 42);
    EXPECT_EQ(a.real("i"), 42.0);
    EXPECT_EQ(a.text("i"), std::nullopt);
    EXPECT_EQ(a.real("r"), 2.5);
    EXPECT_EQ(a.integer("r"), std::nullopt) << "not a whole number";
    EXPECT_EQ((*rows)[1].integer("r"), 3);
    EXPECT_EQ(a.integer("s"), 17);
    EXPECT_EQ((*rows)[1].integer("s"), std::nullopt);
    EXPECT_EQ(a.text("n"), std::nullopt);
    EXPECT_TRUE(a.isNull("n"));
    EXPECT_EQ(a.text("b"), std::nullopt);
    EXPECT_EQ(a.text("missing"), std::nullopt);

    EXPECT_EQ(db->fetchOne("SELECT k FROM t WHERE k = ?", {"zzz"}).value(), std::nullopt);
    EXPECT_EQ(db->fetchTexts("SELECT n FROM t ORDER BY k", {}).value(),
              (std::vector<std::optional<std::string>>{std::nullopt, "y"}));
    EXPECT_FALSE(db->fetchAll("SELECT * FROM nowhere", {}));
    EXPECT_FALSE(db->fetchAll("SELECT * FROM t WHERE k = ?", {})) << "a parameter left unbound";
    EXPECT_FALSE(db->fetchAll("DELETE FROM t", {})) << "read-only";
    EXPECT_EQ(db->fetchAll("SELECT k FROM t", {})->size(), 2u);
}

} // namespace
} // namespace wenlow

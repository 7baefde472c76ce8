#pragma once
// OpenCode's live sessions, read from OpenCode's SQLite database
// (~/.local/share/opencode/opencode.db): the session the process works on, its todo list, its
// running tool calls and its recent conversation. Every OpenCode shares that database and files its
// sessions by folder only, so which session is a process's is told by the process itself: the
// application's plugin, running inside each OpenCode, names it in ~/.wenlow/oc-<pid>.json from the
// events of that process alone. Without that file a process is listed with its conversation not
// known; with it and no session named, as a session without a conversation yet.

#include "model/model.h"
#include "monitoring/read_backoff.h"
#include "monitoring/session_source.h"
#include "monitoring/sqlite_database.h"
#include "platform/clock.h"

#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace wenlow {

class OpenCodeSessionSource final : public SessionSource {
public:
    struct Progress {
        std::vector<TodoItem> todos;
        std::vector<Subagent> subagents; // newest first
        std::string activity;
    };

    // A session updated this recently is still working.
    static constexpr std::chrono::seconds kQuietBeforeWaiting{8};
    static constexpr std::size_t kMaxMessages = 60;
    // What is read of one session at most: the database is another program's file, and a crafted
    // one must not cost the monitor (or the snapshot, or the overlay) more than this.
    static constexpr std::size_t kMaxRowTextBytes = 4 * 1024;      // a session row's texts (title, model)
    static constexpr std::size_t kMaxTitleBytes = 1024;
    static constexpr std::size_t kMaxPartBytes = 1024 * 1024;      // one tool call's JSON
    static constexpr std::size_t kMaxMessageBytes = 16 * 1024;     // one message's text
    static constexpr std::size_t kMaxThreadBytes = 256 * 1024;     // all of a thread's texts
    static constexpr std::size_t kMaxTodos = 100;
    static constexpr std::size_t kMaxTodoBytes = 1024;
    // The change check's texts: a few hundred rows' first bytes.
    static constexpr std::size_t kMaxFingerprintBytes = 4 * 1024 * 1024;
    // A read that ran past its time budget (a view without end, a database too slow to read) is made
    // again on the next pass; past it again it rests (see ReadBackoff), each kind of read of each
    // session on its own (its session row, and with it everything; its
    // messages; its todos and tool calls, each with its change check). Meanwhile what was read last
    // is shown, marked with when it was read. A read that fails otherwise keeps what was read before
    // the same way, said to be unreadable: a damaged page rests like a read past its budget; locks
    // another program holds too long end the pass's reads, without a rest (waiting costs nothing).
    static constexpr ReadBackoff::Waits kBackoff{};

    // Reads the database below `home`; by default below $XDG_DATA_HOME (an absolute one), else the
    // user's home folder, where OpenCode keeps it; the plugin's files below `appFolder` (default:
    // ~/.wenlow). Touches no file until asked for a snapshot.
    explicit OpenCodeSessionSource(const Clock &clock = Clock::system(), std::string home = {},
                                   std::string appFolder = {});

    void beginPass() override;
    void endPass() override;
    void cancel() override;
    std::optional<Session> snapshot(const LiveProcess &process, double rate, const PriceTable &prices) override;

    // The read-only connection, opened on first use and opened again when the file was replaced;
    // none while there is no database file or it cannot be opened.
    SqliteDatabase *database();
    std::optional<SqliteRow> fetchSessionRow(const std::string &sessionID);
    Progress loadProgress(const std::string &sessionID);
    std::vector<ChatMessage> loadThread(const std::string &sessionID);

    static std::optional<ChatMessage> chatMessage(const SqliteRow &row);
    // The most telling argument of a tool call: the first text among "filePath", "file_path",
    // "description", "command" and "pattern".
    static std::optional<std::string> toolArgument(std::optional<simdjson::dom::object> input);
    // The text under `key` of the JSON object held in `column`; empty in every other case.
    static std::string jsonStringField(const std::optional<std::string> &column, std::string_view key);
    // The session the plugin inside process `pid` says it works on (empty: none yet), trusted only
    // while the process that wrote it runs; none without such a word.
    std::optional<std::string> pluginSession(int32_t pid) const;
    // The session of an OpenCode process whose conversation is not shown (`unknown`: not known which
    // it is; else it has none yet).
    static Session withoutConversation(const LiveProcess &process, bool unknown);
    static std::string projectLabel(const std::string &cwd, const std::string &title);
    static SessionAccount accountSummary(const std::string &provider, const std::string &model,
                                         const std::string &version);

    const std::string &dbPath() const { return m_dbPath; }
    // How many times the todo, tool-part and message queries ran (tests, benchmarks).
    std::size_t detailReads() const { return m_detailReads; }
    // How many change checks of a session's messages or of its todos and tool calls ran (tests,
    // benchmarks).
    std::size_t changeChecks() const { return m_changeChecks; }
    // How many reads ran past their time budget (tests, benchmarks).
    std::size_t expiredReads() const { return m_expiredReads; }

    // The four reads, exactly as sent.
    static const char *const kSessionQuery; // by the session's id
    static const char *const kTodoQuery;
    static const char *const kToolPartQuery;
    static const char *const kMessageQuery;
    // In brief, the rows the message query reads, and those the todo and tool-part queries read: when
    // these are unchanged, so is what the queries would give.
    static const char *const kThreadCheckQuery;
    static const char *const kProgressCheckQuery;

private:
    // The session rows (and with them everything); the messages; the todos and tool calls.
    enum class Reads { rows, thread, progress };
    // The database's files as last seen: a change to any of them means OpenCode wrote to it.
    struct FileStamp {
        struct One {
            bool present = false;
            dev_t dev = 0;
            ino_t ino = 0;
            off_t size = 0;
            int64_t mtimeNs = 0;
            bool operator==(const One &) const = default;
        };
        One db, wal;
        bool operator==(const FileStamp &) const = default;
    };
    FileStamp fileStamp() const;
    // The files as seen in the current snapshot (looked at once per snapshot).
    const FileStamp &currentStamp();

    // Something shown, the fingerprint of the rows it was read from ("\x01": none, read it again), and
    // when it was last known to hold what the database holds.
    template <typename T> struct Held {
        T value{};
        std::string fingerprint = "\x01";
        TimePoint at{};
        std::optional<FileStamp> stamp; // the files then; none: never read
        // It is current while the database's version is this: nothing at all is read for it, not
        // even the change check (which, over a session of huge messages, reads them all).
        std::optional<int64_t> dataVersion;
        bool failed = false; // its last read failed (or could not be made): it stands as read at `at`
    };
    // The todos, the running tools and the thread of a session as last read: an unchanged session is
    // not read again, and its items keep their ids. Each is current on its own: one that cannot be
    // read (resting after reads past their budget) costs the other's no checks.
    struct Details {
        Held<Progress> progress;
        Held<std::vector<ChatMessage>> thread;
    };
    // The row of each session shown, with the database's data version it was read at.
    struct CachedRow {
        int64_t dataVersion = 0;
        std::optional<SqliteRow> row;
        TimePoint readAt{};
        FileStamp stamp; // the files when it was read
    };
    struct RowRead {
        std::optional<SqliteRow> row;
        TimePoint asOf;      // now, unless it is an earlier read and the files changed since or it failed
        bool failed = false; // the database could not be read: this is what was read before
    };
    RowRead readRow(const std::string &sessionID, SqliteDatabase &db, std::optional<int64_t> dataVersion);
    Details &readDetails(const std::string &sessionID, SqliteDatabase &db, std::optional<int64_t> dataVersion,
                         bool rowsReadable);
    // The reads; each none when it ran past its budget (what was read before stays). The fingerprint
    // of what the thread or the progress is read from is inside none when the schema has no such
    // columns.
    std::optional<std::optional<std::string>> fingerprint(SqliteDatabase &db, Reads reads, const std::string &sessionID);
    std::optional<Progress> readProgress(SqliteDatabase &db, const std::string &sessionID);
    std::optional<std::vector<ChatMessage>> readThread(SqliteDatabase &db, const std::string &sessionID);

    struct Backoff {
        ReadBackoff rule{kBackoff};
        FileStamp stamp; // the files at its last expiry
    };
    // Whether a read of this kind, of this session's row or details, may be made now:
    // not after one ran out of time in this pass (of the rows: no read at all; of a session's
    // details: none of its other details), nor while it rests.
    bool mayRead(Reads reads, const std::string &key);
    // After a read: made in time, or failed (which, past its budget, ends this pass's reads as above
    // and counts toward a rest).
    void noteRead(const SqliteDatabase &db, Reads reads, const std::string &key, bool ok);

    const Clock &m_clock;
    std::string m_dbPath;
    std::string m_appFolder;
    std::unique_ptr<SqliteDatabase> m_db;
    std::map<std::string, Details> m_details;
    std::map<std::string, CachedRow> m_rows;
    std::set<std::string> m_rowsThisPass; // the sessions whose rows were read in the current pass
    // The sessions shown in the current pass; the others' details are dropped when it ends.
    std::set<std::string> m_shownThisPass;
    bool m_inPass = false;
    std::size_t m_detailReads = 0;
    std::size_t m_changeChecks = 0;
    // By kind of read and session: the rule of each read that ran out of time, until one is made in
    // time; those of sessions left out of a pass are dropped.
    std::map<std::pair<Reads, std::string>, Backoff> m_backoff;
    // The reads whose last try failed for any reason but a statement that does not fit the tables.
    std::set<std::pair<Reads, std::string>> m_failing;
    bool m_rowsStalled = false;    // a row read ran out of time in this pass
    bool m_detailsStalled = false; // a detail read of the session being read did
    TimePoint m_now{};             // of the current snapshot
    std::optional<FileStamp> m_stampNow;
    std::size_t m_expiredReads = 0;
    std::atomic<bool> m_cancelled{false};
};

} // namespace wenlow

#pragma once
// A small read-only access layer over libsqlite3 for reading another program's database (OpenCode's).
// One connection per database file, used from one thread (the monitor's worker). Every value is bound
// as a parameter, columns are read by name, and NULL or a value of another kind reads as none.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/types.h>

struct sqlite3;
struct sqlite3_stmt;

namespace wenlow {

// One result row; the column names are shared by all rows of one read.
class SqliteRow {
public:
    using Value = std::variant<std::monostate, int64_t, double, std::string>;

    SqliteRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values);

    // A column the row lacks, NULL, or a value that is not of the kind asked for reads as none.
    // Text reads TEXT only; an integer reads INTEGER, a whole REAL, or a TEXT holding only a
    // base-10 integer; a double reads REAL, INTEGER, or a TEXT holding only a number.
    std::optional<std::string> text(std::string_view column) const;
    std::optional<int64_t> integer(std::string_view column) const;
    std::optional<double> real(std::string_view column) const;
    bool isNull(std::string_view column) const;

private:
    const Value *find(std::string_view column) const;

    std::shared_ptr<const std::vector<std::string>> m_names;
    std::vector<Value> m_values;
};

class SqliteDatabase {
public:
    // Opens `path` read-only (never creating it). None when the file is missing or is not a database
    // SQLite can open. `busyTimeout` bounds how long a read waits for another connection's lock: a
    // writer's lock on the file, and the log's read locks (which SQLite itself would retry for ten
    // seconds, while another connection recovers the log or holds it exclusively).
    static std::unique_ptr<SqliteDatabase>
    openReadOnly(const std::string &path, std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(200));
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    // All rows of `sql` with `params` bound to its positional parameters in order; none when the
    // statement cannot be prepared or a step fails (a busy database past the time limit included).
    std::optional<std::vector<SqliteRow>> fetchAll(std::string_view sql, const std::vector<std::string> &params);
    // The first row (none inside when there is none); the outer none is a failed read.
    std::optional<std::optional<SqliteRow>> fetchOne(std::string_view sql, const std::vector<std::string> &params);
    // The first column of every row as text (none for NULL or a value that is not text).
    std::optional<std::vector<std::optional<std::string>>> fetchTexts(std::string_view sql,
                                                                      const std::vector<std::string> &params);

    // Every statement gets this much of its thread's processor time at most (a view or recursive query
    // another program put in the file may run without end), and kWallBudgetFactor times as much time on
    // the clock (a file on a disk that hardly answers); past either the read fails. Counting processor
    // time keeps a busy machine, where a read waits for a core, from failing a read of a sound file.
    // Default one second.
    void setStatementBudget(std::chrono::milliseconds budget) { m_budget = budget; }
    // A text longer than this reads as its first bytes (cut at a character boundary). Default 1 MiB.
    void setMaxTextBytes(std::size_t bytes) { m_maxTextBytes = bytes; }
    // While `*flag` is set every statement fails at once, one already running included (any thread
    // may set it). The flag must outlive the connection.
    void setCancelFlag(const std::atomic<bool> *flag) { m_cancel = flag; }

    // Why the last statement failed.
    enum class Failure {
        none,
        timedOut,   // past its budget, or cancelled
        busy,       // another connection held a lock past the wait allowed for it
        unreadable, // the file could not be read: damaged pages, not a database, an I/O error
        mismatch,   // the statement does not fit the database (no such table or column)
    };
    Failure lastFailure() const { return m_failure; }
    // SQLite's extended result code of the last failed statement (SQLITE_OK when it did not fail).
    int lastErrorCode() const { return m_errorCode; }
    // Bytes its statements read from the database's files (the database and its log) since it was
    // opened; pages found in SQLite's cache are not read again (tests, benchmarks).
    std::uint64_t bytesRead() const { return m_bytesRead; }
    // Whether the last failed statement failed because it ran past its budget (or was cancelled).
    bool lastReadTimedOut() const { return m_failure == Failure::timedOut; }
    // Whether the last statement failed for a reason other than not fitting the database's tables.
    bool lastReadFailed() const { return m_failure != Failure::none && m_failure != Failure::mismatch; }

    // SQLite's count of changes made by other connections ("PRAGMA data_version"): while it stays
    // the same, nothing in the database changed since the last read.
    std::optional<int64_t> dataVersion();

    const std::string &path() const { return m_path; }
    // True while the file at path() is still the one that was opened (same device and inode), so
    // a database replaced by another file is noticed and reopened.
    bool stillSameFile() const;

    // Rows read per statement at most; a read that would give more stops there.
    static constexpr std::size_t kMaxRows = 10000;
    static constexpr std::chrono::milliseconds kDefaultStatementBudget{1000};
    static constexpr int kWallBudgetFactor = 4;
    static constexpr std::size_t kDefaultMaxTextBytes = 1 << 20;

private:
    SqliteDatabase(sqlite3 *db, std::string path, dev_t dev, ino_t ino, std::chrono::milliseconds lockPatience);
    sqlite3_stmt *prepared(std::string_view sql);
    // Runs the statement, handing each row to `onRow` until it answers false; false on failure.
    template <typename OnRow> bool run(std::string_view sql, const std::vector<std::string> &params, OnRow onRow);
    static int onProgress(void *self);
    SqliteRow::Value columnValue(sqlite3_stmt *stmt, int i) const;

    sqlite3 *m_db = nullptr;
    std::string m_path;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    // Statements kept prepared by their SQL text; the source sends the same few on every pass.
    std::map<std::string, sqlite3_stmt *, std::less<>> m_statements;
    std::chrono::milliseconds m_budget = kDefaultStatementBudget;
    std::size_t m_maxTextBytes = kDefaultMaxTextBytes;
    const std::atomic<bool> *m_cancel = nullptr;
    std::chrono::steady_clock::time_point m_deadline;
    std::chrono::nanoseconds m_cpuDeadline{0}; // of the reading thread's processor time
    std::chrono::milliseconds m_lockPatience;
    Failure m_failure = Failure::none;
    int m_errorCode = 0;
    std::uint64_t m_bytesRead = 0;
};

} // namespace wenlow

/*
 * Reads another program's SQLite database read-only, with every statement bounded in processor
 * time, clock time, lock waits and rows. openReadOnly checks that the path is a regular file and
 * opens it through a file-system layer that wraps SQLite's default one, so that the log's lock
 * retries and sleeps end at the current read's deadline. Every fetch goes through run. run clears
 * the failure state, sets the deadlines that onProgress checks, and installs the thread's lock
 * deadline with LockWaitScope. It then reuses a cached prepared statement, binds the texts, steps
 * through the rows and resets the statement. The connection and the layer share only the
 * thread-local t_lockWait and t_bytesRead, because the layer's callbacks are not told which
 * connection calls them.
 */
#include "monitoring/sqlite_database.h"

#include <QScopeGuard>

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {
namespace {

// from_chars rejects a leading '+', so one is skipped first. The whole text must be consumed:
// "12a", "" and "+" read as none, and so does a value outside int64, which from_chars reports as
// out of range.
std::optional<int64_t> integerFromText(const std::string &s) {
    int64_t v = 0;
    const char *begin = s.data();
    const char *end = s.data() + s.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, v);
    if (begin == end || ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

// Unlike integerFromText, a leading '+' is not accepted, so "+1.5" reads as none. "inf" and "nan"
// parse but are rejected as not finite, and "1e999" fails as out of range.
std::optional<double> doubleFromText(const std::string &s) {
    if (s.empty()) return std::nullopt;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// The length of the longest prefix of `text` of at most `cap` bytes that does not end inside a UTF-8
// sequence.
std::size_t utf8Prefix(const char *text, std::size_t size, std::size_t cap) {
    // Because size > cap here, text[cap] exists. Example: "abc€" (the euro sign is 3 bytes at
    // offsets 3..5) with cap 4: text[4] is a continuation byte, so the cut moves back to 3 and
    // gives "abc".
    if (size <= cap) return size;
    std::size_t cut = cap;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// Checked between steps of the virtual machine: this many instructions apart.
constexpr int kProgressInstructions = 10000;

// This is the calling thread's own processor time. It is only comparable to m_cpuDeadline on the
// thread that ran run, which is why statements must stay on one thread.
std::chrono::nanoseconds threadProcessorTime() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The read under way on this thread: until when it may wait for another connection's locks.
struct LockWait {
    // Stays false outside run, so the layer then behaves exactly like the base file system.
    bool active = false;
    std::chrono::steady_clock::time_point deadline;
    const std::atomic<bool> *cancel = nullptr;
    bool over() const {
        return active &&
               ((cancel && cancel->load(std::memory_order_relaxed)) || std::chrono::steady_clock::now() >= deadline);
    }
};
// Thread-local because xShmLock and xSleep receive no connection, so the read under way on this
// thread is the only way to find its deadline.
thread_local LockWait t_lockWait;
// Bytes read through the layer below on this thread.
thread_local std::uint64_t t_bytesRead = 0;

// A file system layer over SQLite's own that ends the waits SQLite does not bound: beginning a read
// of a database in WAL mode retries the log's read locks for about ten seconds (with sleeps that no
// busy handler or progress handler sees) while another connection holds them. Past the read's lock
// deadline a lock found taken fails the read at once, and sleeps end at the deadline.
namespace boundedvfs {

constexpr const char *kName = "wenlow-bounded";
sqlite3_vfs *g_base = nullptr;
sqlite3_vfs g_vfs{};
// There is one method table per io_methods version. xOpen picks the table that matches the real
// file's version, so SQLite never calls a forwarding function whose member the real table lacks,
// such as xShmMap on a version-1 file.
sqlite3_io_methods g_methods[3]{};

// The shim's sqlite3_file header comes first so that SQLite's pointer can be cast to File. The
// real file is placed right after it, in the extra szOsFile bytes that name() reserves.
struct File {
    sqlite3_file base;
    sqlite3_file *real;
};
sqlite3_file *real(sqlite3_file *f) { return reinterpret_cast<File *>(f)->real; }
const sqlite3_io_methods *io(sqlite3_file *f) { return real(f)->pMethods; }

int xClose(sqlite3_file *f) { return io(f)->xClose(real(f)); }
int xRead(sqlite3_file *f, void *out, int amount, sqlite3_int64 offset) {
    // The requested amount is counted before the call, so short or failed reads count in full; a
    // negative amount counts as zero.
    t_bytesRead += static_cast<std::uint64_t>(std::max(amount, 0));
    return io(f)->xRead(real(f), out, amount, offset);
}
int xWrite(sqlite3_file *f, const void *in, int amount, sqlite3_int64 offset) {
    return io(f)->xWrite(real(f), in, amount, offset);
}
int xTruncate(sqlite3_file *f, sqlite3_int64 size) { return io(f)->xTruncate(real(f), size); }
int xSync(sqlite3_file *f, int flags) { return io(f)->xSync(real(f), flags); }
int xFileSize(sqlite3_file *f, sqlite3_int64 *size) { return io(f)->xFileSize(real(f), size); }
int xLock(sqlite3_file *f, int level) { return io(f)->xLock(real(f), level); }
int xUnlock(sqlite3_file *f, int level) { return io(f)->xUnlock(real(f), level); }
int xCheckReservedLock(sqlite3_file *f, int *out) { return io(f)->xCheckReservedLock(real(f), out); }
int xFileControl(sqlite3_file *f, int op, void *arg) { return io(f)->xFileControl(real(f), op, arg); }
int xSectorSize(sqlite3_file *f) { return io(f)->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file *f) { return io(f)->xDeviceCharacteristics(real(f)); }
int xShmMap(sqlite3_file *f, int page, int pageSize, int extend, void volatile **out) {
    return io(f)->xShmMap(real(f), page, pageSize, extend, out);
}
int xShmLock(sqlite3_file *f, int offset, int n, int flags) {
    // Turning BUSY into SQLITE_BUSY_TIMEOUT keeps the primary code SQLITE_BUSY, so failureOf still
    // reports it as busy.
    const int rc = io(f)->xShmLock(real(f), offset, n, flags);
    // Any code but SQLITE_BUSY ends SQLite's retries.
    if (rc == SQLITE_BUSY && t_lockWait.over()) return SQLITE_BUSY_TIMEOUT;
    return rc;
}
void xShmBarrier(sqlite3_file *f) { io(f)->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file *f, int deleteFlag) { return io(f)->xShmUnmap(real(f), deleteFlag); }
int xFetch(sqlite3_file *f, sqlite3_int64 offset, int amount, void **out) {
    return io(f)->xFetch(real(f), offset, amount, out);
}
int xUnfetch(sqlite3_file *f, sqlite3_int64 offset, void *page) { return io(f)->xUnfetch(real(f), offset, page); }

int xOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
    auto *shim = reinterpret_cast<File *>(file);
    // shim + 1 is the first byte after the header, inside the same allocation.
    shim->real = reinterpret_cast<sqlite3_file *>(shim + 1);
    const int rc = g_base->xOpen(g_base, name, shim->real, flags, outFlags);
    // The methods are set whenever the real file needs closing, even when opening failed.
    const sqlite3_io_methods *methods = shim->real->pMethods;
    // A null pMethods means the real file holds nothing to close, and a null shim table tells
    // SQLite not to call xClose.
    shim->base.pMethods = methods ? &g_methods[std::clamp(methods->iVersion, 1, 3) - 1] : nullptr;
    return rc;
}
int xSleep(sqlite3_vfs *, int microseconds) {
    // A return of 0 reports no time slept. A sleep is cut to the time left: asked for 1000 µs with
    // 300 µs left, it sleeps 300.
    if (t_lockWait.active) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(t_lockWait.deadline -
                                                                                std::chrono::steady_clock::now());
        if (t_lockWait.over() || left.count() <= 0) return 0;
        microseconds = static_cast<int>(std::min<int64_t>(microseconds, left.count()));
    }
    return g_base->xSleep(g_base, microseconds);
}

// The layer's name, registered once (not as the default); none when SQLite has no file system.
const char *name() {
    static std::once_flag once;
    // call_once makes concurrent first opens register the layer once.
    std::call_once(once, [] {
        g_base = sqlite3_vfs_find(nullptr);
        if (!g_base) return;
        for (int v = 1; v <= 3; ++v) {
            sqlite3_io_methods &m = g_methods[v - 1];
            m = {v,
                 xClose,
                 xRead,
                 xWrite,
                 xTruncate,
                 xSync,
                 xFileSize,
                 xLock,
                 xUnlock,
                 xCheckReservedLock,
                 xFileControl,
                 xSectorSize,
                 xDeviceCharacteristics,
                 xShmMap,
                 xShmLock,
                 xShmBarrier,
                 xShmUnmap,
                 xFetch,
                 xUnfetch};
        }
        // Copying the base keeps its other methods (delete, access, randomness, time). Only open
        // and sleep are replaced, and the version is capped at 3 because the struct is filled only
        // up to that version.
        g_vfs = *g_base;
        g_vfs.iVersion = std::min(g_base->iVersion, 3);
        g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
        g_vfs.pNext = nullptr;
        g_vfs.zName = kName;
        g_vfs.xOpen = xOpen;
        g_vfs.xSleep = xSleep;
        // The layer is not registered as the default, so other connections in the process keep the
        // base file system. If registration fails, name() returns null and sqlite3_open_v2 falls
        // back to the default without these bounds.
        if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) g_base = nullptr;
    });
    return g_base ? kName : nullptr;
}

} // namespace boundedvfs

// Sets the lock deadline of the reads on this thread for as long as it lives.
class LockWaitScope {
public:
    // The patience counts from construction. Saving and restoring the previous state, rather than
    // clearing it, keeps an outer scope's deadline in force when scopes nest.
    LockWaitScope(std::chrono::milliseconds patience, const std::atomic<bool> *cancel) : m_saved(t_lockWait) {
        t_lockWait = {true, std::chrono::steady_clock::now() + patience, cancel};
    }
    ~LockWaitScope() { t_lockWait = m_saved; }
    LockWaitScope(const LockWaitScope &) = delete;
    LockWaitScope &operator=(const LockWaitScope &) = delete;

private:
    LockWait m_saved;
};

SqliteDatabase::Failure failureOf(int rc) {
    // Extended codes are reduced to their primary code: SQLITE_BUSY_TIMEOUT becomes busy and
    // SQLITE_IOERR_SHORT_READ becomes unreadable. SQLITE_INTERRUPT is what a nonzero return from
    // onProgress produces.
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return SqliteDatabase::Failure::none;
    case SQLITE_INTERRUPT: return SqliteDatabase::Failure::timedOut;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL: return SqliteDatabase::Failure::busy;
    default: return SqliteDatabase::Failure::unreadable;
    }
}

} // namespace

SqliteRow::Value SqliteDatabase::columnValue(sqlite3_stmt *stmt, int i) const {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
        // sqlite3_column_text is called before sqlite3_column_bytes so that the byte count is that
        // of the UTF-8 form. A null text pointer reads as an empty string.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
        if (!text) return std::string();
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        // The text is cut to m_maxTextBytes at a UTF-8 boundary.
        return std::string(text, utf8Prefix(text, bytes, m_maxTextBytes));
    }
    default: return std::monostate{}; // NULL, and blobs, which nothing here reads
    }
}

SqliteRow::SqliteRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : m_names(std::move(names)), m_values(std::move(values)) {}

const SqliteRow::Value *SqliteRow::find(std::string_view column) const {
    if (!m_names) return nullptr;
    // Linear search: with duplicate names, such as two "id" columns from a join, the first one
    // wins. The loop is bounded by both sizes.
    for (std::size_t i = 0; i < m_names->size() && i < m_values.size(); ++i) {
        if ((*m_names)[i] == column) return &m_values[i];
    }
    return nullptr;
}

std::optional<std::string> SqliteRow::text(std::string_view column) const {
    const Value *v = find(column);
    if (const auto *s = v ? std::get_if<std::string>(v) : nullptr) return *s;
    return std::nullopt;
}

std::optional<int64_t> SqliteRow::integer(std::string_view column) const {
    const Value *v = find(column);
    if (!v) return std::nullopt;
    if (const auto *i = std::get_if<int64_t>(v)) return *i;
    if (const auto *d = std::get_if<double>(v)) {
        // Only a whole number inside the 64-bit range is an integer.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18)
            return static_cast<int64_t>(*d);
        return std::nullopt;
    }
    if (const auto *s = std::get_if<std::string>(v)) return integerFromText(*s);
    return std::nullopt;
}

std::optional<double> SqliteRow::real(std::string_view column) const {
    const Value *v = find(column);
    if (!v) return std::nullopt;
    if (const auto *d = std::get_if<double>(v)) return *d;
    // Integers above 2^53 may lose precision in this conversion.
    if (const auto *i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
    if (const auto *s = std::get_if<std::string>(v)) return doubleFromText(*s);
    return std::nullopt;
}

bool SqliteRow::isNull(std::string_view column) const {
    const Value *v = find(column);
    // A missing column counts as NULL, and so does a blob, which columnValue stores as monostate.
    return !v || std::holds_alternative<std::monostate>(*v);
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::openReadOnly(const std::string &path,
                                                             std::chrono::milliseconds busyTimeout) {
    // Checked on a descriptor opened without blocking: a FIFO put under the name must not stall the
    // worker in open(), and only a regular file is handed to SQLite.
    struct stat st {};
    // The descriptor's fstat gives the type and also the device and inode that stillSameFile later
    // compares against.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return nullptr;
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, boundedvfs::name());
    if (rc != SQLITE_OK) {
        sqlite3_close(db); // a handle is returned even on failure
        return nullptr;
    }
    // The same duration bounds SQLite's file-lock retries here and the layer's log-lock waits
    // through m_lockPatience.
    sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
    // Big texts and sorts stay in memory that SQLite can give back; nothing is written anyway.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 64 * 1024 * 1024);
    // Nothing here should ever change the file, whatever a statement says.
    sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(db, path, st.st_dev, st.st_ino, busyTimeout));
}

SqliteDatabase::SqliteDatabase(sqlite3 *db, std::string path, dev_t dev, ino_t ino,
                               std::chrono::milliseconds lockPatience)
    : m_db(db), m_path(std::move(path)), m_dev(dev), m_ino(ino), m_lockPatience(lockPatience) {
    // The handler is given this, so the object must stay at one address; it is only created on the
    // heap and cannot be copied.
    sqlite3_progress_handler(m_db, kProgressInstructions, &SqliteDatabase::onProgress, this);
}

// A nonzero return interrupts the statement with SQLITE_INTERRUPT, which run reports as timedOut.
// Cancellation is checked first.
int SqliteDatabase::onProgress(void *self) {
    const auto *db = static_cast<const SqliteDatabase *>(self);
    if (db->m_cancel && db->m_cancel->load(std::memory_order_relaxed)) return 1;
    return threadProcessorTime() > db->m_cpuDeadline || std::chrono::steady_clock::now() > db->m_deadline ? 1 : 0;
}

SqliteDatabase::~SqliteDatabase() {
    // Statements are finalized before closing, because sqlite3_close refuses to close while
    // prepared statements remain.
    for (auto &[sql, stmt] : m_statements)
        sqlite3_finalize(stmt);
    sqlite3_close(m_db);
}

bool SqliteDatabase::stillSameFile() const {
    struct stat st {};
    // A missing path reads as a different file.
    return ::stat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
}

sqlite3_stmt *SqliteDatabase::prepared(std::string_view sql) {
    // std::less<> allows a lookup by string_view without building a string. Failed prepares are
    // not cached, so they are retried on the next call.
    if (const auto it = m_statements.find(sql); it != m_statements.end()) return it->second;
    sqlite3_stmt *stmt = nullptr;
    // A statement with no SQL in it (empty text or comments only) prepares with SQLITE_OK but
    // gives a null stmt, and is treated as a failure.
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    m_statements.emplace(std::string(sql), stmt);
    return stmt;
}

template <typename OnRow>
bool SqliteDatabase::run(std::string_view sql, const std::vector<std::string> &params, OnRow onRow) {
    // Cleared first so that lastFailure and lastErrorCode describe this call only.
    m_failure = Failure::none;
    m_errorCode = SQLITE_OK;
    if (m_cancel && m_cancel->load(std::memory_order_relaxed)) {
        m_failure = Failure::timedOut;
        m_errorCode = SQLITE_INTERRUPT;
        return false;
    }
    const std::uint64_t bytesBefore = t_bytesRead;
    // The guard adds this call's bytes even on an early return.
    const auto countBytes = qScopeGuard([&] { m_bytesRead += t_bytesRead - bytesBefore; });
    // The budget counts from here; preparing is cheap and needs no deadline of its own.
    m_cpuDeadline = threadProcessorTime() + m_budget;
    // With the default one-second budget, a statement gets 1 s of processor time and 4 s on the
    // clock.
    m_deadline = std::chrono::steady_clock::now() + kWallBudgetFactor * m_budget;
    // Set before prepare because preparing reads the schema, which can also wait for locks.
    const LockWaitScope lockWait(m_lockPatience, m_cancel);
    sqlite3_stmt *stmt = prepared(sql);
    if (!stmt) {
        // Reading the schema may have met a lock or a damaged page; anything else is a statement
        // that does not fit this database's tables.
        const int rc = sqlite3_extended_errcode(m_db);
        m_errorCode = rc;
        // A plain SQLITE_ERROR (no such table or column) is a mismatch, a lock is busy, and a
        // damaged file is unreadable. A code that says no failure, as with a null statement, also
        // falls to mismatch.
        m_failure = (rc & 0xff) == SQLITE_ERROR ? Failure::mismatch : failureOf(rc);
        if (m_failure == Failure::none) m_failure = Failure::mismatch;
        return false;
    }
    // A count mismatch fails without touching SQLite, so lastErrorCode stays SQLITE_OK.
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) != params.size()) {
        m_failure = Failure::mismatch;
        return false;
    }
    bool ok = true;
    for (std::size_t i = 0; i < params.size() && ok; ++i)
        ok = sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                               SQLITE_TRANSIENT) == SQLITE_OK;
    if (!ok) m_failure = Failure::unreadable;
    std::size_t rows = 0;
    while (ok) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            m_errorCode = sqlite3_extended_errcode(m_db);
            m_failure = failureOf(m_errorCode);
            if (m_failure == Failure::none) m_failure = Failure::unreadable;
            ok = false;
            break;
        }
        // Stopping at kMaxRows (row 10001 is never handed over) or at onRow's false keeps ok true:
        // a shortened result counts as a success.
        if (++rows > kMaxRows || !onRow(stmt)) break;
    }
    // Ends the read transaction now, so the writer's log can be checkpointed between passes.
    sqlite3_reset(stmt);
    // Clearing the bindings drops the copied parameter texts until the next run.
    sqlite3_clear_bindings(stmt);
    return ok;
}

std::optional<int64_t> SqliteDatabase::dataVersion() {
    std::optional<int64_t> version;
    // The callback takes the first row and stops. If no row comes, the result is none even though
    // the read succeeded.
    const bool ok = run("PRAGMA data_version", {}, [&](sqlite3_stmt *stmt) {
        version = sqlite3_column_int64(stmt, 0);
        return false;
    });
    return ok ? version : std::nullopt;
}

std::optional<std::vector<SqliteRow>> SqliteDatabase::fetchAll(std::string_view sql,
                                                               const std::vector<std::string> &params) {
    std::vector<SqliteRow> rows;
    std::shared_ptr<std::vector<std::string>> names;
    // The column names are read once, from the first row, and shared by every row of this read. No
    // rows gives an empty vector, not none.
    const bool ok = run(sql, params, [&](sqlite3_stmt *stmt) {
        const int n = sqlite3_column_count(stmt);
        if (!names) {
            names = std::make_shared<std::vector<std::string>>();
            for (int i = 0; i < n; ++i) {
                const char *name = sqlite3_column_name(stmt, i);
                names->emplace_back(name ? name : "");
            }
        }
        std::vector<SqliteRow::Value> values;
        values.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            values.push_back(columnValue(stmt, i));
        rows.emplace_back(names, std::move(values));
        return true;
    });
    if (!ok) return std::nullopt;
    return rows;
}

std::optional<std::optional<SqliteRow>> SqliteDatabase::fetchOne(std::string_view sql,
                                                                 const std::vector<std::string> &params) {
    std::optional<SqliteRow> row;
    // The names are read here for the single row kept, and the callback stops after it.
    const bool ok = run(sql, params, [&](sqlite3_stmt *stmt) {
        const int n = sqlite3_column_count(stmt);
        auto names = std::make_shared<std::vector<std::string>>();
        std::vector<SqliteRow::Value> values;
        for (int i = 0; i < n; ++i) {
            const char *name = sqlite3_column_name(stmt, i);
            names->emplace_back(name ? name : "");
            values.push_back(columnValue(stmt, i));
        }
        row.emplace(std::move(names), std::move(values));
        return false;
    });
    if (!ok) return std::nullopt;
    return row;
}

std::optional<std::vector<std::optional<std::string>>>
SqliteDatabase::fetchTexts(std::string_view sql, const std::vector<std::string> &params) {
    std::vector<std::optional<std::string>> texts;
    const bool ok = run(sql, params, [&](sqlite3_stmt *stmt) {
        // Only TEXT is taken, with no conversion: an integer or NULL in the first column gives a
        // none entry. A null text pointer gives an empty string.
        if (sqlite3_column_count(stmt) > 0 && sqlite3_column_type(stmt, 0) == SQLITE_TEXT) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
            if (text) texts.emplace_back(std::string(text, utf8Prefix(text, bytes, m_maxTextBytes)));
            else texts.emplace_back(std::string());
        } else {
            texts.emplace_back(std::nullopt);
        }
        return true;
    });
    if (!ok) return std::nullopt;
    return texts;
}

} // namespace wenlow

#include "monitoring/sqlite_database.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {
namespace {

std::optional<int64_t> integerFromText(const std::string &s) {
    int64_t v = 0;
    const char *begin = s.data();
    const char *end = s.data() + s.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, v);
    if (begin == end || ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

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
    if (size <= cap) return size;
    std::size_t cut = cap;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// Checked between steps of the virtual machine: this many instructions apart.
constexpr int kProgressInstructions = 10000;

std::chrono::nanoseconds threadProcessorTime() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

} // namespace

SqliteRow::Value SqliteDatabase::columnValue(sqlite3_stmt *stmt, int i) const {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
        if (!text) return std::string();
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        return std::string(text, utf8Prefix(text, bytes, m_maxTextBytes));
    }
    default: return std::monostate{}; // NULL, and blobs, which nothing here reads
    }
}

SqliteRow::SqliteRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
    : m_names(std::move(names)), m_values(std::move(values)) {}

const SqliteRow::Value *SqliteRow::find(std::string_view column) const {
    if (!m_names) return nullptr;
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
    if (const auto *i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
    if (const auto *s = std::get_if<std::string>(v)) return doubleFromText(*s);
    return std::nullopt;
}

bool SqliteRow::isNull(std::string_view column) const {
    const Value *v = find(column);
    return !v || std::holds_alternative<std::monostate>(*v);
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::openReadOnly(const std::string &path,
                                                             std::chrono::milliseconds busyTimeout) {
    // Checked on a descriptor opened without blocking: a FIFO put under the name must not stall the
    // worker in open(), and only a regular file is handed to SQLite.
    struct stat st {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return nullptr;
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(db); // a handle is returned even on failure
        return nullptr;
    }
    sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
    // Big texts and sorts stay in memory that SQLite can give back; nothing is written anyway.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 64 * 1024 * 1024);
    // Nothing here should ever change the file, whatever a statement says.
    sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(db, path, st.st_dev, st.st_ino));
}

SqliteDatabase::SqliteDatabase(sqlite3 *db, std::string path, dev_t dev, ino_t ino)
    : m_db(db), m_path(std::move(path)), m_dev(dev), m_ino(ino) {
    sqlite3_progress_handler(m_db, kProgressInstructions, &SqliteDatabase::onProgress, this);
}

int SqliteDatabase::onProgress(void *self) {
    const auto *db = static_cast<const SqliteDatabase *>(self);
    if (db->m_cancel && db->m_cancel->load(std::memory_order_relaxed)) return 1;
    return threadProcessorTime() > db->m_cpuDeadline || std::chrono::steady_clock::now() > db->m_deadline ? 1 : 0;
}

SqliteDatabase::~SqliteDatabase() {
    for (auto &[sql, stmt] : m_statements)
        sqlite3_finalize(stmt);
    sqlite3_close(m_db);
}

bool SqliteDatabase::stillSameFile() const {
    struct stat st {};
    return ::stat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino;
}

sqlite3_stmt *SqliteDatabase::prepared(std::string_view sql) {
    if (const auto it = m_statements.find(sql); it != m_statements.end()) return it->second;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    m_statements.emplace(std::string(sql), stmt);
    return stmt;
}

template <typename OnRow>
bool SqliteDatabase::run(std::string_view sql, const std::vector<std::string> &params, OnRow onRow) {
    m_timedOut = false;
    if (m_cancel && m_cancel->load(std::memory_order_relaxed)) {
        m_timedOut = true;
        return false;
    }
    // The budget counts from here; preparing is cheap and needs no deadline of its own.
    m_cpuDeadline = threadProcessorTime() + m_budget;
    m_deadline = std::chrono::steady_clock::now() + kWallBudgetFactor * m_budget;
    sqlite3_stmt *stmt = prepared(sql);
    if (!stmt) return false;
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) != params.size()) return false;
    bool ok = true;
    for (std::size_t i = 0; i < params.size() && ok; ++i)
        ok = sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                               SQLITE_TRANSIENT) == SQLITE_OK;
    std::size_t rows = 0;
    while (ok) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            m_timedOut = rc == SQLITE_INTERRUPT;
            ok = false;
            break;
        }
        if (++rows > kMaxRows || !onRow(stmt)) break;
    }
    // Ends the read transaction now, so the writer's log can be checkpointed between passes.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return ok;
}

std::optional<int64_t> SqliteDatabase::dataVersion() {
    std::optional<int64_t> version;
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

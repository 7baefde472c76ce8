#include "monitoring/opencode_session_source.h"

#include "monitoring/formatters.h"
#include "monitoring/prices.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/uuid.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {
namespace {

using simdjson::SUCCESS;
using simdjson::dom::element;
using simdjson::dom::object;

std::optional<std::string_view> textAt(object o, std::string_view key) {
    std::string_view s;
    if (o[key].get_string().get(s) == SUCCESS) return s;
    return std::nullopt;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// A time in milliseconds since 1970; none before 1970 or past what the clock can hold (2262), as
// for any other time read from an agent's files.
std::optional<TimePoint> fromMilliseconds(int64_t ms) {
    constexpr int64_t kLimit =
        std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::duration::max()).count();
    if (ms < 0 || ms >= kLimit) return std::nullopt;
    return TimePoint(std::chrono::milliseconds(ms));
}

std::string trimmedText(const std::string &text) { return QString::fromStdString(text).trimmed().toStdString(); }

// The longest prefix of `text` of at most `cap` bytes that does not cut a UTF-8 sequence.
std::string cappedUtf8(std::string text, std::size_t cap) {
    if (text.size() <= cap) return text;
    std::size_t cut = cap;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text;
}

// Details of sessions not seen in a pass (monitor passes drop them themselves) are forgotten past this.
constexpr std::size_t kMaxRememberedSessions = 64;

// `first` doubled for each expiry in a row after the first, up to `cap`.
std::chrono::seconds doubled(std::chrono::seconds first, std::chrono::seconds cap, int expiries) {
    std::chrono::seconds wait = first;
    for (int i = 1; i < expiries && wait < cap; ++i)
        wait *= 2;
    return std::min(wait, cap);
}

} // namespace

const char *const OpenCodeSessionSource::kSessionQuery =
    "    SELECT id, title, model, cost, tokens_output,\n"
    "           tokens_input, tokens_cache_read, tokens_cache_write, time_updated, version,\n"
    "           time_created, summary_additions, summary_deletions, summary_files\n"
    "    FROM session\n"
    "    WHERE directory = ?\n"
    "    ORDER BY time_updated DESC\n"
    "    LIMIT 1";

// OpenCode runs each subagent in a session of its own, a child of the one the user works in and filed
// under the same folder; while a subagent works its session is the newest there. Only sessions
// without a parent are the user's.
const char *const OpenCodeSessionSource::kTopSessionQuery =
    "    SELECT id, title, model, cost, tokens_output,\n"
    "           tokens_input, tokens_cache_read, tokens_cache_write, time_updated, version,\n"
    "           time_created, summary_additions, summary_deletions, summary_files\n"
    "    FROM session\n"
    "    WHERE directory = ? AND parent_id IS NULL\n"
    "    ORDER BY time_updated DESC\n"
    "    LIMIT 1";

const char *const OpenCodeSessionSource::kTodoQuery =
    "    SELECT content, status FROM todo WHERE session_id = ? ORDER BY position";

// The JSON columns are checked before they are read: one malformed row would otherwise fail the whole
// read and hide every other part and message of the session.
const char *const OpenCodeSessionSource::kToolPartQuery =
    "    SELECT data FROM part\n"
    "    WHERE session_id = ? AND (CASE WHEN json_valid(data) THEN json_extract(data, '$.type') END) = 'tool'\n"
    "    ORDER BY time_updated DESC LIMIT 20";

const char *const OpenCodeSessionSource::kMessageQuery =
    "    SELECT m.id AS id, CASE WHEN json_valid(m.data) THEN json_extract(m.data, '$.role') END AS role,\n"
    "           (SELECT group_concat(json_extract(p.data, '$.text'), char(10))\n"
    "              FROM part p\n"
    "             WHERE p.message_id = m.id\n"
    "               AND (CASE WHEN json_valid(p.data) THEN json_extract(p.data, '$.type') END) = 'text') AS text\n"
    "    FROM message m\n"
    "    WHERE m.session_id = ?\n"
    "    ORDER BY m.time_created DESC\n"
    "    LIMIT 60";

// Counts and latest update times, and the rows of that latest millisecond (a row changed again within
// its millisecond keeps its time), each as its length and first bytes, where a part's or message's
// status stands: no JSON is parsed and no large tool output is copied, so it stays cheap every pass.
const char *const OpenCodeSessionSource::kFingerprintQuery =
    "SELECT (SELECT count(*) FROM part WHERE session_id = ?1) AS parts,"
    " (SELECT max(time_updated) FROM part WHERE session_id = ?1) AS parts_updated,"
    " (SELECT group_concat(r, char(30)) FROM (SELECT id || char(31) || length(data) || char(31) || substr(data, 1, 512) AS r FROM part WHERE session_id = ?1"
    " AND time_updated = (SELECT max(time_updated) FROM part WHERE session_id = ?1) ORDER BY id)) AS parts_newest,"
    " (SELECT count(*) FROM message WHERE session_id = ?1) AS messages,"
    " (SELECT max(time_updated) FROM message WHERE session_id = ?1) AS messages_updated,"
    " (SELECT group_concat(r, char(30)) FROM (SELECT id || char(31) || length(data) || char(31) || substr(data, 1, 512) AS r FROM message WHERE session_id = ?1"
    " AND time_updated = (SELECT max(time_updated) FROM message WHERE session_id = ?1) ORDER BY id))"
    " AS messages_newest,"
    " (SELECT count(*) FROM todo WHERE session_id = ?1) AS todos,"
    " (SELECT max(time_updated) FROM todo WHERE session_id = ?1) AS todos_updated,"
    " (SELECT group_concat(r, char(30)) FROM (SELECT position || char(31) || status || char(31) || content AS r"
    " FROM todo WHERE session_id = ?1 AND time_updated = (SELECT max(time_updated) FROM todo WHERE session_id = ?1)"
    " ORDER BY position, status, content)) AS todos_newest";

std::optional<std::string> OpenCodeSessionSource::shellFolder(int32_t pid, const std::string &cwd,
                                                              const std::string &procRoot) {
    const int fd = ::open((procRoot + "/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string environ;
    char buffer[16 * 1024];
    constexpr std::size_t kLimit = 1 << 20; // an environment larger than this is not read to its end
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        environ.append(buffer, static_cast<std::size_t>(n));
        if (environ.size() >= kLimit) break;
    }
    ::close(fd);
    std::string_view rest(environ);
    std::optional<std::string> pwd;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        if (const std::string_view entry = rest.substr(0, end); entry.starts_with("PWD="))
            pwd = std::string(entry.substr(4));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    if (!pwd || pwd->empty() || pwd->front() != '/' || *pwd == cwd) return std::nullopt;
    // Only another name for the same folder counts: a stale PWD names some other folder.
    char resolved[PATH_MAX];
    if (!::realpath(pwd->c_str(), resolved) || cwd != resolved) return std::nullopt;
    return pwd;
}

OpenCodeSessionSource::OpenCodeSessionSource(const Clock &clock, std::string home)
    : SessionSource(AgentKind::opencode), m_clock(clock) {
    if (home.empty()) {
        // OpenCode keeps its data under $XDG_DATA_HOME when that names an absolute folder.
        const QString data = qEnvironmentVariable("XDG_DATA_HOME");
        if (data.startsWith(QLatin1Char('/'))) {
            m_dbPath = data.toStdString() + "/opencode/opencode.db";
            return;
        }
        home = paths::homeDir().toStdString();
    }
    m_dbPath = home + "/.local/share/opencode/opencode.db";
}

void OpenCodeSessionSource::beginReads() {
    m_rowRest.stalledThisPass = false;
    m_detailRest.stalledThisPass = false;
}

void OpenCodeSessionSource::endReads() {
    // Reads made again after a rest without running out of time end the row of expiries.
    for (Rest *r : {&m_rowRest, &m_detailRest}) {
        if (r->probing && !r->stalledThisPass) *r = Rest{};
        r->stalledThisPass = false;
    }
}

void OpenCodeSessionSource::beginPass() {
    m_inPass = true;
    beginReads();
    m_shownThisPass.clear();
    m_foldersThisPass.clear();
}

void OpenCodeSessionSource::endPass() {
    endReads();
    std::erase_if(m_details, [&](const auto &entry) { return !m_shownThisPass.count(entry.first); });
    std::erase_if(m_rows, [&](const auto &entry) { return !m_foldersThisPass.count(entry.first); });
    m_shownThisPass.clear();
    m_foldersThisPass.clear();
    m_inPass = false;
}

void OpenCodeSessionSource::cancel() { m_cancelled.store(true); }

OpenCodeSessionSource::FileStamp OpenCodeSessionSource::fileStamp() const {
    const auto one = [](const std::string &path) {
        FileStamp::One out;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return out;
        out.present = true;
        out.dev = st.st_dev;
        out.ino = st.st_ino;
        out.size = st.st_size;
        out.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        return out;
    };
    return FileStamp{one(m_dbPath), one(m_dbPath + "-wal")};
}

void OpenCodeSessionSource::noteFailedRead(const SqliteDatabase &db, Reads reads) {
    if (!db.lastReadTimedOut() || m_cancelled.load()) return;
    ++m_expiredReads;
    Rest &r = rest(reads);
    r.stalledThisPass = true;
    r.active = true;
    r.probing = false;
    ++r.expiries;
    r.since = m_clock.now();
    r.stamp = fileStamp();
}

bool OpenCodeSessionSource::mayRead(Rest &r) {
    if (r.stalledThisPass) return false;
    if (!r.active) return true;
    const TimePoint now = m_clock.now();
    if (now < r.since) r.since = now; // the clock was set back
    const auto waited = now - r.since;
    const bool changed = !(fileStamp() == r.stamp);
    if (!(changed && waited >= doubled(kRetryAfterChange, kRetryAfterChangeCap, r.expiries)) &&
        waited < doubled(kRetryUnchanged, kRetryUnchangedCap, r.expiries))
        return false;
    r.active = false;
    r.probing = true;
    return true;
}

SqliteDatabase *OpenCodeSessionSource::detailDatabase() {
    SqliteDatabase *db = database();
    return db && mayRead(m_detailRest) ? db : nullptr;
}

SqliteDatabase *OpenCodeSessionSource::database() {
    // A database replaced by another file (restored, recreated) is opened again; a removed one is
    // let go until it comes back.
    if (m_db && !m_db->stillSameFile()) {
        m_db.reset();
        m_details.clear();
        m_rows.clear();
        m_rowRest = Rest{};
        m_detailRest = Rest{};
    }
    if (m_cancelled.load() || !mayRead(m_rowRest)) return nullptr;
    if (!m_db) {
        m_db = SqliteDatabase::openReadOnly(m_dbPath);
        if (m_db) m_db->setCancelFlag(&m_cancelled);
    }
    return m_db.get();
}

std::optional<SqliteRow> OpenCodeSessionSource::fetchSessionRow(const std::string &cwd) {
    SqliteDatabase *db = database();
    if (!db) return std::nullopt;
    db->setMaxTextBytes(kMaxRowTextBytes);
    std::optional<std::optional<SqliteRow>> row = db->fetchOne(kTopSessionQuery, {cwd});
    if (!row && !db->lastReadTimedOut()) row = db->fetchOne(kSessionQuery, {cwd});
    if (!row) {
        noteFailedRead(*db, Reads::rows);
        return std::nullopt;
    }
    return std::move(*row);
}

std::optional<std::string> OpenCodeSessionSource::fingerprint(const std::string &sessionID) {
    SqliteDatabase *db = detailDatabase();
    if (!db) return std::nullopt;
    const std::optional<std::optional<SqliteRow>> row = db->fetchOne(kFingerprintQuery, {sessionID});
    if (!row) noteFailedRead(*db, Reads::details);
    if (!row || !*row) return std::nullopt; // a schema without these columns: read everything every time
    std::string out;
    for (const char *column : {"parts", "parts_updated", "messages", "messages_updated", "todos", "todos_updated"}) {
        out += std::to_string((*row)->integer(column).value_or(-1));
        out += ':';
    }
    // The newest rows themselves are kept only as a hash: they may be long.
    for (const char *column : {"parts_newest", "messages_newest", "todos_newest"}) {
        out += std::to_string(std::hash<std::string>{}((*row)->text(column).value_or(std::string())));
        out += ':';
    }
    return out;
}

std::optional<std::string> OpenCodeSessionSource::toolArgument(std::optional<object> input) {
    if (!input) return std::nullopt;
    for (const std::string_view key : {"filePath", "file_path", "description", "command", "pattern"}) {
        if (const auto value = textAt(*input, key)) return std::string(*value);
    }
    return std::nullopt;
}

OpenCodeSessionSource::Progress OpenCodeSessionSource::loadProgress(const std::string &sessionID) {
    Progress out;
    SqliteDatabase *db = detailDatabase();
    if (!db) return out;
    ++m_detailReads;
    db->setMaxTextBytes(kMaxTodoBytes);
    if (const auto rows = db->fetchAll(kTodoQuery, {sessionID})) {
        for (const SqliteRow &row : *rows) {
            if (out.todos.size() >= kMaxTodos) break;
            const std::optional<std::string> content = row.text("content");
            if (!content || content->empty()) continue;
            out.todos.push_back(
                {newUuidText(), row.text("status") == std::optional<std::string>("completed"), *content});
        }
    } else if (db->lastReadTimedOut()) {
        noteFailedRead(*db, Reads::details);
        return out;
    }

    db->setMaxTextBytes(kMaxPartBytes);
    const auto parts = db->fetchTexts(kToolPartQuery, {sessionID});
    if (!parts) {
        noteFailedRead(*db, Reads::details);
        return out;
    }
    thread_local simdjson::dom::parser parser;
    for (const std::optional<std::string> &data : *parts) {
        if (!data) continue;
        object part;
        if (parser.parse(data->data(), data->size()).get_object().get(part) != SUCCESS) continue;
        object state;
        if (part["state"].get_object().get(state) != SUCCESS || textAt(state, "status") != std::string_view("running"))
            continue;
        const std::string tool(textAt(part, "tool").value_or(""));
        std::optional<object> input;
        if (object o; state["input"].get_object().get(o) == SUCCESS) input = o;
        const std::optional<std::string> arg = toolArgument(input);
        if (out.activity.empty()) out.activity = activityLabel(tool, arg);
        if (lowercasedUtf8(tool) == "task") {
            Subagent sub;
            sub.id = newUuidText();
            sub.desc = arg ? cappedUtf8(*arg, kMaxTodoBytes) : QCoreApplication::translate("Wenlow", "Subagent").toStdString();
            sub.verb = activityLabel("task", arg);
            sub.live = SubLiveState::thinking;
            out.subagents.push_back(std::move(sub));
        }
    }
    return out;
}

std::optional<ChatMessage> OpenCodeSessionSource::chatMessage(const SqliteRow &row) {
    std::string text = trimmedText(row.text("text").value_or(""));
    if (text.empty()) return std::nullopt;
    const std::optional<std::string> id = row.text("id");
    if (!id) return std::nullopt;
    const std::string role = row.text("role").value_or("");
    ChatMessage m;
    m.id = *id;
    if (role == "user")
        m.kind = ChatMessage::User{std::move(text)};
    else if (role == "assistant")
        m.kind = ChatMessage::Assistant{std::move(text)};
    else
        return std::nullopt;
    return m;
}

std::vector<ChatMessage> OpenCodeSessionSource::loadThread(const std::string &sessionID) {
    std::vector<ChatMessage> thread;
    SqliteDatabase *db = detailDatabase();
    if (!db) return thread;
    db->setMaxTextBytes(kMaxMessageBytes);
    const auto rows = db->fetchAll(kMessageQuery, {sessionID});
    if (!rows) {
        noteFailedRead(*db, Reads::details);
        return thread;
    }
    // Newest first from the query, kept while the texts fit; the thread is oldest first.
    std::size_t bytes = 0;
    for (auto it = rows->begin(); it != rows->end() && thread.size() < kMaxMessages; ++it) {
        std::optional<ChatMessage> m = chatMessage(*it);
        if (!m) continue;
        bytes += m->text().size();
        if (bytes > kMaxThreadBytes) break;
        thread.push_back(std::move(*m));
    }
    std::reverse(thread.begin(), thread.end());
    return thread;
}

std::string OpenCodeSessionSource::jsonStringField(const std::optional<std::string> &column, std::string_view key) {
    if (!column) return {};
    thread_local simdjson::dom::parser parser;
    object o;
    if (parser.parse(column->data(), column->size()).get_object().get(o) != SUCCESS) return {};
    return std::string(textAt(o, key).value_or(""));
}

std::string OpenCodeSessionSource::projectLabel(const std::string &cwd, const std::string &title) {
    std::string_view path(cwd);
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string label(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
    if (!title.empty() && !title.starts_with("New session")) label += " \u00B7 " + title;
    return label;
}

SessionAccount OpenCodeSessionSource::accountSummary(const std::string &provider, const std::string &model,
                                                     const std::string &version) {
    SessionAccount account;
    if (!provider.empty())
        account.rows.push_back({QCoreApplication::translate("Wenlow", "Provider").toStdString(), provider});
    if (!model.empty()) account.rows.push_back({QCoreApplication::translate("Wenlow", "Model").toStdString(), model});
    if (!version.empty()) account.rows.push_back({"CLI", "v" + version});
    return account;
}

std::optional<Session> OpenCodeSessionSource::snapshot(const LiveProcess &process, double rate,
                                                       const PriceTable &prices) {
    if (!m_inPass) {
        // A snapshot outside a pass stands alone; the one before it ended as a pass would.
        endReads();
        beginReads();
    }
    SqliteDatabase *db = database();
    // Left alone after a read ran out of time: what was read last is shown, or nothing.
    const bool leftAlone = !db && !m_cancelled.load() && (m_rowRest.stalledThisPass || m_rowRest.active);
    if (!db && !leftAlone) return std::nullopt;
    // While no other connection wrote to the database, what was read from it still holds.
    const std::optional<int64_t> dataVersion = db ? db->dataVersion() : std::nullopt;
    if (!m_inPass && m_rows.size() >= kMaxRememberedSessions) m_rows.clear();
    const TimePoint now = m_clock.now();
    std::optional<FileStamp> stampNow;
    const auto currentStamp = [&]() -> const FileStamp & {
        if (!stampNow) stampNow = fileStamp();
        return *stampNow;
    };
    // A row and the moment its age counts to: now, unless it is an earlier read shown in place of
    // one not made, and the files changed since; then it stands as it was when read, so a session
    // is never shown as waiting only because its newer state went unread.
    struct RowRead {
        std::optional<SqliteRow> row;
        TimePoint asOf;
    };
    const auto lastRead = [&](const std::string &folder) -> RowRead {
        const auto it = m_rows.find(folder);
        if (it == m_rows.end()) return {std::nullopt, now};
        return {it->second.row, it->second.stamp == currentStamp() ? now : std::min(now, it->second.readAt)};
    };
    const auto rowFor = [&](const std::string &folder) -> RowRead {
        m_foldersThisPass.insert(folder);
        if (!db || m_rowRest.stalledThisPass) return lastRead(folder);
        if (const auto it = m_rows.find(folder);
            dataVersion && it != m_rows.end() && it->second.dataVersion == *dataVersion) {
            // Still what the database holds: as good as read now.
            it->second.readAt = now;
            it->second.stamp = currentStamp();
            return {it->second.row, now};
        }
        db->setMaxTextBytes(kMaxRowTextBytes);
        std::optional<std::optional<SqliteRow>> fetched = db->fetchOne(kTopSessionQuery, {folder});
        if (!fetched && !db->lastReadTimedOut())
            fetched = db->fetchOne(kSessionQuery, {folder}); // a database without parents
        if (!fetched) {
            // A failed read (a writer held the lock too long) is not kept; one past its budget ends
            // this pass's reads and rests them all.
            noteFailedRead(*db, Reads::rows);
            if (m_rowRest.stalledThisPass) return lastRead(folder);
            return {std::nullopt, now};
        }
        if (dataVersion) m_rows[folder] = CachedRow{*dataVersion, *fetched, now, currentStamp()};
        return {std::move(*fetched), now};
    };
    RowRead read = rowFor(process.cwd);
    // OpenCode files a session under the folder's name as its shell gave it: a folder reached through
    // a link may hold an older session under the resolved name and the live one under the link's.
    if (const std::optional<std::string> named = shellFolder(process.pid, process.cwd)) {
        RowRead linked = rowFor(*named);
        if (linked.row &&
            (!read.row || linked.row->integer("time_updated").value_or(0) > read.row->integer("time_updated").value_or(0)))
            read = std::move(linked);
    }
    if (!read.row) return std::nullopt;
    const std::optional<SqliteRow> &row = read.row;
    const std::optional<std::string> sessionID = row->text("id");
    if (!sessionID || sessionID->empty()) return std::nullopt;

    // The todos, running tools and messages, read again only when something of them changed. A read
    // that ran out of time leaves what was read before in place.
    Details *details = nullptr;
    Details unread;
    const auto known = m_details.find(*sessionID);
    if (known != m_details.end() && dataVersion && known->second.dataVersion == dataVersion) {
        details = &known->second;
    } else if (!detailDatabase()) {
        details = known != m_details.end() ? &known->second : &unread;
    } else {
        const std::optional<std::string> print = fingerprint(*sessionID);
        if (known != m_details.end() && print && known->second.fingerprint == *print) {
            details = &known->second;
            details->dataVersion = dataVersion;
        } else if (m_detailRest.stalledThisPass) {
            details = known != m_details.end() ? &known->second : &unread;
        } else {
            Details fresh{print ? dataVersion : std::nullopt, print.value_or("\x01"), loadProgress(*sessionID),
                          loadThread(*sessionID)};
            if (m_detailRest.stalledThisPass && known != m_details.end()) {
                details = &known->second;
            } else {
                // Cut short, it is read again when the database is read again.
                if (m_detailRest.stalledThisPass) {
                    fresh.dataVersion.reset();
                    fresh.fingerprint = "\x01";
                }
                if (!m_inPass && m_details.size() >= kMaxRememberedSessions) m_details.clear();
                details = &(m_details[*sessionID] = std::move(fresh));
            }
        }
    }
    m_shownThisPass.insert(*sessionID);

    const std::optional<std::string> modelColumn = row->text("model");
    const std::string modelID = jsonStringField(modelColumn, "id");
    const std::string providerID = jsonStringField(modelColumn, "providerID");
    const std::string title = cappedUtf8(row->text("title").value_or(""), kMaxTitleBytes);
    const std::string version = row->text("version").value_or("");
    const double costValue = row->real("cost").value_or(0.0);
    // Counts are never negative.
    const auto count = [&](const char *column) { return std::max<int64_t>(0, row->integer(column).value_or(0)); };
    const int64_t input = count("tokens_input");
    const int64_t output = count("tokens_output");
    const int64_t cacheRead = count("tokens_cache_read");
    const int64_t cacheWrite = count("tokens_cache_write");
    const std::optional<TimePoint> updated = fromMilliseconds(row->integer("time_updated").value_or(0));
    const int64_t created = row->integer("time_created").value_or(0);
    const std::optional<int64_t> files = row->integer("summary_files");

    const int64_t context = saturatingAdd(saturatingAdd(input, cacheRead), cacheWrite);
    const int64_t window = prices.windows.count(modelID) ? prices.windows.at(modelID) : fallbackContextWindow(modelID);
    const bool running = updated && read.asOf - *updated < kQuietBeforeWaiting;

    Session s;
    s.id = "opencode:" + *sessionID;
    s.agent = AgentKind::opencode;
    s.name = "OpenCode";
    s.project = projectLabel(process.cwd, title);
    s.tokens = formatTokens(context);
    s.status = running ? SessionStatus::running : SessionStatus::waiting;
    s.model = modelID.empty() ? std::string("\u2014") : modelID;
    s.ctxWindow = window;
    s.ctxUsed = std::min(window, context);
    s.live = running ? LiveState::thinking : LiveState::awaiting;
    s.sub = running ? details->progress.activity : std::string();
    s.turnSec = 0;
    s.outTok = output;
    s.inTok = input;
    s.cacheTok = saturatingAdd(cacheRead, cacheWrite);
    s.costUsd = "$" + formatFixed(costValue < 0 ? 0.0 : costValue, 2);
    s.costBrl = formatBRL(costValue, rate);
    s.account = accountSummary(providerID, modelID, version);
    s.progress.todos = details->progress.todos;
    s.progress.subs = details->progress.subagents;
    s.thread = details->thread;
    s.pid = process.pid;
    s.cwd = process.cwd;
    s.needsApproval = false;
    if (created >= 1) s.startedAt = fromMilliseconds(created);
    s.costUsdValue = costValue;
    s.cacheReadTok = cacheRead;
    if (files && *files >= 1) {
        s.linesAdded = row->integer("summary_additions").value_or(0);
        s.linesRemoved = row->integer("summary_deletions").value_or(0);
        s.filesChanged = *files;
    }
    return s;
}

} // namespace wenlow

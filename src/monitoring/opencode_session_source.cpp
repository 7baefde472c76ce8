#include "monitoring/opencode_session_source.h"

#include "monitoring/formatters.h"
#include "monitoring/prices.h"
#include "monitoring/process_discovery.h"
#include "monitoring/process_stamp.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "platform/uuid.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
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

} // namespace

// One session by its id: the one the process's own evidence names. Every OpenCode in a folder files
// its sessions under that folder in one shared database, so the folder's newest session may well be
// another process's.
const char *const OpenCodeSessionSource::kSessionQuery =
    "    SELECT id, title, model, cost, tokens_output,\n"
    "           tokens_input, tokens_cache_read, tokens_cache_write, time_updated, version,\n"
    "           time_created, summary_additions, summary_deletions, summary_files\n"
    "    FROM session\n"
    "    WHERE id = ?";

const char *const OpenCodeSessionSource::kTodoQuery =
    "    SELECT content, status FROM todo WHERE session_id = ? ORDER BY position";

// The JSON columns are checked before they are read: one malformed row would otherwise fail the whole
// read and hide every other part and message of the session.
// Among the session's newest parts only (in the order they were written, which the session's index
// gives without reading the others): a running call belongs to the turn in progress, and a long
// session's thousands of older tool outputs would cost the read its budget on a busy machine.
const char *const OpenCodeSessionSource::kToolPartQuery =
    "    SELECT data FROM (SELECT data, time_updated FROM part WHERE session_id = ? ORDER BY rowid DESC LIMIT 200)\n"
    "    WHERE (CASE WHEN json_valid(data) THEN json_extract(data, '$.type') END) = 'tool'\n"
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

// What the reads above read, and no more: for the thread, the 60 newest messages and their parts; for
// the progress, the newest parts and the todos. A message or part counts by its id and update time;
// only the three updated last add their length and first bytes (OpenCode may rewrite a row within the
// millisecond of its last update, and those are the rows it writes; a part's or message's status
// stands near its start). The big texts of the others are never loaded, so a session that did not
// change costs next to nothing however big its messages, while OpenCode writes to another one. The
// checks go by the tables' indexes and parse no JSON: a long session's thousands of older parts are
// never read.
const char *const OpenCodeSessionSource::kThreadCheckQuery =
    "SELECT (SELECT group_concat(r, char(30)) FROM (SELECT id || char(31) || time_updated || CASE WHEN"
    " time_updated >= coalesce((SELECT time_updated FROM (SELECT time_updated FROM message WHERE"
    " session_id = ?1 ORDER BY time_created DESC LIMIT 60) ORDER BY time_updated DESC LIMIT 1 OFFSET 2),"
    " time_updated) THEN char(31) || length(data) || char(31) || substr(data, 1, 256) ELSE '' END AS r"
    " FROM message WHERE session_id = ?1 ORDER BY time_created DESC LIMIT 60)) AS messages, (SELECT"
    " group_concat(r, char(30)) FROM (SELECT id || char(31) || time_updated || CASE WHEN time_updated >="
    " coalesce((SELECT time_updated FROM part WHERE message_id IN (SELECT id FROM message WHERE"
    " session_id = ?1 ORDER BY time_created DESC LIMIT 60) ORDER BY time_updated DESC LIMIT 1 OFFSET 2),"
    " time_updated) THEN char(31) || length(data) || char(31) || substr(data, 1, 256) ELSE '' END AS r"
    " FROM part WHERE message_id IN (SELECT id FROM message WHERE session_id = ?1 ORDER BY time_created"
    " DESC LIMIT 60) ORDER BY message_id, id)) AS parts";

const char *const OpenCodeSessionSource::kProgressCheckQuery =
    "SELECT (SELECT group_concat(r, char(30)) FROM (SELECT id || char(31) || time_updated || CASE WHEN"
    " time_updated >= coalesce((SELECT time_updated FROM (SELECT time_updated FROM part WHERE session_id"
    " = ?1 ORDER BY rowid DESC LIMIT 200) ORDER BY time_updated DESC LIMIT 1 OFFSET 2), time_updated)"
    " THEN char(31) || length(data) || char(31) || substr(data, 1, 256) ELSE '' END AS r FROM part WHERE"
    " session_id = ?1 ORDER BY rowid DESC LIMIT 200)) AS parts, (SELECT group_concat(r, char(30)) FROM"
    " (SELECT position || char(31) || status || char(31) || length(content) || char(31) ||"
    " substr(content, 1, 256) AS r FROM todo WHERE session_id = ?1 ORDER BY position, status, content"
    " LIMIT 200)) AS todos";

std::optional<std::string> OpenCodeSessionSource::pluginSession(int32_t pid) const {
    if (pid <= 0) return std::nullopt;
    const std::optional<QByteArray> bytes =
        readRegularFile(QString::fromStdString(m_appFolder + "/oc-" + std::to_string(pid) + ".json"), 64 * 1024).bytes;
    if (!bytes) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes);
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject state = doc.object();
    // Trusted only while the process it names is the one that wrote it: a later process given the
    // same id is another OpenCode.
    if (!namesLiveProcess(state, pid)) return std::nullopt;
    const QJsonValue id = state.value(QLatin1String("session_id"));
    if (!id.isString()) return std::nullopt;
    return id.toString().toStdString();
}

Session OpenCodeSessionSource::withoutConversation(const LiveProcess &process, bool unknown) {
    Session s;
    s.id = "opencode:process-" + std::to_string(process.pid);
    s.agent = AgentKind::opencode;
    s.name = "OpenCode";
    s.project = projectLabel(process.cwd, {});
    s.tokens = formatTokens(0);
    s.status = SessionStatus::idle;
    s.live = LiveState::idle;
    s.model = "\u2014";
    s.costUsd = formatUSD(0);
    s.sub = QCoreApplication::translate("Wenlow", unknown ? "Conversation not known yet" : "No conversation yet")
                .toStdString();
    s.pid = process.pid;
    s.cwd = process.cwd;
    s.conversationUnknown = unknown;
    return s;
}

OpenCodeSessionSource::OpenCodeSessionSource(const Clock &clock, std::string home, std::string appFolder)
    : SessionSource(AgentKind::opencode), m_clock(clock),
      m_appFolder(appFolder.empty() ? paths::appFolder().toStdString() : std::move(appFolder)) {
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

void OpenCodeSessionSource::beginPass() {
    m_inPass = true;
    m_rowsStalled = false;
    m_detailsStalled = false;
    m_shownThisPass.clear();
    m_rowsThisPass.clear();
}

void OpenCodeSessionSource::endPass() {
    m_rowsStalled = false;
    m_detailsStalled = false;
    std::erase_if(m_details, [&](const auto &entry) { return !m_shownThisPass.count(entry.first); });
    std::erase_if(m_rows, [&](const auto &entry) { return !m_rowsThisPass.count(entry.first); });
    std::erase_if(m_backoff, [&](const auto &entry) {
        const auto &[reads, key] = entry.first;
        return !(reads == Reads::rows ? m_rowsThisPass : m_shownThisPass).count(key);
    });
    std::erase_if(m_failing, [&](const auto &entry) {
        const auto &[reads, key] = entry;
        return !(reads == Reads::rows ? m_rowsThisPass : m_shownThisPass).count(key);
    });
    m_shownThisPass.clear();
    m_rowsThisPass.clear();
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

const OpenCodeSessionSource::FileStamp &OpenCodeSessionSource::currentStamp() {
    if (!m_stampNow) m_stampNow = fileStamp();
    return *m_stampNow;
}

bool OpenCodeSessionSource::mayRead(Reads reads, const std::string &key) {
    if (m_cancelled.load() || m_rowsStalled || (reads != Reads::rows && m_detailsStalled)) return false;
    const auto it = m_backoff.find({reads, key});
    if (it == m_backoff.end() || !it->second.rule.resting()) return true;
    return it->second.rule.mayRead(m_now, !(currentStamp() == it->second.stamp));
}

void OpenCodeSessionSource::noteRead(const SqliteDatabase &db, Reads reads, const std::string &key, bool ok) {
    if (ok) {
        m_backoff.erase({reads, key});
        m_failing.erase({reads, key});
        return;
    }
    // A statement that does not fit the tables is no failure of the database: it gives nothing.
    if (!db.lastReadFailed() || m_cancelled.load()) return;
    if (!m_inPass && m_failing.size() >= 3 * kMaxRememberedSessions) m_failing.clear();
    m_failing.insert({reads, key});
    const SqliteDatabase::Failure failure = db.lastFailure();
    if (failure == SqliteDatabase::Failure::busy) {
        // Another program holds the database's locks: every other read would wait for them as long,
        // so the pass leaves the database alone. Waiting costs no processor time: no rest.
        m_rowsStalled = true;
        return;
    }
    // Past its budget, or unreadable (a damaged page): each costs up to a budget again, so it rests.
    if (failure == SqliteDatabase::Failure::timedOut) ++m_expiredReads;
    if (!m_inPass && m_backoff.size() >= 3 * kMaxRememberedSessions) m_backoff.clear();
    Backoff &b = m_backoff[{reads, key}];
    b.rule.expired(m_now);
    b.stamp = currentStamp();
    if (failure == SqliteDatabase::Failure::timedOut) (reads == Reads::rows ? m_rowsStalled : m_detailsStalled) = true;
}

SqliteDatabase *OpenCodeSessionSource::database() {
    // A database replaced by another file (restored, recreated) is opened again; a removed one is
    // let go until it comes back.
    if (m_db && !m_db->stillSameFile()) {
        m_db.reset();
        m_details.clear();
        m_rows.clear();
        m_backoff.clear();
        m_failing.clear();
    }
    if (m_cancelled.load()) return nullptr;
    if (!m_db) {
        m_db = SqliteDatabase::openReadOnly(m_dbPath);
        if (m_db) m_db->setCancelFlag(&m_cancelled);
    }
    return m_db.get();
}

std::optional<SqliteRow> OpenCodeSessionSource::fetchSessionRow(const std::string &sessionID) {
    SqliteDatabase *db = database();
    m_now = m_clock.now();
    m_stampNow.reset();
    if (!db || !mayRead(Reads::rows, sessionID)) return std::nullopt;
    db->setMaxTextBytes(kMaxRowTextBytes);
    std::optional<std::optional<SqliteRow>> row = db->fetchOne(kSessionQuery, {sessionID});
    noteRead(*db, Reads::rows, sessionID, bool(row));
    if (!row) return std::nullopt;
    return std::move(*row);
}

std::optional<std::optional<std::string>> OpenCodeSessionSource::fingerprint(SqliteDatabase &db, Reads reads,
                                                                             const std::string &sessionID) {
    ++m_changeChecks;
    // Read whole: a cut text could hide a change past the cut.
    db.setMaxTextBytes(kMaxFingerprintBytes);
    const std::optional<std::optional<SqliteRow>> row =
        db.fetchOne(reads == Reads::thread ? kThreadCheckQuery : kProgressCheckQuery, {sessionID});
    if (!row && db.lastReadFailed()) {
        noteRead(db, reads, sessionID, false);
        return std::nullopt;
    }
    // A schema without these columns: read every time the database changed.
    if (!row || !*row) return std::optional<std::string>();
    // Kept only as hashes: the rows' first bytes add up.
    std::string out;
    for (const char *column : {"messages", "parts", "todos"}) {
        const std::optional<std::string> text = (*row)->text(column);
        out += text ? std::to_string(text->size()) + '/' + std::to_string(std::hash<std::string>{}(*text)) : "-";
        out += ':';
    }
    return std::optional<std::string>(std::move(out));
}

std::optional<std::string> OpenCodeSessionSource::toolArgument(std::optional<object> input) {
    if (!input) return std::nullopt;
    for (const std::string_view key : {"filePath", "file_path", "description", "command", "pattern"}) {
        if (const auto value = textAt(*input, key)) return std::string(*value);
    }
    return std::nullopt;
}

std::optional<OpenCodeSessionSource::Progress> OpenCodeSessionSource::readProgress(SqliteDatabase &db,
                                                                                 const std::string &sessionID) {
    Progress out;
    db.setMaxTextBytes(kMaxTodoBytes);
    const auto rows = db.fetchAll(kTodoQuery, {sessionID});
    if (!rows && db.lastReadFailed()) {
        noteRead(db, Reads::progress, sessionID, false);
        return std::nullopt;
    }
    if (rows) {
        for (const SqliteRow &row : *rows) {
            if (out.todos.size() >= kMaxTodos) break;
            const std::optional<std::string> content = row.text("content");
            if (!content || content->empty()) continue;
            out.todos.push_back(
                {newUuidText(), row.text("status") == std::optional<std::string>("completed"), *content});
        }
    }

    db.setMaxTextBytes(kMaxPartBytes);
    const auto parts = db.fetchTexts(kToolPartQuery, {sessionID});
    noteRead(db, Reads::progress, sessionID, bool(parts));
    if (!parts) {
        if (db.lastReadFailed()) return std::nullopt;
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

OpenCodeSessionSource::Progress OpenCodeSessionSource::loadProgress(const std::string &sessionID) {
    SqliteDatabase *db = database();
    m_now = m_clock.now();
    m_stampNow.reset();
    if (!db || !mayRead(Reads::progress, sessionID)) return {};
    return readProgress(*db, sessionID).value_or(Progress{});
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

std::optional<std::vector<ChatMessage>> OpenCodeSessionSource::readThread(SqliteDatabase &db,
                                                                         const std::string &sessionID) {
    std::vector<ChatMessage> thread;
    db.setMaxTextBytes(kMaxMessageBytes);
    const auto rows = db.fetchAll(kMessageQuery, {sessionID});
    noteRead(db, Reads::thread, sessionID, bool(rows));
    if (!rows) {
        if (db.lastReadFailed()) return std::nullopt;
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

std::vector<ChatMessage> OpenCodeSessionSource::loadThread(const std::string &sessionID) {
    SqliteDatabase *db = database();
    m_now = m_clock.now();
    m_stampNow.reset();
    if (!db || !mayRead(Reads::thread, sessionID)) return {};
    return readThread(*db, sessionID).value_or(std::vector<ChatMessage>{});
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

OpenCodeSessionSource::RowRead OpenCodeSessionSource::readRow(const std::string &sessionID, SqliteDatabase &db,
                                                              std::optional<int64_t> dataVersion) {
    m_rowsThisPass.insert(sessionID);
    const auto cached = m_rows.find(sessionID);
    if (cached != m_rows.end() && dataVersion && cached->second.dataVersion == *dataVersion) {
        // Still what the database holds: as good as read now.
        cached->second.readAt = m_now;
        cached->second.stamp = currentStamp();
        return {cached->second.row, m_now};
    }
    // An earlier read shown in place of one not made stands as it was when read once the files
    // changed, so a session is never shown as waiting only because its newer state went unread.
    // One that could not be read since stands as it was read, and says so.
    const auto lastRead = [&](bool failed) -> RowRead {
        if (cached == m_rows.end()) return {std::nullopt, m_now, failed};
        const CachedRow &c = cached->second;
        return {c.row, c.stamp == currentStamp() && !failed ? m_now : std::min(m_now, c.readAt), failed};
    };
    if (!mayRead(Reads::rows, sessionID))
        return lastRead(m_rowsStalled || m_failing.count({Reads::rows, sessionID}) > 0);
    db.setMaxTextBytes(kMaxRowTextBytes);
    std::optional<std::optional<SqliteRow>> fetched = db.fetchOne(kSessionQuery, {sessionID});
    noteRead(db, Reads::rows, sessionID, bool(fetched));
    // Whatever made the read fail (a lock held too long, its budget, a damaged page), what was read
    // before is shown; only a database without OpenCode's tables shows nothing.
    if (!fetched) return db.lastReadFailed() ? lastRead(true) : RowRead{std::nullopt, m_now};
    if (dataVersion) m_rows[sessionID] = CachedRow{*dataVersion, *fetched, m_now, currentStamp()};
    return {std::move(*fetched), m_now};
}

OpenCodeSessionSource::Details &OpenCodeSessionSource::readDetails(const std::string &sessionID, SqliteDatabase &db,
                                                                   std::optional<int64_t> dataVersion,
                                                                   bool rowsReadable) {
    if (!m_inPass && m_details.size() >= kMaxRememberedSessions && !m_details.count(sessionID)) m_details.clear();
    Details &d = m_details[sessionID];
    // A read of another session's that ran out of time leaves this one's reads alone.
    m_detailsStalled = false;
    const auto current = [&](auto &held) {
        held.at = m_now;
        held.stamp = currentStamp();
    };
    // Nothing read yet counts from the first time it could not be read.
    for (TimePoint *at : {&d.thread.at, &d.progress.at})
        if (*at == TimePoint{}) *at = m_now;
    // The messages first: they are what the user waits to see, and a slow read of the todos or tool
    // calls after them must not keep them back. Each is read only when its rows changed.
    bool readAny = false;
    const auto refresh = [&](auto &held, Reads reads, auto read) {
        if (dataVersion && held.dataVersion == dataVersion) {
            current(held);
            held.failed = false;
            return;
        }
        // Not known to be current, and not read now: what was read before stands, as not readable.
        if (!rowsReadable || !mayRead(reads, sessionID)) {
            held.failed = true;
            return;
        }
        const std::optional<std::optional<std::string>> print = fingerprint(db, reads, sessionID);
        if (!print) {
            held.dataVersion.reset();
            held.failed = true;
            return;
        }
        if (*print && held.fingerprint == **print) {
            m_backoff.erase({reads, sessionID});
            m_failing.erase({reads, sessionID});
            current(held);
            held.dataVersion = dataVersion;
            held.failed = false;
            return;
        }
        readAny = true;
        auto value = read();
        if (!value) {
            held.fingerprint = "\x01";
            held.dataVersion.reset();
            held.failed = true;
            return;
        }
        held.failed = false;
        held.value = std::move(*value);
        held.fingerprint = print->value_or("\x01");
        held.dataVersion = dataVersion;
        current(held);
    };
    refresh(d.thread, Reads::thread, [&] { return readThread(db, sessionID); });
    refresh(d.progress, Reads::progress, [&] { return readProgress(db, sessionID); });
    if (readAny) ++m_detailReads;
    return d;
}

std::optional<Session> OpenCodeSessionSource::snapshot(const LiveProcess &process, double rate,
                                                       const PriceTable &prices) {
    if (!m_inPass) {
        // A snapshot outside a pass stands alone.
        m_rowsStalled = false;
        m_detailsStalled = false;
        if (m_rows.size() >= kMaxRememberedSessions) m_rows.clear();
    }
    m_now = m_clock.now();
    m_stampNow.reset();
    // Which session is this process's: only what the process itself says (through the plugin inside
    // it) tells. Without that, nothing is shown as its conversation and nothing is sent to it.
    const std::optional<std::string> own = pluginSession(process.pid);
    if (!own) return withoutConversation(process, true);
    if (own->empty()) return withoutConversation(process, false);
    SqliteDatabase *db = database();
    if (!db) return withoutConversation(process, true);
    // While no other connection wrote to the database, what was read from it still holds.
    const std::optional<int64_t> dataVersion = db->dataVersion();
    if (!dataVersion &&
        (db->lastFailure() == SqliteDatabase::Failure::busy || db->lastFailure() == SqliteDatabase::Failure::timedOut))
        m_rowsStalled = true; // every read would wait as long: what was read before is shown
    const RowRead read = readRow(*own, *db, dataVersion);
    // Named before its row is written (or read): it is the process's, but nothing of it can be shown.
    if (!read.row) return withoutConversation(process, true);
    const std::optional<SqliteRow> &row = read.row;
    const std::optional<std::string> sessionID = row->text("id");
    if (!sessionID || sessionID->empty()) return withoutConversation(process, true);

    // The todos, running tools and messages, read again only when something of them changed. A read
    // that ran out of time leaves what was read before in place.
    const Details &details = readDetails(*sessionID, *db, dataVersion, mayRead(Reads::rows, *own));
    m_shownThisPass.insert(*sessionID);
    // Shown from earlier reads while OpenCode wrote since, or while the database could not be read:
    // said, with the moment they hold.
    std::optional<TimePoint> asOf;
    bool unreadable = read.failed;
    if (read.asOf < m_now || read.failed) asOf = read.asOf;
    const auto olderPart = [&](bool failed, TimePoint at, const std::optional<FileStamp> &stamp) {
        if (failed) unreadable = true;
        if (failed || stamp != currentStamp()) asOf = std::min(asOf.value_or(m_now), at);
    };
    olderPart(details.thread.failed, details.thread.at, details.thread.stamp);
    olderPart(details.progress.failed, details.progress.at, details.progress.stamp);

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
    // The folder is the project, as for the other agents; the conversation's title has a field of its own.
    s.project = projectLabel(process.cwd, {});
    if (!title.starts_with("New session")) s.title = truncateWithEllipsis(oneLine(title), 60);
    s.tokens = formatTokens(context);
    s.status = running ? SessionStatus::running : SessionStatus::waiting;
    s.model = modelID.empty() ? std::string("\u2014") : modelID;
    s.ctxWindow = window;
    s.ctxUsed = std::min(window, context);
    s.live = running ? LiveState::thinking : LiveState::awaiting;
    s.sub = running ? details.progress.value.activity : std::string();
    s.turnSec = 0;
    s.outTok = output;
    s.inTok = input;
    s.cacheTok = saturatingAdd(cacheRead, cacheWrite);
    s.costUsd = "$" + formatFixed(costValue < 0 ? 0.0 : costValue, 2);
    s.costBrl = formatBRL(costValue, rate);
    s.account = accountSummary(providerID, modelID, version);
    s.progress.todos = details.progress.value.todos;
    s.progress.subs = details.progress.value.subagents;
    s.thread = details.thread.value;
    s.pid = process.pid;
    s.cwd = process.cwd;
    s.recordPath = m_dbPath;
    s.needsApproval = false;
    if (created >= 1) s.startedAt = fromMilliseconds(created);
    s.costUsdValue = costValue;
    s.asOf = asOf;
    if (asOf && unreadable) s.asOfCause = StaleCause::unreadable;
    s.cacheReadTok = cacheRead;
    if (files && *files >= 1) {
        s.linesAdded = row->integer("summary_additions").value_or(0);
        s.linesRemoved = row->integer("summary_deletions").value_or(0);
        s.filesChanged = *files;
    }
    return s;
}

} // namespace wenlow

/*
 * Counts the user text parts of one OpenCode session, written after construction, that match a
 * prompt. The constructor takes the part table's highest rowid as its baseline, so it must run
 * before the prompt is sent. promptsSinceStart reopens the database read-only on each call and
 * compares trimmed texts.
 */
#include "integrations/opencode_record.h"

#include "monitoring/sqlite_database.h"

#include <QString>

namespace wenlow {
namespace {

// OpenCode writes many parts per turn; a prompt is among the first of what follows the send.
constexpr const char *kUserTexts =
    "SELECT json_extract(p.data, '$.text') AS text FROM part p JOIN message m ON m.id = p.message_id"
    " WHERE p.session_id = ?1 AND p.rowid > CAST(?2 AS INTEGER) AND json_valid(p.data) AND json_extract(p.data, "
    "'$.type') = 'text'"
    " AND json_valid(m.data) AND json_extract(m.data, '$.role') = 'user' ORDER BY p.rowid LIMIT 200";

QString trimmed(const std::string &text) { return QString::fromStdString(text).trimmed(); }

} // namespace

OpenCodeRecord::OpenCodeRecord(std::string databasePath, std::string sessionID)
    : m_path(std::move(databasePath)), m_session(std::move(sessionID)) {
    if (m_path.empty() || m_session.empty()) return;
    const auto db = SqliteDatabase::openReadOnly(m_path);
    if (!db) return;
    const auto row = db->fetchOne("SELECT coalesce(max(rowid), 0) AS last FROM part", {});
    // An empty part table gives 0, so every later part counts; a failed open or read leaves the
    // baseline unset and every count nullopt.
    if (row && *row) m_lastPart = (*row)->integer("last");
}

std::optional<int> OpenCodeRecord::promptsSinceStart(const std::string &prompt) {
    if (!m_lastPart) return std::nullopt;
    const auto db = SqliteDatabase::openReadOnly(m_path);
    if (!db) return std::nullopt;
    // The baseline goes in as text and is cast back in the query; only the first 200 matching
    // parts after it are compared.
    const auto texts = db->fetchTexts(kUserTexts, {m_session, std::to_string(*m_lastPart)});
    if (!texts) return std::nullopt;
    const QString wanted = trimmed(prompt);
    int count = 0;
    for (const auto &text : *texts)
        if (text && trimmed(*text) == wanted) ++count;
    return count;
}

} // namespace wenlow

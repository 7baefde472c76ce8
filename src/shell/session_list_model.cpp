/*
 * Mirrors the store's sessions as list-model rows matched by session id, so QML keeps a row's
 * delegate while its session stays. The store constructor loads the current sessions and reloads
 * them on every sessionsChanged. setSessions turns each new list into the fewest row signals:
 * removals, then moves and inserts in the new order, then dataChanged only for rows whose shown
 * fields differ. data reads a stored Session and derives the word, label, distinction and
 * shared-note roles from it on each call.
 */
#include "shell/session_list_model.h"

#include "store/app_store.h"

#include <QCoreApplication>
#include <QStringList>

#include <unordered_set>

namespace wenlow {

namespace {
// A status value outside the four named ones falls through the switch and reads as "idle".
const char *statusWord(SessionStatus s) {
    switch (s) {
    case SessionStatus::running: return "running";
    case SessionStatus::waiting: return "waiting";
    case SessionStatus::done: return "done";
    case SessionStatus::idle: return "idle";
    }
    return "idle";
}

// Compares every field that a role reads; id is left out because rows are matched by id before
// this is asked.
bool sameShown(const Session &a, const Session &b) {
    return a.agent == b.agent && a.name == b.name && a.project == b.project && a.tokens == b.tokens &&
           a.status == b.status && a.needsApproval == b.needsApproval && a.terminal == b.terminal &&
           a.title == b.title && a.sharedWith == b.sharedWith;
}

// Sessions of one folder read alike otherwise: the terminal a session runs in and its title.
QString distinction(const Session &s) {
    // Terminal "pts/3" and title "fix the login" give pts/3 · “fix the login”; with neither set
    // the role is "".
    QStringList parts;
    if (!s.terminal.empty()) parts << QString::fromStdString(s.terminal);
    if (!s.title.empty())
        parts << QStringLiteral("\u201C") + QString::fromStdString(s.title) + QStringLiteral("\u201D");
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString sharedNote(const Session &s) {
    // An empty sharedWith yields a null string, so the note line has nothing to show.
    if (s.sharedWith.empty()) return {};
    QStringList others;
    for (const std::string &other : s.sharedWith)
        others << QString::fromStdString(other);
    return QCoreApplication::translate("Wenlow", "same conversation open in %1").arg(others.join(QStringLiteral(", ")));
}
} // namespace

SessionListModel::SessionListModel(QObject *parent) : QAbstractListModel(parent) {}

// The lambda checks m_store again because the QPointer turns null once the store is destroyed.
SessionListModel::SessionListModel(AppStore *store, QObject *parent) : QAbstractListModel(parent), m_store(store) {
    if (!store) return;
    setSessions(store->sessions());
    connect(store, &AppStore::sessionsChanged, this, [this] {
        if (m_store) setSessions(m_store->sessions());
    });
}

int SessionListModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant SessionListModel::data(const QModelIndex &index, int role) const {
    // Also guards against an index from a row count that has since shrunk.
    if (!index.isValid() || index.row() < 0 || index.row() >= int(m_rows.size())) return {};
    const Session &s = m_rows[size_t(index.row())];
    switch (role) {
    case IdRole: return QString::fromStdString(s.id);
    case AgentRole: return QString::fromUtf8(agentWord(s.agent));
    case NameRole: return QString::fromStdString(s.name);
    case ProjectRole: return QString::fromStdString(s.project);
    case TokensRole: return QString::fromStdString(s.tokens);
    case StatusRole: return QString::fromUtf8(statusWord(s.status));
    case StatusLabelRole: return QString::fromStdString(label(s.status));
    case NeedsApprovalRole: return s.needsApproval;
    case RunningRole: return s.status == SessionStatus::running;
    case DistinctionRole: return distinction(s);
    case SharedNoteRole: return sharedNote(s);
    default: return {};
    }
}

QHash<int, QByteArray> SessionListModel::roleNames() const {
    return {{IdRole, "sessionId"},
            {AgentRole, "agent"},
            {NameRole, "name"},
            {ProjectRole, "project"},
            {TokensRole, "tokens"},
            {StatusRole, "status"},
            {StatusLabelRole, "statusLabel"},
            {NeedsApprovalRole, "needsApproval"},
            {RunningRole, "running"},
            {DistinctionRole, "distinction"},
            {SharedNoteRole, "sharedNote"}};
}

void SessionListModel::setSessions(const std::vector<Session> &sessions) {
    // Kept so countChanged fires only when the number of rows differs at the end, not after each
    // removal or insert.
    const int before = count();
    std::unordered_set<std::string> wanted;
    for (const auto &s : sessions)
        wanted.insert(s.id);

    // 1. Rows whose session left the list.
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (wanted.count(m_rows[size_t(i)].id)) continue;
        beginRemoveRows({}, i, i);
        m_rows.erase(m_rows.begin() + i);
        endRemoveRows();
    }
    // 2. Walk the new order: keep, move up or insert; update rows whose shown values changed.
    for (int i = 0; i < int(sessions.size()); ++i) {
        const Session &want = sessions[size_t(i)];
        int found = -1;
        // The search starts at i because rows 0..i-1 already match sessions 0..i-1 and must not be
        // taken again.
        for (int j = i; j < int(m_rows.size()); ++j)
            if (m_rows[size_t(j)].id == want.id) {
                found = j;
                break;
            }
        if (found < 0) {
            beginInsertRows({}, i, i);
            m_rows.insert(m_rows.begin() + i, want);
            endInsertRows();
            continue;
        }
        if (found != i) {
            // Moves only upward, since found is past i. Example: rows A,B,C with sessions C,A,B
            // move C from 2 to 0, and then A and B already sit in place.
            beginMoveRows({}, found, found, {}, i);
            Session moved = std::move(m_rows[size_t(found)]);
            m_rows.erase(m_rows.begin() + found);
            m_rows.insert(m_rows.begin() + i, std::move(moved));
            endMoveRows();
        }
        const bool changed = !sameShown(m_rows[size_t(i)], want);
        // Copied even when nothing shown changed, so fields no role reads stay current without a
        // repaint.
        m_rows[size_t(i)] = want;
        if (changed) Q_EMIT dataChanged(index(i), index(i));
    }
    // Duplicated ids in the input leave extra rows behind; drop them.
    if (m_rows.size() > sessions.size()) {
        // After the walk, the first sessions.size() rows match the input in order, so any row past
        // them was claimed by no session.
        beginRemoveRows({}, int(sessions.size()), int(m_rows.size()) - 1);
        m_rows.resize(sessions.size());
        endRemoveRows();
    }
    if (count() != before) Q_EMIT countChanged();
}

} // namespace wenlow

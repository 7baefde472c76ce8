/*
 * Presents one session's messages from the store as list rows, each holding the message plus four
 * flags worked out when the rows are loaded. A new store, a new session id, or the store's
 * chatsChanged or sessionsChanged signal reruns refresh. Refresh loads the whole thread again and
 * diffs it against the current rows by message id, so it emits removals, insertions and per-row
 * updates rather than a reset whenever the kept rows keep their order. A press on a card is
 * recorded in a local set before the store hears of it, and that set is cleared when the session
 * changes. data and get read only the cached rows.
 */
#include "detail/chat_thread_model.h"

#include "store/app_store.h"
#include "store/app_store_variant.h"

#include <QCoreApplication>

#include <unordered_map>

namespace wenlow {
namespace {
QString trw(const char *english) { return QCoreApplication::translate("Wenlow", english); }
QString q(const std::string &s) { return QString::fromStdString(s); }

const char *symbolFor(ActionKind kind) {
    switch (kind) {
    case ActionKind::read: return "magnifyingglass";
    case ActionKind::plan: return "list.bullet.rectangle";
    case ActionKind::edit: return "pencil";
    case ActionKind::command: return "chevron.right";
    }
    return "";
}

// The palette's blue, lime and amber; the edit colour is its own.
const char *tintFor(ActionKind kind) {
    switch (kind) {
    case ActionKind::read: return "#7FB4FF";
    case ActionKind::plan: return "#DAFFAA";
    case ActionKind::edit: return "#E9A183";
    case ActionKind::command: return "#FFCE7A";
    }
    return "#FFFFFF";
}

// Rows match on id, the kind variant's alternative and request id. Action cards then compare
// status, detail and kind, and other messages compare text. The row flags are compared separately
// in refresh.
bool sameRow(const ChatMessage &a, const ChatMessage &b) {
    if (a.id != b.id || a.kind.index() != b.kind.index() || a.requestId != b.requestId) return false;
    if (a.action()) return a.action()->status == b.action()->status && a.action()->detail == b.action()->detail &&
                           a.action()->kind == b.action()->kind;
    return a.text() == b.text();
}
} // namespace

ChatThreadModel::ChatThreadModel(QObject *parent) : QAbstractListModel(parent) {}

QObject *ChatThreadModel::storeObject() const { return m_store.data(); }
void ChatThreadModel::setStoreObject(QObject *store) { setStore(qobject_cast<AppStore *>(store)); }

// The old store's signals are cut so its changes stop refreshing this model. With a null store,
// refresh loads nothing and every row is removed.
void ChatThreadModel::setStore(AppStore *store) {
    if (m_store == store) return;
    if (m_store) disconnect(m_store, nullptr, this, nullptr);
    m_store = store;
    if (m_store) {
        connect(m_store, &AppStore::chatsChanged, this, &ChatThreadModel::refresh);
        connect(m_store, &AppStore::sessionsChanged, this, &ChatThreadModel::refresh);
    }
    Q_EMIT storeChanged();
    refresh();
}

void ChatThreadModel::setSessionId(const QString &id) {
    if (m_sessionId == id) return;
    m_sessionId = id;
    // Presses belong to the previous thread's cards, so they are forgotten with it.
    m_pressed.clear();
    Q_EMIT sessionIdChanged();
    refresh();
}

// Each flag needs a pending action card. decidable also needs the store to list the id and no
// press made here. The other three flags ask the store once per pending card.
std::vector<ChatThreadModel::Row> ChatThreadModel::load() const {
    std::vector<Row> out;
    if (!m_store) return out;
    const std::string id = m_sessionId.toStdString();
    // Asked once for the whole thread: a long run of cards would otherwise cost a search per card.
    const std::set<std::string> decidable = m_store->decidableIds(id);
    for (ChatMessage &m : m_store->messages(id)) {
        Row row;
        row.decidable = m.action() && m.action()->status == ActionStatus::pending && decidable.count(m.id) &&
                        !m_pressed.contains(q(m.id));
        row.expired = m.action() && m.action()->status == ActionStatus::pending && m_store->isExpired(m.id);
        row.answered = m.action() && m.action()->status == ActionStatus::pending && m_store->wasAnsweredByAgent(m.id);
        row.agentEnded =
            m.action() && m.action()->status == ActionStatus::pending && m_store->agentEndedBeforeAnswer(m.id);
        row.message = std::move(m);
        out.push_back(std::move(row));
    }
    return out;
}

void ChatThreadModel::refresh() {
    std::vector<Row> next = load();
    // Rows keep their delegates wherever the order allows: rows gone from the thread (the oldest
    // cards of a long run) are removed, new ones inserted where they appear, changed ones updated in
    // place. Only a thread in another order is reset; a reset rebuilds every delegate, and a stream
    // of resets leaves the engine holding memory for all of them.
    std::unordered_map<std::string, std::size_t> position;
    position.reserve(next.size());
    bool unique = true;
    // A duplicate id stops the mapping and forces a reset, since a row's new position would be
    // ambiguous.
    for (std::size_t i = 0; i < next.size() && unique; ++i) unique = position.emplace(next[i].message.id, i).second;
    // Kept rows must appear in `next` in the same order.
    bool ordered = unique;
    std::size_t last = 0;
    bool any = false;
    // Example: rows A,B,C and next C,A give A at 1, then C at 0, which is not after 1. The order
    // breaks and the model resets. Ids missing from next are skipped here and removed below.
    for (const Row &row : m_rows) {
        if (!ordered) break;
        const auto it = position.find(row.message.id);
        if (it == position.end()) continue;
        ordered = !any || it->second > last;
        last = it->second;
        any = true;
    }
    if (!ordered) {
        beginResetModel();
        m_rows = std::move(next);
        endResetModel();
        Q_EMIT countChanged();
        return;
    }
    const std::size_t before = m_rows.size();
    // Removals, in runs from the end so the indexes ahead stay valid.
    for (std::size_t end = m_rows.size(); end > 0;) {
        if (position.count(m_rows[end - 1].message.id)) {
            --end;
            continue;
        }
        std::size_t begin = end - 1;
        while (begin > 0 && !position.count(m_rows[begin - 1].message.id)) --begin;
        beginRemoveRows(QModelIndex(), int(begin), int(end) - 1);
        m_rows.erase(m_rows.begin() + std::ptrdiff_t(begin), m_rows.begin() + std::ptrdiff_t(end));
        endRemoveRows();
        end = begin;
    }
    // Now every row is in `next`, in order: insert the missing ones in runs, update the others.
    std::size_t i = 0;
    // Example: rows A,C and next A,B,C. Index 0 matches A. At index 1, C differs from B, so the
    // run grows until next holds C at 2, and row 1 is inserted. Then index 2 matches C.
    while (i < next.size()) {
        if (i < m_rows.size() && m_rows[i].message.id == next[i].message.id) {
            // Only a row whose message or any flag differs is replaced and announced; unchanged
            // rows keep their delegates untouched.
            if (!sameRow(next[i].message, m_rows[i].message) || next[i].decidable != m_rows[i].decidable ||
                next[i].expired != m_rows[i].expired || next[i].answered != m_rows[i].answered ||
                next[i].agentEnded != m_rows[i].agentEnded) {
                m_rows[i] = next[i];
                Q_EMIT dataChanged(index(int(i)), index(int(i)));
            }
            ++i;
            continue;
        }
        // Once the current rows run out, nothing ends the run, and the rest of next is appended in
        // one insertion.
        const bool kept = i < m_rows.size(); // the next kept row, which ends the run
        std::size_t runEnd = i;
        while (runEnd < next.size() && !(kept && next[runEnd].message.id == m_rows[i].message.id))
            ++runEnd;
        beginInsertRows(QModelIndex(), int(i), int(runEnd) - 1);
        m_rows.insert(m_rows.begin() + std::ptrdiff_t(i), std::make_move_iterator(next.begin() + std::ptrdiff_t(i)),
                      std::make_move_iterator(next.begin() + std::ptrdiff_t(runEnd)));
        endInsertRows();
        i = runEnd;
    }
    // In-place updates leave the size alone, so countChanged fires only when removals and
    // insertions change the total.
    if (m_rows.size() != before) Q_EMIT countChanged();
}

void ChatThreadModel::decide(const QString &messageId, const QString &verdict) {
    const auto status = actionStatusFromName(verdict);
    // An unknown verdict name, "pending", or a second press on the same card returns before
    // anything is recorded.
    if (!m_store || !status || *status == ActionStatus::pending || m_pressed.contains(messageId)) return;
    // Locked before the store is asked, so the buttons go at once whatever the store does.
    m_pressed.insert(messageId);
    // The refresh turns decidable off for this card before the store acts, so its buttons go even
    // if the store's answer is slow or never changes the status.
    refresh();
    m_store->decide(messageId.toStdString(), *status);
}

// A flat list: any valid parent has no children.
int ChatThreadModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant ChatThreadModel::data(const QModelIndex &index, int role) const {
    // Out-of-range rows yield an empty variant for every role.
    if (!index.isValid() || index.row() < 0 || index.row() >= int(m_rows.size())) return {};
    const Row &row = m_rows[size_t(index.row())];
    const ChatMessage &m = row.message;
    const ChatMessage::Action *a = m.action();
    switch (role) {
    case MessageIdRole: return q(m.id);
    case KindRole: return m.isUser() ? QStringLiteral("user") : m.isAssistant() ? QStringLiteral("assistant")
                                                                                 : QStringLiteral("action");
    case TextRole: return q(m.text());
    case ActionKindRole: return a ? actionKindName(a->kind) : QString();
    case ActionLabelRole: return a ? q(label(a->kind)) : QString();
    case DetailRole: return a ? q(a->detail) : QString();
    case StatusRole:
        // The answered, ended and expired outcomes override the action's own status, in that
        // order. Rows that are not action cards give an empty status.
        if (row.answered) return QStringLiteral("answered");
        if (row.agentEnded) return QStringLiteral("ended");
        if (row.expired) return QStringLiteral("expired");
        return a ? actionStatusName(a->status) : QString();
    case VerdictRole:
        if (row.answered) return trw("Answered in the terminal");
        if (row.agentEnded) return trw("The agent ended before an answer");
        if (row.expired) return trw("Expired");
        if (!a || a->status == ActionStatus::pending) return QString();
        // Any settled status other than approved reads as "Rejected".
        return a->status == ActionStatus::approved ? trw("Approved") : trw("Rejected");
    case SymbolRole: return a ? QString::fromLatin1(symbolFor(a->kind)) : QString();
    case TintRole: return a ? QString::fromLatin1(tintFor(a->kind)) : QString();
    case DecidableRole: return row.decidable;
    }
    return {};
}

QHash<int, QByteArray> ChatThreadModel::roleNames() const {
    return {{MessageIdRole, "messageId"}, {KindRole, "kind"},       {TextRole, "text"},
            {ActionKindRole, "actionKind"}, {ActionLabelRole, "actionLabel"}, {DetailRole, "detail"},
            {StatusRole, "status"},       {VerdictRole, "verdict"}, {SymbolRole, "symbol"},
            {TintRole, "tint"},           {DecidableRole, "decidable"}};
}

// Builds a map keyed by the role names. An out-of-range row gives an invalid index, so every value
// in the map is empty.
QVariantMap ChatThreadModel::get(int row) const {
    QVariantMap out;
    const auto names = roleNames();
    for (auto it = names.begin(); it != names.end(); ++it)
        out.insert(QString::fromLatin1(it.value()), data(index(row), it.key()));
    return out;
}

} // namespace wenlow

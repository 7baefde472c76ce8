/*
 * Computes what the Progress tab shows for one session from an AppStore. refresh finds the session
 * with m_sessionId in the store's list, along with its progress, and turns them into strings,
 * tones and QVariant lists for QML. A new store, a new session id and each sessionsChanged all
 * call refresh. A missing store or an unknown id leaves a default Session and empty progress.
 * changed is emitted only when the snapshot of every computed field differs, or on the first
 * refresh.
 */
#include "detail/progress_model.h"

#include "detail/detail_format.h"
#include "store/app_store.h"
#include "store/app_store_variant.h"

#include <QCoreApplication>
#include <QVariantMap>

namespace wenlow {
namespace {
QString trw(const char *english) { return QCoreApplication::translate("Wenlow", english); }
QString q(const std::string &s) { return QString::fromStdString(s); }

// limit and error share the salmon tone; a value outside the enum falls back to grey.
QString liveTone(LiveState state) {
    switch (state) {
    case LiveState::idle: return QStringLiteral("grey");
    case LiveState::thinking: return QStringLiteral("amber");
    case LiveState::awaiting: return QStringLiteral("blue");
    case LiveState::limit:
    case LiveState::error: return QStringLiteral("salmon");
    }
    return QStringLiteral("grey");
}

// A value outside the enum falls back to amber.
QString subTone(SubLiveState state) {
    switch (state) {
    case SubLiveState::thinking: return QStringLiteral("amber");
    case SubLiveState::reading: return QStringLiteral("blue");
    case SubLiveState::editing: return QStringLiteral("lime");
    }
    return QStringLiteral("amber");
}
} // namespace

ProgressModel::ProgressModel(QObject *parent) : QObject(parent) {}

QObject *ProgressModel::storeObject() const { return m_store.data(); }
void ProgressModel::setStoreObject(QObject *store) { setStore(qobject_cast<AppStore *>(store)); }

void ProgressModel::setStore(AppStore *store) {
    if (m_store == store) return;
    // Removes every link from the old store to this model, not just sessionsChanged.
    if (m_store) disconnect(m_store, nullptr, this, nullptr);
    m_store = store;
    if (m_store) connect(m_store, &AppStore::sessionsChanged, this, &ProgressModel::refresh);
    Q_EMIT storeChanged();
    refresh();
}

void ProgressModel::setSessionId(const QString &id) {
    if (m_sessionId == id) return;
    m_sessionId = id;
    Q_EMIT sessionIdChanged();
    refresh();
}

// Every computed field in a fixed order, compared as one list to decide whether to emit changed.
QVariantList ProgressModel::snapshot() const {
    return {m_live, m_stateLabel, m_stateTone, m_indicator, m_cardText, m_todoCount, m_todos,
            m_doneText, m_todoPercent, m_moreText, m_agentsCaption, m_subagents};
}

void ProgressModel::refresh() {
    const QVariantList before = snapshot();
    // Stays default-constructed when no session matches the id.
    Session session;
    SessionProgress progress;
    const std::string id = m_sessionId.toStdString();
    if (m_store) {
        for (const Session &s : m_store->sessions())
            if (s.id == id) {
                session = s;
                break;
            }
        progress = m_store->progress(id);
    }

    m_live = liveStateName(session.live);
    m_stateLabel = q(label(session.live));
    m_stateTone = liveTone(session.live);
    m_indicator = session.live == LiveState::limit ? QStringLiteral("!")
                  : session.live == LiveState::error ? QStringLiteral("\u2715")
                                                     : QString();
    // With no reset time, the text ends after "Resets at".
    m_cardText = session.live == LiveState::limit ? trw("Resets at %1").arg(q(session.reset.value_or(std::string())))
                                                  : q(session.sub);

    const int count = int(progress.todos.size());
    int done = 0;
    m_todos.clear();
    // Counts done items over the whole plan but keeps only the first kVisibleTodos for display.
    // For example, 11 items with 4 done show 8 items, "4/11" and "and 3 more items".
    for (int i = 0; i < count; ++i) {
        const TodoItem &t = progress.todos[size_t(i)];
        if (t.done) ++done;
        if (i < kVisibleTodos)
            m_todos << QVariantMap{{QStringLiteral("id"), q(t.id)},
                                   {QStringLiteral("done"), t.done},
                                   {QStringLiteral("text"), q(t.text)}};
    }
    m_todoCount = count;
    m_doneText = trw("%1/%2").arg(done).arg(count);
    m_todoPercent = int(wenlow::todoPercent(done, count));
    m_moreText = count > kVisibleTodos ? trw("and %1 more items").arg(count - kVisibleTodos) : QString();

    m_subagents.clear();
    for (const Subagent &s : progress.subs)
        m_subagents << QVariantMap{{QStringLiteral("id"), q(s.id)},
                                   {QStringLiteral("desc"), q(s.desc)},
                                   {QStringLiteral("verb"), q(s.verb)},
                                   {QStringLiteral("tone"), subTone(s.live)}};
    m_agentsCaption = trw("%1 Agents").arg(progress.subs.size());

    // m_computedOnce makes the first refresh emit even when its results equal the defaults.
    if (snapshot() != before || !m_computedOnce) Q_EMIT changed();
    m_computedOnce = true;
}

} // namespace wenlow

#pragma once
// The visible sessions as a list model keyed by session id: a row keeps its identity (and so its
// delegate's hover state and running animations) while its session stays in the list.

#include "model/model.h"

#include <QAbstractListModel>
#include <QPointer>

#include <vector>

namespace wenlow {

class AppStore;

class SessionListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        AgentRole, // "claude", "codex", "opencode", "cursor"
        NameRole,  // the agent's display name
        ProjectRole,
        TokensRole,
        StatusRole,      // "running", "waiting", "done", "idle"
        StatusLabelRole, // "Thinking…", "Awaiting response", ...
        NeedsApprovalRole,
        RunningRole,
        // What tells it apart from sessions of the same folder: "pts/3 · “fix the login”".
        DistinctionRole,
        // "same conversation open in pts/3" when another process holds the conversation too; shown on
        // a line of its own so a long title never cuts it.
        SharedNoteRole,
    };

    explicit SessionListModel(QObject *parent = nullptr);
    // Follows the store's visible sessions.
    explicit SessionListModel(AppStore *store, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(m_rows.size()); }

    // Brings the rows to `sessions`: removes gone ids, moves and inserts by id, updates changed rows.
    void setSessions(const std::vector<Session> &sessions);
    const std::vector<Session> &sessions() const { return m_rows; }

Q_SIGNALS:
    void countChanged();

private:
    QPointer<AppStore> m_store;
    std::vector<Session> m_rows;
};

} // namespace wenlow

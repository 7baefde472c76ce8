#pragma once
// The Chat tab's thread as a list: the session's own conversation followed by the messages the app
// added (approval cards, demo replies), one row per message. Rows keep their identity across
// refreshes, so a card that changes status is updated in place. Main thread only.

#include <QAbstractListModel>
#include <QPointer>
#include <QSet>
#include <QString>

#include <vector>

#include "model/model.h"

namespace wenlow {

class AppStore;

class ChatThreadModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(QObject *store READ storeObject WRITE setStoreObject NOTIFY storeChanged)
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        KindRole,        // "user", "assistant", "action"
        TextRole,        // a user or assistant text
        ActionKindRole,  // "read", "plan", "edit", "command"
        ActionLabelRole, // "Approve read", ...
        DetailRole,
        StatusRole,      // "pending", "approved", "rejected", "expired" (its request went away undecided)
                         // or "answered" (the user answered in the agent's own terminal), or "ended"
                         // (the agent's process ended before anyone answered)
        VerdictRole,     // "Approved", "Rejected", "Expired", "Answered in the terminal", or "" while pending
        SymbolRole,      // the card's symbol name
        TintRole,        // the card's tint as "#RRGGBB"
        DecidableRole,   // pending, taking a decision, and not yet pressed
    };

    explicit ChatThreadModel(QObject *parent = nullptr);

    QObject *storeObject() const;
    void setStoreObject(QObject *store);
    void setStore(AppStore *store);
    QString sessionId() const { return m_sessionId; }
    void setSessionId(const QString &id);
    int count() const { return int(m_rows.size()); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The card's buttons: the first press decides and locks the card, so a second press (a double
    // click, Return and a click) sends nothing more. `verdict` is "approved" or "rejected".
    Q_INVOKABLE void decide(const QString &messageId, const QString &verdict);
    Q_INVOKABLE QVariantMap get(int row) const;
    void refresh();

Q_SIGNALS:
    void storeChanged();
    void sessionIdChanged();
    void countChanged();

private:
    struct Row {
        ChatMessage message;
        bool decidable = false;
        bool expired = false;
        bool answered = false;
        bool agentEnded = false;
    };
    std::vector<Row> load() const;

    QPointer<AppStore> m_store;
    QString m_sessionId;
    std::vector<Row> m_rows;
    QSet<QString> m_pressed; // cards already decided from here
};

} // namespace wenlow

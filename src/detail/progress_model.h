#pragma once
// What the Progress tab shows of one session: the status card (live state, its tone and text), the
// plan with its completion, and the running subagents. The plan and the subagents come from the
// store's current session list. Main thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

namespace wenlow {

class AppStore;

class ProgressModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *store READ storeObject WRITE setStoreObject NOTIFY storeChanged)
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)

    Q_PROPERTY(QString live READ live NOTIFY changed)           // "idle", "thinking", ...
    Q_PROPERTY(QString stateLabel READ stateLabel NOTIFY changed)
    Q_PROPERTY(QString stateTone READ stateTone NOTIFY changed) // "grey", "amber", "blue", "salmon"
    Q_PROPERTY(QString indicator READ indicator NOTIFY changed) // "!" or "✕" on a tile, "" for a dot
    Q_PROPERTY(bool blinking READ blinking NOTIFY changed)
    Q_PROPERTY(QString cardText READ cardText NOTIFY changed)

    Q_PROPERTY(bool showPlan READ showPlan NOTIFY changed)
    Q_PROPERTY(QVariantList todos READ todos NOTIFY changed) // the first 8: [{id, done, text}]
    Q_PROPERTY(QString doneText READ doneText NOTIFY changed)
    Q_PROPERTY(int todoPercent READ todoPercent NOTIFY changed)
    Q_PROPERTY(QString moreText READ moreText NOTIFY changed) // "" with 8 items or fewer

    Q_PROPERTY(bool showAgents READ showAgents NOTIFY changed)
    Q_PROPERTY(QString agentsCaption READ agentsCaption NOTIFY changed)
    Q_PROPERTY(QVariantList subagents READ subagents NOTIFY changed) // [{id, desc, verb, tone}]
    Q_PROPERTY(bool showEmpty READ showEmpty NOTIFY changed)

public:
    static constexpr int kVisibleTodos = 8;

    explicit ProgressModel(QObject *parent = nullptr);

    QObject *storeObject() const;
    void setStoreObject(QObject *store);
    void setStore(AppStore *store);
    QString sessionId() const { return m_sessionId; }
    void setSessionId(const QString &id);
    Q_INVOKABLE void refresh();

    QString live() const { return m_live; }
    QString stateLabel() const { return m_stateLabel; }
    QString stateTone() const { return m_stateTone; }
    QString indicator() const { return m_indicator; }
    bool blinking() const { return m_live == QLatin1String("thinking"); }
    QString cardText() const { return m_cardText; }
    bool showPlan() const { return m_todoCount > 0; }
    QVariantList todos() const { return m_todos; }
    QString doneText() const { return m_doneText; }
    int todoPercent() const { return m_todoPercent; }
    QString moreText() const { return m_moreText; }
    bool showAgents() const { return !m_subagents.isEmpty(); }
    QString agentsCaption() const { return m_agentsCaption; }
    QVariantList subagents() const { return m_subagents; }
    bool showEmpty() const { return m_todoCount == 0 && m_subagents.isEmpty(); }

Q_SIGNALS:
    void storeChanged();
    void sessionIdChanged();
    void changed();

private:
    QVariantList snapshot() const;

    QPointer<AppStore> m_store;
    QString m_sessionId;
    bool m_computedOnce = false;
    QString m_live = QStringLiteral("idle"), m_stateLabel, m_stateTone = QStringLiteral("grey"), m_indicator,
            m_cardText;
    int m_todoCount = 0;
    QVariantList m_todos;
    QString m_doneText, m_moreText, m_agentsCaption;
    int m_todoPercent = 0;
    QVariantList m_subagents;
};

} // namespace wenlow

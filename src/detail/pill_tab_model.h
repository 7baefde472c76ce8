#pragma once
// The assistant tab's logic: the character's visual state, the status title, which bottom-bar row
// and control show for the recorder's and the conversation's states, the tooltips, and the
// dictate-then-ask actions. It owns the tab's recorder (made with the tab, cancelled and released
// with it); the conversation belongs to the assistant store. Main thread only.

#include "detail/pill_character.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace wenlow {

class PillAgent;
class SpeechRecorder;

// The conversation's turns as list rows (turnId, who, text): a turn appended is one row inserted,
// so a view keeps its position; anything else resets the rows.
class PillTurnsModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role { TurnIdRole = Qt::UserRole + 1, WhoRole, TextRole };
    using QAbstractListModel::QAbstractListModel;

    void setAgent(PillAgent *agent);
    int count() const { return int(m_rows.size()); }
    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    struct Row {
        QString id, who, text;
        bool operator==(const Row &) const = default;
    };
    std::vector<Row> currentRows() const;
    void sync();

    QPointer<PillAgent> m_agent;
    QMetaObject::Connection m_connection;
    std::vector<Row> m_rows;
};

class PillTabModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *agent READ agentObject WRITE setAgentObject NOTIFY agentChanged)
    // The session whose detail page shows the tab: each request is asked on its behalf.
    Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
    Q_PROPERTY(QObject *recorder READ recorderObject CONSTANT)
    Q_PROPERTY(QObject *turns READ turnsObject CONSTANT)
    Q_PROPERTY(QString visualState READ visualStateName NOTIFY changed) // idle, listening, thinking
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
    Q_PROPERTY(bool hasTurns READ hasTurns NOTIFY changed)
    Q_PROPERTY(bool thinking READ isThinking NOTIFY changed)
    // "recording" (the strip) or "controls".
    Q_PROPERTY(QString row READ row NOTIFY changed)
    // The control row's right-hand control: "preparing", "transcribing", "error", "denied",
    // "spinner", "mic" or "none" (while recording).
    Q_PROPERTY(QString control READ control NOTIFY changed)
    Q_PROPERTY(QString controlText READ controlText NOTIFY changed)
    Q_PROPERTY(QString micTooltip READ micTooltip NOTIFY changed)
    Q_PROPERTY(bool clearEnabled READ clearEnabled NOTIFY changed)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY elapsedChanged)

public:
    // Makes its own recorder through makeSpeechRecorder().
    explicit PillTabModel(QObject *parent = nullptr);
    // Uses `recorder` (tests); the model takes it over.
    explicit PillTabModel(std::unique_ptr<SpeechRecorder> recorder, QObject *parent = nullptr);
    // Cancels whatever the recorder is doing and releases it: leaving the tab sends nothing.
    ~PillTabModel() override;

    QObject *agentObject() const;
    void setAgentObject(QObject *agent);
    void setAgent(PillAgent *agent);
    PillAgent *agent() const;
    QString sessionId() const { return m_sessionId; }
    void setSessionId(const QString &id);
    SpeechRecorder *recorder() const { return m_recorder.get(); }
    QObject *recorderObject() const;
    QObject *turnsObject() const { return m_turns; }

    PillVisualState visualState() const;
    QString visualStateName() const { return toString(visualState()); }
    QString statusTitle() const;
    bool hasTurns() const;
    bool isThinking() const;
    QString row() const;
    QString control() const;
    QString controlText() const;
    QString micTooltip() const;
    bool clearEnabled() const { return !isThinking(); }
    QString elapsedText() const;

    Q_INVOKABLE void startRecording();
    // Stops the recording and asks the assistant with its transcript; no transcript asks nothing.
    Q_INVOKABLE void stopAndAsk();
    Q_INVOKABLE void cancelRecording();
    // Cancels the recorder, then empties the conversation. Ignored while the assistant works.
    Q_INVOKABLE void clearConversation();
    Q_INVOKABLE void dismissError();
    // Opens the sound settings and leaves the refusal.
    Q_INVOKABLE void openSettings();

Q_SIGNALS:
    void agentChanged();
    void sessionIdChanged();
    void changed();
    void elapsedChanged();

private:
    void ask(const QString &text);

    QPointer<PillAgent> m_agent;
    QString m_sessionId;
    std::unique_ptr<SpeechRecorder> m_recorder;
    PillTurnsModel *m_turns;
    QMetaObject::Connection m_turnsConnection, m_modeConnection, m_destroyedConnection;
};

} // namespace wenlow

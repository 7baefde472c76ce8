/*
 * Turns an assistant conversation and a speech recorder into what the assistant tab shows and
 * does. PillTurnsModel mirrors the agent's turns as list rows and rebuilds them on each
 * turnsChanged through sync. PillTabModel owns the recorder and a PillTurnsModel child, and folds
 * the recorder's state signals and the agent's turn and mode signals into one changed signal. It
 * derives each display string from the recorder's state first and the agent's busy flag second.
 * Speech reaches the agent through ask, either after stopAndTranscribe or when the recorder stops
 * itself at its limit.
 */
#include "detail/pill_tab_model.h"

#include "assistant/pill_agent.h"
#include "voice/speech_recorder.h"
#include "detail/composer_model.h"

#include <QCoreApplication>

namespace wenlow {
namespace {
// Every user-visible string in this file is looked up in the one "Wenlow" translation context.
QString trw(const char *english) { return QCoreApplication::translate("Wenlow", english); }
} // namespace

// ---- turns ----

void PillTurnsModel::setAgent(PillAgent *agent) {
    // Returns early only when nothing would change: the same non-null agent, or no agent and no
    // rows. A null agent with rows left over from a destroyed agent still passes, so those rows
    // get cleared.
    if (agent == m_agent && (agent || m_rows.empty())) return;
    // Drops the old agent's link first, so its turnsChanged no longer reaches sync.
    QObject::disconnect(m_connection);
    m_agent = agent;
    if (agent) m_connection = connect(agent, &PillAgent::turnsChanged, this, &PillTurnsModel::sync);
    // A new conversation comes in as one reset, never as rows added: views scroll only for the latter.
    const int before = count();
    beginResetModel();
    m_rows = currentRows();
    endResetModel();
    // A reset that keeps the size, such as one conversation of 4 turns replaced by another of 4,
    // emits no countChanged.
    if (count() != before) Q_EMIT countChanged();
}

// Maps each turn to a row, with who as "user" or "pill"; without an agent the list is empty.
std::vector<PillTurnsModel::Row> PillTurnsModel::currentRows() const {
    std::vector<Row> rows;
    if (m_agent) {
        for (const PillAgent::Turn &t : m_agent->turns()) {
            rows.push_back({t.id, t.who == PillAgent::Turn::Who::user ? QStringLiteral("user") : QStringLiteral("pill"),
                            t.text});
        }
    }
    return rows;
}

void PillTurnsModel::sync() {
    std::vector<Row> rows = currentRows();
    const int before = count();
    // True only when the new list is longer and begins with every old row unchanged. For example,
    // 3 old rows and 5 new ones whose first 3 match insert rows 3 to 4. An edited or removed turn
    // forces a reset, and an identical list changes nothing.
    const bool appended =
        rows.size() > m_rows.size() && std::equal(m_rows.begin(), m_rows.end(), rows.begin());
    if (appended) {
        beginInsertRows({}, before, int(rows.size()) - 1);
        m_rows = std::move(rows);
        endInsertRows();
    } else if (rows != m_rows) {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }
    if (count() != before) Q_EMIT countChanged();
}

// A flat list: any valid parent has no children.
int PillTurnsModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : count(); }

QVariant PillTurnsModel::data(const QModelIndex &index, int role) const {
    // Invalid indexes and rows past the end give an empty QVariant.
    if (!index.isValid() || index.row() >= count()) return {};
    const Row &r = m_rows[size_t(index.row())];
    switch (role) {
    case TurnIdRole: return r.id;
    case WhoRole: return r.who;
    case TextRole: return r.text;
    default: return {};
    }
}

// The names QML delegates use to read each role.
QHash<int, QByteArray> PillTurnsModel::roleNames() const {
    return {{TurnIdRole, "turnId"}, {WhoRole, "who"}, {TextRole, "text"}};
}

// ---- tab ----

PillTabModel::PillTabModel(QObject *parent) : PillTabModel(makeSpeechRecorder(), parent) {}

// The turns model is parented to the tab, so Qt deletes it with the tab.
PillTabModel::PillTabModel(std::unique_ptr<SpeechRecorder> recorder, QObject *parent)
    : QObject(parent), m_recorder(std::move(recorder)), m_turns(new PillTurnsModel(this)) {
    connect(m_recorder.get(), &SpeechRecorder::stateChanged, this, &PillTabModel::changed);
    // Elapsed time has its own signal, so its ticks re-read only elapsedText, not every property
    // bound to changed.
    connect(m_recorder.get(), &SpeechRecorder::elapsedChanged, this, &PillTabModel::elapsedChanged);
    // A dictation stopped by the time limit is asked as if the user had pressed send, so minutes
    // of speech are not thrown away.
    connect(m_recorder.get(), &SpeechRecorder::autoStopped, this, &PillTabModel::ask);
}

// Disconnects before cancelling, so no signal the cancel emits reaches a tab that is being
// destroyed.
PillTabModel::~PillTabModel() {
    if (m_recorder) {
        m_recorder->disconnect(this);
        m_recorder->cancel();
    }
}

PillAgent *PillTabModel::agent() const { return m_agent.data(); }
QObject *PillTabModel::agentObject() const { return m_agent.data(); }
// An object that is not a PillAgent casts to null and clears the agent.
void PillTabModel::setAgentObject(QObject *agent) { setAgent(qobject_cast<PillAgent *>(agent)); }

void PillTabModel::setAgent(PillAgent *agent) {
    if (agent == m_agent) return;
    QObject::disconnect(m_turnsConnection);
    QObject::disconnect(m_modeConnection);
    m_agent = agent;
    // Dropped even when the new agent is null, so a former agent's destruction no longer clears
    // the tab.
    QObject::disconnect(m_destroyedConnection);
    if (agent) {
        m_turnsConnection = connect(agent, &PillAgent::turnsChanged, this, &PillTabModel::changed);
        m_modeConnection = connect(agent, &PillAgent::modeChanged, this, &PillTabModel::changed);
        // The store dropped the conversation: show none rather than its last turns.
        m_destroyedConnection = connect(agent, &QObject::destroyed, this, [this] {
            m_turns->setAgent(nullptr);
            Q_EMIT agentChanged();
            Q_EMIT changed();
        });
    }
    // The turns list always follows the same agent as the tab.
    m_turns->setAgent(agent);
    Q_EMIT agentChanged();
    Q_EMIT changed();
}

QObject *PillTabModel::recorderObject() const { return m_recorder.get(); }

// No agent counts as no turns and not thinking.
bool PillTabModel::hasTurns() const { return m_agent && !m_agent->turns().empty(); }
bool PillTabModel::isThinking() const { return m_agent && m_agent->isBusy(); }

// Recording outranks the agent's work: dictating while the assistant is busy shows listening.
PillVisualState PillTabModel::visualState() const {
    if (m_recorder->stateKind() == SpeechRecorder::Kind::Recording) return PillVisualState::listening;
    if (isThinking()) return PillVisualState::thinking;
    return PillVisualState::idle;
}

QString PillTabModel::statusTitle() const {
    switch (visualState()) {
    case PillVisualState::thinking: return trw("Pill is working\u2026");
    case PillVisualState::listening: return trw("Listening\u2026");
    case PillVisualState::idle: break;
    }
    // An idle title depends only on whether the conversation has turns yet.
    return hasTurns() ? trw("At your service") : trw("Ready to listen");
}

QString PillTabModel::row() const {
    return m_recorder->stateKind() == SpeechRecorder::Kind::Recording ? QStringLiteral("recording")
                                                                       : QStringLiteral("controls");
}

// Each recorder state other than Idle picks its own control; only Idle falls through to the
// agent's busy flag.
QString PillTabModel::control() const {
    switch (m_recorder->stateKind()) {
    case SpeechRecorder::Kind::PreparingModel: return QStringLiteral("preparing");
    case SpeechRecorder::Kind::Transcribing: return QStringLiteral("transcribing");
    case SpeechRecorder::Kind::Error: return QStringLiteral("error");
    case SpeechRecorder::Kind::Denied: return QStringLiteral("denied");
    case SpeechRecorder::Kind::Recording: return QStringLiteral("none");
    case SpeechRecorder::Kind::Idle: break;
    }
    return isThinking() ? QStringLiteral("spinner") : QStringLiteral("mic");
}

// Only the Error state shows the recorder's own message; Idle and Recording give an empty text.
QString PillTabModel::controlText() const {
    switch (m_recorder->stateKind()) {
    case SpeechRecorder::Kind::PreparingModel: return trw("Preparing\u2026");
    case SpeechRecorder::Kind::Transcribing: return trw("Transcribing\u2026");
    case SpeechRecorder::Kind::Error: return m_recorder->errorMessage();
    case SpeechRecorder::Kind::Denied: return trw("Mic access denied \u2014 Open Settings");
    default: return {};
    }
}

QString PillTabModel::micTooltip() const {
    return hasTurns() ? trw("Tap to continue the conversation") : trw("Tap to talk to Pill");
}

QString PillTabModel::elapsedText() const { return m_recorder->elapsedText(); }

void PillTabModel::startRecording() { m_recorder->start(); }

void PillTabModel::stopAndAsk() {
    // The transcript may arrive after the tab is gone; the QPointer is then null and the text is
    // dropped, as is a missing transcript.
    QPointer<PillTabModel> self(this);
    m_recorder->stopAndTranscribe([self](std::optional<QString> text) {
        if (self && text) self->ask(*text);
    });
}

void PillTabModel::setSessionId(const QString &id) {
    if (m_sessionId == id) return;
    m_sessionId = id;
    Q_EMIT sessionIdChanged();
}

void PillTabModel::ask(const QString &text) {
    // Without an agent the text is dropped; each request carries the current session id.
    if (m_agent) m_agent->send(text, m_sessionId.toStdString());
}

void PillTabModel::cancelRecording() { m_recorder->cancel(); }

void PillTabModel::clearConversation() {
    // Same rule as clearEnabled: nothing is cleared while the assistant works.
    if (isThinking()) return;
    m_recorder->cancel();
    if (m_agent) m_agent->clearConversation();
}

void PillTabModel::dismissError() { m_recorder->dismissError(); }

void PillTabModel::openSettings() {
    m_recorder->openMicrophoneSettings();
    m_recorder->dismissError();
}

} // namespace wenlow

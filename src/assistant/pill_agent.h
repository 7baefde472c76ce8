#pragma once
// The assistant conversation of one project folder: each accepted request is one user turn and,
// when its run ends, one pill turn (the answer or a short error text). Main thread only.

#include "assistant/pill_runner.h"
#include "assistant/pill_workspace.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wenlow {

class PillAgent : public QObject {
    Q_OBJECT
    // For the assistant tab: whether a turn runs, and the turns as {id, who ("user" or "pill"), text}.
    Q_PROPERTY(bool thinking READ isBusy NOTIFY modeChanged)
    Q_PROPERTY(QVariantList turnList READ turnList NOTIFY turnsChanged)
public:
    enum class Mode { idle, thinking };

    struct Scope {
        std::string sessionId; // the session that first asked for this conversation (turns without an asker)
        std::string cwd;       // its working folder
    };

    struct Turn {
        enum class Who { user, pill };
        QString id; // a new random UUID per turn
        Who who = Who::user;
        QString text;
        bool operator==(const Turn &) const = default;
    };

    // Runs `fire` once `delay` has passed (on this thread); replaced in tests.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)>;

    static constexpr std::chrono::milliseconds kDemoDelay{1400};
    static constexpr std::chrono::milliseconds kRunTimeout{180'000};

    // `runner` null: a runner of its own. `scheduler` null: a Qt timer.
    PillAgent(Scope scope, bool mock, std::unique_ptr<PillRunner> runner = nullptr, Scheduler scheduler = nullptr,
              QObject *parent = nullptr);
    ~PillAgent() override;

    const std::vector<Turn> &turns() const { return m_turns; }
    Mode mode() const { return m_mode; }
    bool isBusy() const { return m_mode == Mode::thinking; }
    const Scope &scope() const { return m_scope; }
    bool isMock() const { return m_mock; }
    // pillPathSlug of the scope's folder.
    const std::string &projectKey() const { return m_key; }

    // Starts a turn for `text` (trimmed). Ignored while a turn runs and when the text is empty.
    // The turn ends with a pill turn and `mode` idle; `turnFinished` is emitted then.
    Q_INVOKABLE void send(const QString &text);
    // The same for the assistant tab of `askingSessionId`: the folder's sessions share the
    // conversation, but each turn's tools act on the session whose tab asked ("this session").
    // Empty: the scope's session.
    void send(const QString &text, const std::string &askingSessionId);
    // Empties the conversation and forgets its Claude Code conversation id. A running turn is
    // stopped and its answer dropped, so nothing of the cleared conversation comes back.
    Q_INVOKABLE void clearConversation();

    QVariantList turnList() const;

    // The stored Claude Code conversation id of this folder, if any.
    std::optional<QString> storedSessionId() const;

Q_SIGNALS:
    void turnsChanged();
    void modeChanged();
    void turnFinished();

private:
    void appendTurn(Turn::Who who, const QString &text);
    void setMode(Mode mode);
    void finish(const QString &pillText);
    void startRun(const QString &text, std::optional<QString> resume, quint64 turn, const std::string &sessionId);
    void handleOutcome(const QString &text, bool resumed, quint64 turn, const std::string &sessionId,
                       const PillRunOutcome &outcome);
    void storeSessionId(const QString &id);
    void removeSessionId();

    Scope m_scope;
    bool m_mock;
    std::string m_key;
    std::unique_ptr<PillRunner> m_runner;
    Scheduler m_scheduler;
    std::vector<Turn> m_turns;
    Mode m_mode = Mode::idle;
    quint64 m_turn = 0; // changes at each accepted request and at a clear: a stale answer is dropped
};

// The texts a turn can end with besides an answer.
namespace PillTexts {
inline constexpr const char *kWorkspaceFailed = "Couldn't prepare Pill's workspace. Check permissions for ~/.wenlow.";
inline constexpr const char *kNoClaude = "Couldn't find Claude Code on this computer. Install it to use Pill.";
inline constexpr const char *kTimeout = "That took too long and I gave up. Try again.";
inline constexpr const char *kFailed = "Something went wrong. Try again.";
inline constexpr const char *kGithubKeyringUnavailable =
    "(GitHub was left out of this answer: the keyring is locked or unavailable. Unlock it and ask again.)";
} // namespace PillTexts

} // namespace wenlow

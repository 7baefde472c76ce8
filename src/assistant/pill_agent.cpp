/*
 * Keeps one folder's conversation and drives each turn. send records the user turn and switches to
 * thinking, then either schedules a canned demo reply or installs the workspace, has the runner
 * look for Claude Code, and starts a run whose outcome handleOutcome turns into the pill turn.
 * Every asynchronous step carries the turn number it began with and does nothing once m_turn has
 * moved on, which is how clearConversation drops late answers. The Claude Code conversation id is
 * kept in Settings under a key from the folder slug, so a later turn resumes it.
 */
#include "assistant/pill_agent.h"

#include "platform/log.h"
#include "platform/settings.h"
#include "platform/uuid.h"

#include <QCoreApplication>
#include <QTimer>

namespace wenlow {
namespace {

// The canned replies of a demo conversation.
const char *const kDemoReplies[3] = {
    "Sim \u2014 reuni\u00e3o de review \u00e0s 15h com o time de produto.",
    "Feito \u2014 removi a reuni\u00e3o das 15h da sua agenda e avisei o time no Slack.",
    "Pronto \u2014 reagendei a reuni\u00e3o para amanh\u00e3 \u00e0s 15h.",
};

} // namespace

PillAgent::PillAgent(Scope scope, bool mock, std::unique_ptr<PillRunner> runner, Scheduler scheduler,
                     QObject *parent)
    : QObject(parent), m_scope(std::move(scope)), m_mock(mock), m_key(pillPathSlug(m_scope.cwd)),
      m_runner(runner ? std::move(runner) : std::make_unique<PillRunner>()), m_scheduler(std::move(scheduler)) {
    // Without an injected scheduler, a single-shot Qt timer with this object as context runs
    // `fire` on this thread, and Qt drops it if the agent is destroyed first.
    if (!m_scheduler) {
        m_scheduler = [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            QTimer::singleShot(delay, this, std::move(fire));
        };
    }
}

PillAgent::~PillAgent() = default;

QVariantList PillAgent::turnList() const {
    QVariantList list;
    for (const Turn &t : m_turns) {
        list.push_back(QVariantMap{{QStringLiteral("id"), t.id},
                                   {QStringLiteral("who"), t.who == Turn::Who::user ? QStringLiteral("user")
                                                                                    : QStringLiteral("pill")},
                                   {QStringLiteral("text"), t.text}});
    }
    return list;
}

std::optional<QString> PillAgent::storedSessionId() const {
    const std::optional<QString> key = pillSessionIdKey(m_key);
    if (!key) return std::nullopt;
    return Settings::shared().stringValue(*key);
}

void PillAgent::storeSessionId(const QString &id) {
    if (const std::optional<QString> key = pillSessionIdKey(m_key)) Settings::shared().setValue(*key, id);
}

void PillAgent::removeSessionId() {
    if (const std::optional<QString> key = pillSessionIdKey(m_key)) Settings::shared().remove(*key);
}

void PillAgent::appendTurn(Turn::Who who, const QString &text) {
    m_turns.push_back(Turn{QString::fromStdString(newUuidText()), who, text});
    Q_EMIT turnsChanged();
}

void PillAgent::setMode(Mode mode) {
    if (m_mode == mode) return;
    m_mode = mode;
    Q_EMIT modeChanged();
}

void PillAgent::finish(const QString &pillText) {
    appendTurn(Turn::Who::pill, pillText);
    setMode(Mode::idle);
    Q_EMIT turnFinished();
}

void PillAgent::send(const QString &rawText) { send(rawText, std::string()); }

void PillAgent::send(const QString &rawText, const std::string &askingSessionId) {
    const std::string sessionId = askingSessionId.empty() ? m_scope.sessionId : askingSessionId;
    const QString text = rawText.trimmed();
    if (m_mode == Mode::thinking) return; // one turn at a time; nothing is queued
    if (text.isEmpty()) return;
    appendTurn(Turn::Who::user, text);
    setMode(Mode::thinking);
    // The new number marks this turn; each callback compares it with m_turn, so anything from an
    // earlier or cleared turn is ignored.
    const quint64 turn = ++m_turn;

    if (m_mock) {
        m_scheduler(kDemoDelay, [this, turn] {
            if (turn != m_turn) return;
            const size_t n = m_turns.size();
            // The reply is picked from the turn count when the timer fires. From an empty
            // conversation, the first send sees n = 1 and takes (0 + 2) % 3 = 2, the second sees n
            // = 3 and takes 0, the third sees n = 5 and takes 1, and the cycle repeats.
            finish(QString::fromUtf8(kDemoReplies[(n / 2 + 2) % 3]));
        });
        return;
    }

    // The workspace is installed before every real turn; if that fails, the turn ends at once with
    // an error text and no run.
    if (!PillWorkspace::install(m_scope.cwd)) {
        finish(tr(PillTexts::kWorkspaceFailed));
        return;
    }
    // The lookup may start a login shell: it runs on the runner's thread.
    m_runner->findClaude([this, turn, text, sessionId](bool found) {
        if (turn != m_turn) return;
        if (!found) {
            finish(tr(PillTexts::kNoClaude));
            return;
        }
        // The stored id is read only now, once Claude Code is found, so the run resumes whatever
        // id the last good run saved.
        startRun(text, storedSessionId(), turn, sessionId);
    });
}

void PillAgent::startRun(const QString &text, std::optional<QString> resume, quint64 turn, const std::string &sessionId) {
    PillRunRequest request;
    request.prompt = text;
    request.resume = resume;
    request.workspaceDirectory = PillWorkspace::workspacePath(m_scope.cwd);
    request.scopeSessionId = sessionId;
    request.timeout = kRunTimeout;
    const bool resumed = resume.has_value();
    m_runner->run(request, [this, text, resumed, turn, sessionId](const PillRunOutcome &outcome) {
        handleOutcome(text, resumed, turn, sessionId, outcome);
    });
}

void PillAgent::handleOutcome(const QString &text, bool resumed, quint64 turn, const std::string &sessionId,
                              const PillRunOutcome &outcome) {
    if (turn != m_turn) return; // cleared meanwhile
    if (const auto *result = std::get_if<PillRunResult>(&outcome)) {
        // Only a run not flagged as an error saves its conversation id, so an errored result
        // leaves the earlier id in place.
        if (result->sessionId && !result->isError) storeSessionId(*result->sessionId);
        // An empty answer becomes the generic failure text; the keyring note is added after either
        // one.
        QString reply = result->text.isEmpty() ? tr(PillTexts::kFailed) : result->text;
        if (result->githubKeyringUnavailable) reply += QStringLiteral("\n\n") + tr(PillTexts::kGithubKeyringUnavailable);
        finish(reply);
        return;
    }
    const PillRunnerError &error = std::get<PillRunnerError>(outcome);
    // A failed resume forgets the stored id and retries once without --resume. The retry passes
    // resumed as false, so its own failure ends the turn instead of looping.
    if (resumed) {
        logLine(QStringLiteral("PillAgent: resume failed (") + error.description() + QStringLiteral("), retrying fresh"));
        removeSessionId();
        startRun(text, std::nullopt, turn, sessionId);
        return;
    }
    // Only a timeout of a fresh run gets its own text; any other error is logged and shown as the
    // generic failure.
    if (error.kind == PillRunnerError::Kind::timeout) {
        finish(tr(PillTexts::kTimeout));
        return;
    }
    logLine(QStringLiteral("PillAgent: turn failed: ") + error.description());
    finish(tr(PillTexts::kFailed));
}

void PillAgent::clearConversation() {
    const bool wasRunning = m_mode == Mode::thinking;
    // The turn number is bumped before the cancel, so an answer the runner has already queued
    // fails the check in handleOutcome.
    ++m_turn;
    if (wasRunning) m_runner->cancel();
    m_turns.clear();
    removeSessionId();
    Q_EMIT turnsChanged();
    setMode(Mode::idle);
}

} // namespace wenlow

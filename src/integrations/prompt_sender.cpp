#include "integrations/prompt_sender.h"

#include "integrations/agent_record.h"
#include "integrations/applescript_backends.h"
#include "integrations/opencode_control_client.h"
#include "integrations/opencode_record.h"
#include "integrations/process_terminal.h"
#include "integrations/tmux_backend.h"
#include "platform/log.h"

#include <QFileInfo>
#include <QThreadPool>

#include <algorithm>

#include <unicode/uchar.h>

namespace wenlow {
namespace {

std::vector<std::unique_ptr<TerminalBackend>> standardBackends() {
    const auto runner = defaultAppleScriptRunner();
    std::vector<std::unique_ptr<TerminalBackend>> backends;
    backends.push_back(std::make_unique<TmuxBackend>());
    backends.push_back(std::make_unique<ITermBackend>(runner));
    backends.push_back(std::make_unique<TerminalAppBackend>(runner));
    backends.push_back(std::make_unique<GhosttyBackend>(runner));
    return backends;
}

// Control messages go out on a worker thread, one per message, so the main thread never waits
// on the plugin; `done` (when given) hears the plugin's answer there. `recordPath`, for a prompt of
// a known conversation, is OpenCode's database: a prompt the plugin did not confirm counts as
// delivered when OpenCode recorded it all the same.
void submitControlMessage(QJsonObject message, QString path, DeliveryDone done = {}, std::string recordPath = {}) {
    QThreadPool::globalInstance()->start([message = std::move(message), path = std::move(path), done = std::move(done),
                                          recordPath = std::move(recordPath)] {
        // The record's end is noted before the prompt goes out (here, off the main thread): only
        // what OpenCode writes from then on counts.
        std::optional<OpenCodeRecord> record;
        if (done && !recordPath.empty())
            record.emplace(recordPath, message.value(QStringLiteral("session_id")).toString().toStdString());
        // Only a prompt's sender hears the answer, so only it waits for a slow one.
        const ControlDelivery result =
            done ? sendControlMessage(message, path, kControlSocketTimeLimit, kControlPromptAnswerLimit)
                 : sendControlMessage(message, path);
        if (!done) return;
        switch (result) {
        case ControlDelivery::delivered: done({}); break;
        case ControlDelivery::refused: done(DeliveryOutcome(DeliveryReason::pluginRefused)); break;
        case ControlDelivery::elsewhere: done(DeliveryOutcome(DeliveryReason::pluginElsewhere)); break;
        case ControlDelivery::unreachable: done(DeliveryOutcome(DeliveryReason::pluginUnreachable)); break;
        case ControlDelivery::noAnswer:
            if (record &&
                record->promptsSinceStart(message.value(QStringLiteral("text")).toString().toStdString()) > 0) {
                logLine(std::string("PromptSender: o OpenCode registrou o prompt sem a confirmação do plugin"));
                done({});
                break;
            }
            done(DeliveryOutcome(DeliveryReason::pluginNoAnswer));
            break;
        }
    });
}

// OpenCode's plugin answers on OpenCode's own event loop, which stands still while the process is
// stopped (Ctrl-Z in its terminal, or a stop signal).
std::optional<DeliveryOutcome> openCodeCannotTakePrompts(int32_t pid) {
    if (!processIsStopped(pid)) return std::nullopt;
    if (terminalForegroundIsElsewhere(pid)) return DeliveryOutcome(DeliveryReason::notForeground);
    return DeliveryOutcome(DeliveryReason::processStopped);
}

bool reachesTerminal(AgentKind agent) { return agent == AgentKind::claude || agent == AgentKind::codex; }

// What each real agent does with a relayed prompt delivered the way we deliver it, as seen in
// tests/integrations/agents_e2e. Claude Code and Codex run a typed text beginning with "!" as a
// shell command (their bash and shell modes). OpenCode's plugin hands the text to the session's
// server as a prompt, which runs neither; a "!" text stays a prompt even on the plugin's fallback.
bool takesShellPrefix(AgentKind agent) { return agent == AgentKind::claude || agent == AgentKind::codex; }

// The agents that take a text whose first word is "/name" as one of their own commands: Claude Code
// and Codex always; OpenCode when the plugin falls back to the input line of its terminal interface
// (the server failing, or a copy of the plugin installed before it stopped doing so for a session the
// server does not know), which runs OpenCode's own and the user's commands ("/init now") in whatever
// session is on screen and leaves a bare "/exit" waiting for the user's next Enter.
bool takesSlashCommands(AgentKind agent) {
    return agent == AgentKind::claude || agent == AgentKind::codex || agent == AgentKind::opencode;
}

// Characters an agent drops from its input without a trace: Claude Code removes the default-ignorable
// code points (a soft hyphen, a zero-width or bidirectional mark, a variation selector, a Hangul
// filler, the tag block) and the invisible format characters such as U+FFF9 wherever they are, so
// "\u00ad/clear" reaches it as "/clear". The prepended concatenation marks (U+0600 ...) are drawn.
// Codex and OpenCode keep them, but a reader sees nothing there either, so the same text is refused
// for all three.
bool droppedByAgent(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_WHITE_SPACE)) return false;
    if (u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
    return u_charType(u) == U_FORMAT_CHAR && !u_hasBinaryProperty(u, UCHAR_PREPENDED_CONCATENATION_MARK);
}

// The agents trim every Unicode white space (a no-break or ideographic space too) before they look
// for "!" or "/", and a word ends at one.
bool whiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Codex's commands that, with words after them on the same line, are sent to the model as a prompt
// ("/compact now" is a prompt; a bare "/compact" compacts), as Codex 0.171.0 does. Every other
// "/name words" it acts on ("/review foo" reviews with "foo" as its instructions, "/model x" switches
// the model, "/clear x" starts a new conversation, "/rename x" renames it, "/btw x" opens a side
// question), answers with its usage, or, for a name it does not know, keeps in the line unsent; and
// a line break after the name runs the command ("/compact" then a line compacts).
bool codexTakesAsPrompt(std::u32string_view name) {
    static constexpr std::u32string_view kPrompts[] = {
        U"agents", U"approve",  U"archive",  U"compact", U"config",       U"copy",     U"daemon",
        U"debug-config", U"delete", U"diff", U"exit",    U"experimental", U"feedback", U"hooks",
        U"import", U"init",     U"logout",   U"memories", U"mention",     U"plugins",  U"presets",
        U"ps",     U"quit",     U"recap",    U"skills",  U"status",       U"stop",     U"subagents",
        U"theme",  U"tui",      U"vim",      U"warnings", U"worktree"};
    return std::find(std::begin(kPrompts), std::end(kPrompts), name) != std::end(kPrompts);
}

} // namespace

std::optional<std::string> relayedPromptRefusal(AgentKind agent, const std::string &text) {
    if (!takesShellPrefix(agent) && !takesSlashCommands(agent)) return std::nullopt;
    // As the agent sees it: typed (control characters gone), then without what it drops, then
    // trimmed of the white space it trims (line breaks and U+3000 too).
    std::u32string seen = QString::fromStdString(promptTextForTyping(text)).toStdU32String();
    seen.erase(std::remove_if(seen.begin(), seen.end(), droppedByAgent), seen.end());
    const auto first = std::find_if_not(seen.begin(), seen.end(), whiteSpace);
    if (first == seen.end()) return std::nullopt;
    const auto last = std::find_if_not(seen.rbegin(), seen.rend(), whiteSpace).base();
    const std::u32string line(first, last);
    const char *name = agent == AgentKind::claude  ? "Claude Code"
                       : agent == AgentKind::codex ? "Codex"
                       : agent == AgentKind::opencode ? "OpenCode"
                                                      : agentWord(agent);
    auto refused = [&](const std::string &why, const std::string &advice) {
        return std::string("refused: ") + name + " would " + why + "; nothing was sent (" + advice + ")";
    };
    auto shown = [](std::u32string_view part) {
        return QString::fromStdU32String(std::u32string(part.substr(0, 40))).toStdString();
    };
    const bool claude = agent == AgentKind::claude;

    // Claude Code ends the session on a whole line that is one of its exit words, as written ("EXIT"
    // is a prompt to it).
    if (claude) {
        for (std::u32string_view word : {U"exit", U"quit", U":q", U":q!", U":wq"})
            if (line == word)
                return refused("end the session on a bare \"" + shown(line) + "\"", "say it in a sentence instead");
    }
    // Claude Code enters its shell mode only for a "!" that is not behind a typed space; Codex runs a
    // "/name" only at the very start of the line (" /review x" is a prompt to it).
    const bool behindSpace = !seen.empty() && seen.front() == U' ';
    const bool behindWhiteSpace = !seen.empty() && whiteSpace(seen.front());
    if (line.front() == U'!' && takesShellPrefix(agent) && !(claude && behindSpace))
        return refused("run a text that begins with \"!\" as a shell command",
                       "rephrase the prompt without the leading \"!\"");
    // A first word "/name" is one of the agent's own commands ("/clear" drops the session's context,
    // "/exit" ends it), or an unknown one it refuses to send; a path such as "/tmp/x" is a prompt.
    // Codex opens its command list for a lone "/" only, and takes "/ is a path" as a prompt.
    const auto end = std::find_if(line.begin(), line.end(), whiteSpace);
    const std::u32string_view word(line.data(), std::size_t(end - line.begin()));
    const bool codexPrompt = agent == AgentKind::codex && line.size() > word.size() &&
                             (line[word.size()] == U' ' || line[word.size()] == U'\t') &&
                             codexTakesAsPrompt(word.substr(1));
    const bool command = word.front() == U'/' && word.find(U'/', 1) == std::u32string_view::npos &&
                         (agent != AgentKind::codex || word.size() > 1 || line.size() == 1) && !codexPrompt;
    if (takesSlashCommands(agent) && command && !(agent == AgentKind::codex && behindWhiteSpace))
        return refused("take a text that begins with \"" + shown(word) +
                           "\" as one of its own commands (such as /clear, /compact or /exit), not as a prompt",
                       "rephrase the prompt so it does not begin with \"/\"");
    if (!claude) return std::nullopt;
    // A backslash that ends the text is a line continuation to Claude Code, and is lost; one with a
    // space after it is a prompt. ("#", "&", a pasted "?" and ":name" are prompts to it: the
    // delivery itself declines a ":name" it offers to complete as an emoji.)
    std::u32string_view tail(seen);
    while (!tail.empty() && (tail.back() == U'\n' || tail.back() == U'\r')) tail.remove_suffix(1);
    if (!tail.empty() && tail.back() == U'\\')
        return refused("take a backslash at the end of the prompt as a line continuation and lose it",
                       "rephrase the prompt so it does not end with \"\\\"");
    return std::nullopt;
}

AutomationPermission automationPermission(const std::string &, bool) { return AutomationPermission::unavailable; }

namespace {
// Another process holds the same conversation: what is typed reaches only the one it is typed into,
// and the user has not said which one they mean.
std::optional<DeliveryOutcome> sharedConversationRefusal(const Session &session) {
    if (session.sharedWith.empty() || session.terminalPicked) return std::nullopt;
    std::string where;
    for (const std::string &other : session.sharedWith)
        where += (where.empty() ? "" : ", ") + other;
    DeliveryOutcome o(DeliveryReason::sharedConversation, std::move(where));
    o.subject = session.name;
    return o;
}

// Why a prompt must not go to the session whatever its process: that, or nothing the agent wrote
// tells which of its conversations the process holds (what is typed might land in one the user did
// not mean).
std::optional<DeliveryOutcome> conversationRefusal(const Session &session) {
    if (session.conversationUnknown) return DeliveryOutcome(DeliveryReason::conversationUnknown);
    return sharedConversationRefusal(session);
}

std::unique_ptr<QThreadPool> serialWorker() {
    auto pool = std::make_unique<QThreadPool>();
    pool->setMaxThreadCount(1);
    return pool;
}
} // namespace

PromptSender::PromptSender() : PromptSender(standardBackends()) {}

PromptSender::PromptSender(std::vector<std::unique_ptr<TerminalBackend>> backends)
    : m_backends(std::move(backends)), m_worker(serialWorker()), m_checker(serialWorker()) {}

PromptSender::~PromptSender() {
    m_worker->clear();
    m_checker->clear();
    m_worker->waitForDone();
    m_checker->waitForDone();
}

TerminalBackend *PromptSender::backend(int32_t pid) {
    for (const auto &b : m_backends) {
        if (b->canHandle(pid)) return b.get();
    }
    return nullptr;
}

TerminalBackend *PromptSender::backend(const AgentProcess &process) {
    for (const auto &b : m_backends) {
        if (b->canReach(process)) return b.get();
    }
    return nullptr;
}

void PromptSender::send(const std::string &text, const Session &session) { deliverInBackground(text, session, {}); }

void PromptSender::deliverInBackground(const std::string &text, const Session &session, DeliveryDone done) {
    if (!reachesTerminal(session.agent)) return deliver(text, session, std::move(done)); // never blocks
    m_worker->start([this, text, session, done = std::move(done)]() mutable { deliver(text, session, std::move(done)); });
}

void PromptSender::canSendInBackground(std::vector<Session> sessions, std::function<void(SendChecks)> done) {
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const Session &s : sessions) ids.push_back(s.id);
    std::lock_guard lock(m_roundMutex);
    // The monitor asks after every pass: a round still waiting takes the newer question in, so
    // rounds never pile up behind a slow one.
    const bool startRound = !m_waitingRound;
    if (startRound) m_waitingRound.emplace();
    CheckRound &round = *m_waitingRound;
    for (Session &s : sessions) {
        const auto same = std::find_if(round.sessions.begin(), round.sessions.end(),
                                       [&s](const Session &known) { return known.id == s.id; });
        if (same != round.sessions.end())
            *same = std::move(s);
        else
            round.sessions.push_back(std::move(s));
    }
    round.callers.emplace_back(std::move(ids), std::move(done));
    if (startRound) m_checker->start([this] { runCheckRound(); });
}

void PromptSender::runCheckRound() {
    CheckRound round;
    {
        std::lock_guard lock(m_roundMutex);
        if (!m_waitingRound) return;
        round = std::move(*m_waitingRound);
        m_waitingRound.reset();
    }
    SendChecks answers;
    for (const auto &b : m_backends) b->beginQuestionRound();
    for (const Session &s : round.sessions) answers[s.id] = checkSend(s);
    for (const auto &b : m_backends) b->endQuestionRound();
    for (auto &[ids, done] : round.callers) {
        if (!done) continue;
        SendChecks asked;
        for (const std::string &id : ids) asked[id] = answers[id];
        done(std::move(asked));
    }
}

std::optional<DeliveryOutcome> PromptSender::terminalRefusal(const AgentProcess &process, TerminalBackend **target) {
    // The session's process may have ended and its id gone to another program; typing into
    // that program's terminal would hand it the user's prompt.
    if (!process.runsAgent) return DeliveryOutcome(DeliveryReason::processGone);
    if (process.headlessReason) return DeliveryOutcome(DeliveryReason::headlessRun, *process.headlessReason);
    // Keys typed into its terminal would go to whatever holds the foreground, such as the
    // shell behind a suspended agent, which would run the prompt as a command.
    if (process.foregroundElsewhere) return DeliveryOutcome(DeliveryReason::notForeground);
    // A stopped agent would read the prompt only when it runs again, and its input line could
    // not be checked meanwhile.
    if (process.stopped) return DeliveryOutcome(DeliveryReason::processStopped);
    *target = backend(process);
    if (!*target) return DeliveryOutcome(DeliveryReason::noTerminal);
    return std::nullopt;
}

void PromptSender::deliver(const std::string &text, const Session &session, DeliveryDone done) {
    auto answer = [&done](DeliveryOutcome a) {
        if (done) done(std::move(a));
    };
    if (auto why = conversationRefusal(session)) return answer(std::move(*why));
    if (reachesTerminal(session.agent)) {
        // Every question below is answered from this one reading: each judges the same moment.
        const AgentProcess process = readAgentProcess(session.pid, session.agent);
        TerminalBackend *target = nullptr;
        if (auto why = terminalRefusal(process, &target)) {
            logLine("PromptSender: " + std::string(agentWord(session.agent)) + " do processo " +
                    std::to_string(session.pid) + ": " + why->whyNot() + "; nada enviado");
            return answer(std::move(*why));
        }
        // The record's end is noted before anything is typed: only what the agent appends from here counts.
        AgentRecord record(session.agent, session.recordPath, session.pid);
        return answer(target->deliverTo(text, process, &record));
    }
    if (session.agent == AgentKind::opencode) {
        // A suspended OpenCode answers nothing; it would run the prompt on its return, while the
        // user was told it may not have arrived and had the words back to send again.
        if (auto why = openCodeCannotTakePrompts(session.pid)) {
            logLine("PromptSender: o OpenCode do processo " + std::to_string(session.pid) + " está suspenso; nada enviado");
            return answer(std::move(*why));
        }
        submitControlMessage(controlPromptMessage(session.id, text), openCodeControlSocketPath(session.pid),
                             std::move(done), session.recordPath);
        return;
    }
    answer(DeliveryOutcome(DeliveryReason::notPromptable));
}

// The reasons are deliver()'s, without what became of a prompt.
SendCheck PromptSender::checkSend(const Session &session) {
    if (const auto why = conversationRefusal(session)) return {false, why->whyNot()};
    if (reachesTerminal(session.agent)) {
        TerminalBackend *target = nullptr;
        if (const auto why = terminalRefusal(readAgentProcess(session.pid, session.agent), &target))
            return {false, why->whyNot()};
        return true;
    }
    if (session.agent == AgentKind::opencode) {
        if (!QFileInfo::exists(openCodeControlSocketPath(session.pid)))
            return {false, DeliveryOutcome(DeliveryReason::pluginUnreachable).whyNot()};
        if (const auto why = openCodeCannotTakePrompts(session.pid)) return {false, why->whyNot()};
        return true;
    }
    return {false, DeliveryOutcome(DeliveryReason::notPromptable).whyNot()};
}

void PromptSender::compact(const Session &session) {
    if (sharedConversationRefusal(session)) return;
    if (reachesTerminal(session.agent)) {
        send("/compact", session);
    } else if (session.agent == AgentKind::opencode) {
        submitControlMessage(controlCompactMessage(session.id), openCodeControlSocketPath(session.pid));
    }
}

} // namespace wenlow

#include "integrations/prompt_sender.h"

#include "integrations/applescript_backends.h"
#include "integrations/opencode_control_client.h"
#include "integrations/process_terminal.h"
#include "integrations/tmux_backend.h"
#include "platform/log.h"

#include <QFileInfo>
#include <QThreadPool>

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
// on the plugin.
void submitControlMessage(QJsonObject message, QString path) {
    QThreadPool::globalInstance()->start([message = std::move(message), path = std::move(path)] {
        sendControlMessage(message, path);
    });
}

bool reachesTerminal(AgentKind agent) { return agent == AgentKind::claude || agent == AgentKind::codex; }

} // namespace

AutomationPermission automationPermission(const std::string &, bool) { return AutomationPermission::unavailable; }

PromptSender::PromptSender() : m_backends(standardBackends()) {}

PromptSender::PromptSender(std::vector<std::unique_ptr<TerminalBackend>> backends) : m_backends(std::move(backends)) {}

TerminalBackend *PromptSender::backend(int32_t pid) {
    for (const auto &b : m_backends) {
        if (b->canHandle(pid)) return b.get();
    }
    return nullptr;
}

void PromptSender::send(const std::string &text, const Session &session) {
    if (reachesTerminal(session.agent)) {
        // The session's process may have ended and its id gone to another program; typing into
        // that program's terminal would hand it the user's prompt.
        if (!processRunsAgent(session.pid, session.agent)) {
            logLine("PromptSender: o processo " + std::to_string(session.pid) + " não é mais o " +
                    agentWord(session.agent) + " da sessão; nada enviado");
            return;
        }
        // Keys typed into its terminal would go to whatever holds the foreground, such as the
        // shell behind a suspended agent, which would run the prompt as a command.
        if (terminalForegroundIsElsewhere(session.pid)) {
            logLine("PromptSender: o " + std::string(agentWord(session.agent)) + " do processo " + std::to_string(session.pid) +
                    " não está em primeiro plano no terminal; nada enviado");
            return;
        }
        TerminalBackend *target = backend(session.pid);
        if (!target) {
            logLine("PromptSender: nenhum terminal alcança o processo " + std::to_string(session.pid) + "; nada enviado");
            return;
        }
        target->send(text, session.pid);
    } else if (session.agent == AgentKind::opencode) {
        submitControlMessage(controlPromptMessage(session.id, text), openCodeControlSocketPath(session.pid));
    }
}

bool PromptSender::canSend(const Session &session) {
    if (reachesTerminal(session.agent))
        return processRunsAgent(session.pid, session.agent) && !terminalForegroundIsElsewhere(session.pid) &&
               backend(session.pid) != nullptr;
    if (session.agent == AgentKind::opencode)
        return QFileInfo::exists(openCodeControlSocketPath(session.pid));
    return false;
}

void PromptSender::compact(const Session &session) {
    if (reachesTerminal(session.agent)) {
        send("/compact", session);
    } else if (session.agent == AgentKind::opencode) {
        submitControlMessage(controlCompactMessage(session.id), openCodeControlSocketPath(session.pid));
    }
}

} // namespace wenlow

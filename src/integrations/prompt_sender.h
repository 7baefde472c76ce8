#pragma once
// Delivers a prompt, or a request to compact the context, to one live agent session: Claude Code
// and Codex through the terminal that runs them, OpenCode through its plugin's control socket.
// Cursor sessions receive nothing. Main thread only.

#include "model/model.h"
#include "integrations/terminal_backends.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wenlow {

enum class AutomationPermission { granted, denied, unavailable };

// The Automation (Apple events) permission for a target application. No application here takes
// Apple events, so the answer is always unavailable and nothing is asked.
AutomationPermission automationPermission(const std::string &bundleID, bool askIfNeeded);

// What became of a prompt: none when the session's terminal or plugin took the text, else why not,
// as a sentence for the user (and the assistant, when it relayed the prompt).
using DeliveryAnswer = std::optional<std::string>;
using DeliveryDone = std::function<void(DeliveryAnswer)>;

// Why a prompt relayed by the assistant must not be typed into a session of `agent`: the agent would
// run it as a shell command (its input's shell prefix, "!" where that is taken as one). None when
// the text is safe to deliver.
std::optional<std::string> relayedPromptRefusal(AgentKind agent, const std::string &text);

class PromptSender {
public:
    // The backends in order of preference: tmux, iTerm2, Terminal, Ghostty.
    PromptSender();
    explicit PromptSender(std::vector<std::unique_ptr<TerminalBackend>> backends);

    // Delivers without waiting for the answer (the overlay's own chat input).
    void send(const std::string &text, const Session &session);
    // Delivers and reports what became of the text through `done`: at once for a terminal, which
    // is typed into on this thread; from a worker thread for OpenCode, once its plugin has answered.
    void deliver(const std::string &text, const Session &session, DeliveryDone done);
    bool canSend(const Session &session);
    void compact(const Session &session);

    // The first backend that can reach `pid` now; null when none can.
    TerminalBackend *backend(int32_t pid);

    const std::vector<std::unique_ptr<TerminalBackend>> &terminalBackends() const { return m_backends; }

private:
    std::vector<std::unique_ptr<TerminalBackend>> m_backends;
};

} // namespace wenlow

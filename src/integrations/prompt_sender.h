#pragma once
// Delivers a prompt, or a request to compact the context, to one live agent session: Claude Code
// and Codex through the terminal that runs them, OpenCode through its plugin's control socket.
// Cursor sessions receive nothing. Main thread only.

#include "model/model.h"
#include "integrations/terminal_backends.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wenlow {

enum class AutomationPermission { granted, denied, unavailable };

// The Automation (Apple events) permission for a target application. No application here takes
// Apple events, so the answer is always unavailable and nothing is asked.
AutomationPermission automationPermission(const std::string &bundleID, bool askIfNeeded);

class PromptSender {
public:
    // The backends in order of preference: tmux, iTerm2, Terminal, Ghostty.
    PromptSender();
    explicit PromptSender(std::vector<std::unique_ptr<TerminalBackend>> backends);

    void send(const std::string &text, const Session &session);
    bool canSend(const Session &session);
    void compact(const Session &session);

    // The first backend that can reach `pid` now; null when none can.
    TerminalBackend *backend(int32_t pid);

    const std::vector<std::unique_ptr<TerminalBackend>> &terminalBackends() const { return m_backends; }

private:
    std::vector<std::unique_ptr<TerminalBackend>> m_backends;
};

} // namespace wenlow

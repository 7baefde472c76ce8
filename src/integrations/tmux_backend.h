#pragma once
// Types prompts into the tmux pane whose terminal is the agent's controlling terminal.

#include "integrations/terminal_backends.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wenlow {

// The tmux executable: the first of the usual install places, the search path, or the login
// shell's `command -v tmux`. A found path is kept for the life of the process.
std::optional<std::string> tmuxExecutable();

// Names the tmux server to talk to: "-S" and $WENLOW_TMUX_SOCKET when that is set, otherwise
// nothing, so tmux picks the user's own server ($TMUX, $TMUX_TMPDIR, the default socket).
std::vector<std::string> defaultTmuxServerArgs();

class TmuxBackend : public TerminalBackend {
public:
    static constexpr std::chrono::milliseconds kCommandTimeLimit{5000};

    TmuxBackend();
    // `serverArgs` go before every tmux command ("-S", path or "-L", name).
    explicit TmuxBackend(std::vector<std::string> serverArgs);

    std::string name() const override { return "tmux"; }
    bool canHandle(int32_t pid) override;
    void send(const std::string &text, int32_t pid) override;

    // The target ("session:window.pane") of the pane whose tty is exactly `tty`; none when no pane
    // of this server has it.
    std::optional<std::string> tmuxPane(const std::string &tty, const std::string &tmux) const;

private:
    std::vector<std::string> withServer(std::vector<std::string> args) const;

    std::vector<std::string> m_serverArgs;
};

} // namespace wenlow

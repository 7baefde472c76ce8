#pragma once
// Delivers a prompt, or a request to compact the context, to one live agent session: Claude Code
// and Codex through the terminal that runs them, OpenCode through its plugin's control socket.
// Cursor sessions receive nothing. Typing into a terminal waits for tmux and for the agent to show
// the text (seconds at worst), so the application hands deliveries to the sender's delivery thread,
// one at a time in the order asked, and the can-send questions to a second thread of their own: a
// prompt never waits behind a round of questions, nor a round behind a slow delivery. The blocking
// calls are for those threads and for tests.

#include "model/model.h"
#include "integrations/delivery_outcome.h"
#include "integrations/terminal_backends.h"

#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wenlow {

enum class AutomationPermission { granted, denied, unavailable };

// The Automation (Apple events) permission for a target application. No application here takes
// Apple events, so the answer is always unavailable and nothing is asked.
AutomationPermission automationPermission(const std::string &bundleID, bool askIfNeeded);

// What became of a prompt (worded by DeliveryOutcome::words where it is shown).
using DeliveryDone = std::function<void(DeliveryOutcome)>;

// Why a prompt relayed by the assistant must not be typed into a session of `agent`: the agent would
// run it or change it, judged on the whole text as the agent sees it (without the invisible
// characters it drops, after the white space it trims, line breaks and U+3000 included). All three
// take a first word "/name" as one of their own commands (Codex only a lone "/": "/ is a path" is a
// prompt to it; a path like "/tmp/x" is a prompt to all). Claude Code and Codex run a leading "!" as a
// shell command (Claude Code not behind a typed space). Codex runs a "/name" only at the very start
// of the line, and takes some of its commands with words after them as a prompt ("/compact now", but
// not "/review foo"). Claude Code also ends the session on a bare "exit", "quit", ":q", ":q!" or ":wq" (in
// lower case) and drops a backslash that ends the text as a line continuation; "#", "&", a pasted
// "?" and ":name" are prompts to it. None when the text is safe to deliver. The user's own prompts from the composer are
// never checked.
std::optional<std::string> relayedPromptRefusal(AgentKind agent, const std::string &text);

class PromptSender {
public:
    // The backends in order of preference: tmux, iTerm2, Terminal, Ghostty.
    PromptSender();
    explicit PromptSender(std::vector<std::unique_ptr<TerminalBackend>> backends);
    // Waits for the delivery under way (bounded by the terminal's delivery limit); queued ones are dropped.
    ~PromptSender();
    PromptSender(const PromptSender &) = delete;
    PromptSender &operator=(const PromptSender &) = delete;

    // Delivers on the worker without reporting the outcome.
    void send(const std::string &text, const Session &session);
    // Delivers and reports what became of the text through `done`: at once for a terminal, which
    // is typed into on this thread (it blocks); from a worker thread for OpenCode, once its plugin
    // has answered.
    void deliver(const std::string &text, const Session &session, DeliveryDone done);
    // The same on the sender's worker thread: returns at once; `done` runs on a worker thread.
    void deliverInBackground(const std::string &text, const Session &session, DeliveryDone done);
    // Whether the session can take a prompt now (may run tmux: blocks); when it cannot, why.
    SendCheck checkSend(const Session &session);
    bool canSend(const Session &session) { return checkSend(session).can; }
    // checkSend for each session on the question thread; `done` (on a worker thread) gets the answers
    // by session id. At most one round waits to start: a round asked while another still waits joins
    // it, each of its sessions asked once (as last described), and every caller's `done` gets the
    // answers for the sessions it asked about.
    void canSendInBackground(std::vector<Session> sessions, std::function<void(SendChecks)> done);
    // "/compact" for a terminal (on the worker), the plugin's compact message for OpenCode.
    void compact(const Session &session);

    // The first backend that can reach `pid` now; null when none can.
    TerminalBackend *backend(int32_t pid);
    TerminalBackend *backend(const AgentProcess &process);

    const std::vector<std::unique_ptr<TerminalBackend>> &terminalBackends() const { return m_backends; }

private:
    struct CheckRound {
        std::vector<Session> sessions; // one per id
        std::vector<std::pair<std::vector<std::string>, std::function<void(SendChecks)>>> callers;
    };
    void runCheckRound();
    // Why a terminal session cannot take a prompt, judged from one reading of its process; none when
    // it can, `target` then its backend.
    std::optional<DeliveryOutcome> terminalRefusal(const AgentProcess &process, TerminalBackend **target);

    std::vector<std::unique_ptr<TerminalBackend>> m_backends;
    // One thread each: deliveries reach the terminals one at a time, in order; questions never hold them up.
    std::unique_ptr<QThreadPool> m_worker;
    std::unique_ptr<QThreadPool> m_checker;
    std::mutex m_roundMutex; // guards m_waitingRound
    std::optional<CheckRound> m_waitingRound;
};

} // namespace wenlow

#pragma once
// Types prompts into the tmux pane whose terminal is the agent's controlling terminal.

#include "integrations/agent_screen.h"
#include "integrations/terminal_backends.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wenlow {

// The tmux executable: the first of the usual install places, the search path, or the login
// shell's `command -v tmux`. A found path is kept for the life of the process.
std::optional<std::string> tmuxExecutable();

// The search behind tmuxExecutable(). A miss is not kept, so tmux installed later is found. The
// login shell, which may take a good part of a second to start, is asked on the caller's thread
// only the first time; after a miss it is asked again at most once per `shellPause`, on a worker
// thread, and a later call picks up what it found. Callers ask on every redraw of the view.
class TmuxLocator {
public:
    using Lookup = std::function<std::optional<std::string>()>;
    static constexpr std::chrono::milliseconds kShellPause{60'000};

    // `quickLookup` checks the install places and the search path; `shellLookup` asks the login shell.
    TmuxLocator(Lookup quickLookup, Lookup shellLookup, std::chrono::milliseconds shellPause = kShellPause);
    std::optional<std::string> find();

private:
    struct State {
        Lookup quick;
        Lookup shell;
        std::chrono::milliseconds shellPause;
        std::mutex mutex;
        std::optional<std::string> path;
        bool shellAsked = false;
        bool shellRunning = false;
        std::chrono::steady_clock::time_point shellMissAt;
    };
    // Shared with a lookup still running on a worker thread.
    std::shared_ptr<State> m_state;
};

// tmux runs synchronously on the caller's thread, so every command is bounded and a server that
// stops answering is left alone for a while.
struct TmuxTimeLimits {
    // One tmux command; it is killed after this.
    std::chrono::milliseconds command{2000};
    // All the commands of one delivery together, the waits for the agent included: a bound for a
    // tmux server that keeps answering slowly. Each wait below has its own budget within it.
    std::chrono::milliseconds delivery{45'000};
    // Between the pasted text and the Enter after it. An agent that takes a quick run of keys for
    // a paste (Codex) treats an Enter that follows within a few milliseconds as part of it and
    // does not send the prompt; iTerm2 gets the same pause.
    std::chrono::milliseconds enterDelay{150};
    // How long the Enter waits for the agent's input line to show the pasted text (an agent starved
    // of CPU may read the text and an Enter 150 ms behind it in one go, and take both for a paste):
    // a long one (6,000 characters) takes Codex a few redraws on a busy machine.
    std::chrono::milliseconds inputPasteWait{10'000};
    // An agent has taken the paste once its screen has not changed for this long.
    std::chrono::milliseconds pasteSettled{250};
    // How long an Enter may take to empty the agent's input line: a busy agent acts on it late.
    std::chrono::milliseconds submitWait{10'000};
    // How long the agent's record may take to show a prompt that left the input line.
    std::chrono::milliseconds recordWait{10'000};
    // How long the erase of a prompt the agent kept may take to show.
    std::chrono::milliseconds takeBackWait{2000};
    // Between two looks at the pane.
    std::chrono::milliseconds poll{50};
    // canHandle reuses a pane list this young, so a view that asks on every redraw starts tmux
    // at most this often.
    std::chrono::milliseconds paneListReuse{1000};
    // After a command ran out of time, canHandle declines without asking tmux for this long.
    std::chrono::milliseconds unresponsivePause{10'000};
};

// The pane for a process on `tty`, from `list-panes` lines "tty<TAB>pane id<TAB>dead<TAB>pane pid":
// a pane kept after its program ended (remain-on-exit) keeps its tty's name, so dead panes are
// passed over, and a live pane whose process is in `lineage` (the process and its ancestors) comes
// before any other with that tty. None when no live pane has it.
std::optional<std::string> paneHoldingProcess(std::string_view list, const std::string &tty,
                                              const std::vector<int32_t> &lineage);

// Any thread; the prompt sender uses it from its one worker. The pane list kept between calls is
// locked only while read or stored, never while tmux runs.
class TmuxBackend : public TerminalBackend {
public:
    // Talks to the user's own server, as tmux picks it ($TMUX, $TMUX_TMPDIR, the default socket).
    TmuxBackend();
    // `serverArgs` go before every tmux command ("-S", path or "-L", name).
    explicit TmuxBackend(std::vector<std::string> serverArgs, TmuxTimeLimits limits = {});

    std::string name() const override { return "tmux"; }
    bool canHandle(int32_t pid) override;
    bool send(const std::string &text, int32_t pid) override { return deliver(text, pid).delivered(); }
    // A prompt is typed only when the pane shows the agent's own input line, empty (agentScreenRefusal):
    // anything else, a capture that failed included, is refused with its reason and nothing is
    // typed. The Enter waits until the agent has taken the paste, and the prompt counts as delivered
    // only once it has left the input line; a prompt the agent keeps there is removed again, so the
    // next one is not glued onto it.
    DeliveryOutcome deliver(const std::string &text, int32_t pid) override {
        return deliverRecorded(text, pid, nullptr);
    }
    // With a record, the prompt counts as delivered once the record shows it (PaneDelivery).
    DeliveryOutcome deliverRecorded(const std::string &text, int32_t pid, DeliveryRecord *record) override;
    bool canReach(const AgentProcess &process) override;
    DeliveryOutcome deliverTo(const std::string &text, const AgentProcess &process, DeliveryRecord *record) override;
    // During a round, canHandle answers every session from the one pane list (`list-panes -a`
    // covers every session of this server) taken at or after the round's start, whatever its age.
    void beginQuestionRound() override;
    void endQuestionRound() override;

    // The target of the live pane whose tty is exactly `tty`, asked of tmux now: the pane's unique id
    // ("%12"), which names that one pane whatever its session is called; none when no live pane of
    // this server has that tty or tmux does not answer.
    std::optional<std::string> tmuxPane(const std::string &tty, const std::string &tmux);

private:
    struct PaneList {
        std::chrono::steady_clock::time_point at;
        bool answered = false; // false: tmux did not run, failed (no server) or ran out of time
        std::string output;    // "tty<TAB>pane id<TAB>dead<TAB>pane pid" lines
    };

    std::vector<std::string> withServer(std::vector<std::string> args) const;
    PaneList listPanes(const std::string &tmux, std::chrono::steady_clock::time_point deadline);
    static std::optional<std::string> paneForProcess(const PaneList &list, const std::string &tty, int32_t pid);
    bool pausedAfterTimeout() const;
    void noteTimeout();

    std::vector<std::string> m_serverArgs;
    TmuxTimeLimits m_limits;
    mutable std::mutex m_stateMutex; // guards m_lastList, m_timedOutAt and m_roundStart
    std::optional<PaneList> m_lastList;
    std::optional<std::chrono::steady_clock::time_point> m_roundStart;
    std::optional<std::chrono::steady_clock::time_point> m_timedOutAt;
};

} // namespace wenlow

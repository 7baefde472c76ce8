#pragma once
// One prompt typed into an agent's terminal pane, in named phases: look at the screen, refuse what
// is not the agent's own empty input line, paste, let the paste settle, press Enter, confirm that
// the agent took the prompt, and take it back when the agent kept it. Each phase that waits has a
// budget of its own, so a slow phase never eats the wait of a later one. The pane, the clock and the
// agent's record come from outside: tmux and the steady clock in use, stand-ins in tests.

#include "integrations/delivery_outcome.h"

#include <chrono>
#include <optional>
#include <string>

namespace wenlow {

// What a delivery needs of the terminal.
class DeliveryPane {
public:
    virtual ~DeliveryPane() = default;
    // The terminal, as answers name it ("tmux").
    virtual std::string name() const = 0;
    // The screen with its attributes (a dim placeholder is not text); none when it could not be read.
    virtual std::optional<std::string> look() = 0;
    // Why the last look failed, for the answer ("tmux: timed out").
    virtual std::string lookFailure() const = 0;
    // The text as one bracketed paste; false when the terminal did not take it.
    virtual bool paste(const std::string &text) = 0;
    // Keys as the terminal would send them (Enter, the erase of the line).
    virtual bool press(const std::string &keys) = 0;
    // The agent's process is gone or ending (it quit on the Enter, taking its pane with it).
    virtual bool agentEnded() = 0;
    // Another program holding the agent's terminal (the editor it opened), by name.
    virtual std::optional<std::string> programInForeground() = 0;
};

class DeliveryClock {
public:
    virtual ~DeliveryClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds pause) = 0;
    // The steady clock and a real sleep.
    static DeliveryClock &steady();
};

// The agent's own record of the prompts it took (Claude Code's transcript, Codex's rollout).
class DeliveryRecord {
public:
    virtual ~DeliveryRecord() = default;
    // How many user entries holding `prompt` the record gained since the delivery began; none when
    // the record could not be read.
    virtual std::optional<int> promptsSinceStart(const std::string &prompt) = 0;
};

struct DeliveryBudgets {
    // Settle: how long the paste may take to show in the input line and to stop changing there. An
    // agent starved of CPU draws a long paste over several redraws.
    std::chrono::milliseconds pasteShown{10'000};
    // The input line is taken as settled once it has not changed for this long.
    std::chrono::milliseconds pasteSettled{250};
    // Between the settled paste and the Enter: an agent that reads a quick run of keys as a paste
    // (Codex) takes an Enter a few milliseconds behind it for part of the text.
    std::chrono::milliseconds enterDelay{150};
    // Confirm: how long the agent may take to act on the Enter (a busy agent acts on it late).
    std::chrono::milliseconds enterActedOn{10'000};
    // Confirm: after the input line emptied (or could not be read), how long the record may take to
    // show the prompt.
    std::chrono::milliseconds recorded{10'000};
    // Take back: how long the erase of a prompt the agent kept may take to show.
    std::chrono::milliseconds takeBack{2000};
    // Between two looks at the pane.
    std::chrono::milliseconds poll{50};
};

class PaneDelivery {
public:
    // `record` may be null: the input line alone then tells whether the agent took the prompt.
    // With a record, a prompt counts as delivered only once the record shows it; the emptied input
    // line is the early sign, and a line emptied without the record showing it within its budget is
    // answered "not confirmed yet". A prompt the record shows is never taken back.
    PaneDelivery(DeliveryPane &pane, DeliveryClock &clock, DeliveryBudgets budgets, DeliveryRecord *record = nullptr);

    // What became of the prompt.
    DeliveryOutcome run(const std::string &text);

    enum class Seen { left, still, unseen, recorded };

private:
    // Each phase answers none to go on, else the outcome of the whole delivery.
    using Outcome = std::optional<DeliveryOutcome>;
    Outcome look();
    Outcome refuse();
    Outcome paste();
    Outcome settle();
    Outcome enter();
    Outcome confirm();
    DeliveryOutcome takeBack();
    Outcome pressEnterOnFreshLook();
    Outcome otherTextInLine(const std::string &shown);
    Outcome completionOffered();
    bool eraseOurs();

    // Watches the input line for up to `budget`: whether the prompt left it, is still there (in
    // `still`), or the screen could not be read; or the record shows the prompt, whatever the line.
    Seen watchInputLine(std::optional<std::string> &still, std::chrono::milliseconds budget);
    // Whether the record shows the prompt; none when it cannot tell (no record, or not one of its prompts).
    std::optional<bool> recorded();
    // Waits up to `budget` for the record to show the prompt.
    bool waitForRecord(std::chrono::milliseconds budget);

    DeliveryPane &m_pane;
    DeliveryClock &m_clock;
    DeliveryBudgets m_budgets;
    DeliveryRecord *m_record;

    std::string m_typed;
    std::string m_erase;
    std::optional<std::string> m_screen;
    bool m_pasteTaken = false;
    bool m_settledHolds = false; // the settled line held exactly the prompt
    bool m_turnBefore = false;   // the screen before the paste showed a turn under way
    bool m_listClosed = false;   // a completion list was closed with Escape once
    std::optional<std::string> m_inputBeforeEnter;
    Seen m_seen = Seen::unseen;
    std::optional<std::string> m_still;
};

} // namespace wenlow

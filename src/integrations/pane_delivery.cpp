#include "integrations/pane_delivery.h"

#include "integrations/terminal_backends.h"
#include "integrations/agent_screen.h"
#include "platform/log.h"

#include <QString>

#include <thread>

namespace wenlow {
namespace {

class SteadyDeliveryClock final : public DeliveryClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

} // namespace

DeliveryClock &DeliveryClock::steady() {
    static SteadyDeliveryClock clock;
    return clock;
}

PaneDelivery::PaneDelivery(DeliveryPane &pane, DeliveryClock &clock, DeliveryBudgets budgets, DeliveryRecord *record)
    : m_pane(pane), m_clock(clock), m_budgets(budgets), m_record(record) {}

DeliveryOutcome PaneDelivery::run(const std::string &text) {
    m_typed = promptTextForTyping(text);
    if (m_typed.empty()) return DeliveryOutcome(DeliveryReason::nothingToType);
    // End of line then erase to its start, and a Backspace to the line above for each line break of
    // the prompt (the agents' Ctrl-U erases one line of a multi-line input).
    m_erase.clear();
    for (char c : m_typed)
        if (c == '\n') m_erase += "\x05\x15\x7f";
    m_erase += "\x05\x15";
    for (auto phase : {&PaneDelivery::look, &PaneDelivery::refuse, &PaneDelivery::paste, &PaneDelivery::settle,
                       &PaneDelivery::enter, &PaneDelivery::confirm})
        if (Outcome answer = (this->*phase)()) return *answer;
    return takeBack();
}

std::optional<bool> PaneDelivery::recorded() {
    if (!m_record) return std::nullopt;
    const auto count = m_record->promptsSinceStart(m_typed);
    if (!count) return std::nullopt;
    return *count > 0;
}

bool PaneDelivery::waitForRecord(std::chrono::milliseconds budget) {
    const auto until = m_clock.now() + budget;
    for (;;) {
        if (recorded().value_or(false)) return true;
        if (m_clock.now() >= until) return false;
        m_clock.sleep(m_budgets.poll);
    }
}

// Look: typed only into the agent's own empty input line, recognised on screen.
PaneDelivery::Outcome PaneDelivery::look() {
    m_screen = m_pane.look();
    if (m_screen) {
        m_turnBefore = agentTurnRunning(*m_screen);
        return std::nullopt;
    }
    logLine("PaneDelivery: a tela do agente não pôde ser lida (" + m_pane.lookFailure() + "); nada enviado");
    return DeliveryOutcome(DeliveryReason::screenUnread, m_pane.lookFailure());
}

// Refuse: anything but the agent's empty input line (a question, a view, an editor, text already in
// the line, a screen not recognised) gets its reason and nothing typed.
PaneDelivery::Outcome PaneDelivery::refuse() {
    const auto refusal = agentScreenRefusal(*m_screen);
    if (!refusal) return std::nullopt;
    logLine(std::string_view("PaneDelivery: a tela não mostra a linha de entrada vazia do agente; nada enviado"));
    // A screen of no known kind: a program the agent opened (its editor) is named.
    if (*refusal == ScreenRefusal::noInputLine) {
        if (auto program = m_pane.programInForeground())
            return DeliveryOutcome(DeliveryReason::programOpen, std::move(*program));
    }
    return DeliveryOutcome::refused(*refusal);
}

// Paste: the whole text at once, bracketed, so the agent takes it as one paste rather than key by
// key (Codex, reading a long text as keys, took an Enter seconds behind it for a line break).
PaneDelivery::Outcome PaneDelivery::paste() {
    if (m_pane.paste(m_typed)) return std::nullopt;
    return DeliveryOutcome(DeliveryReason::notTyped, m_pane.name());
}

namespace {
// The line as it would go: a leading "!" puts the agents in their shell mode, so the line holds our
// text in its shell mode only when the prompt itself begins with "!". Codex's line of several
// paragraphs is read whole.
bool lineHoldsTyped(const AgentInputLine &line, const std::string &typed) {
    const bool shellPrompt = QString::fromStdString(typed).trimmed().startsWith(u'!');
    return (inputHoldsTyped(line.text, typed) || inputHoldsTyped(line.whole, typed)) &&
           (line.mode == InputMode::shell) == shellPrompt;
}
} // namespace

// Settle: the Enter comes once the input line holds the text and has been still for a moment (a
// long paste is drawn over several redraws). Judged by the input line alone: a busy agent's spinner
// redraws the screen all the time.
PaneDelivery::Outcome PaneDelivery::settle() {
    const auto shownBy = m_clock.now() + m_budgets.pasteShown;
    auto changedAt = m_clock.now();
    while (m_clock.now() < shownBy) {
        const auto now = m_pane.look();
        if (!now) break;
        if (const auto line = agentInputLine(*now); line && !line->text.empty()) {
            if (line->whole != m_inputBeforeEnter) {
                m_inputBeforeEnter = line->whole;
                m_settledHolds = false;
                changedAt = m_clock.now();
            } else if (m_clock.now() - changedAt >= m_budgets.pasteSettled && lineHoldsTyped(*line, m_typed)) {
                m_pasteTaken = m_settledHolds = true;
                break;
            }
        }
        m_clock.sleep(m_budgets.poll);
    }
    // Nothing of it showed (the agent dropped every character, or is too slow to draw it): an Enter
    // would send nothing or, later, a text left alone; whatever still arrives is erased behind it.
    if (!m_inputBeforeEnter) {
        logLine(std::string_view("PaneDelivery: o agente não mostrou o texto na linha de entrada; nada enviado"));
        m_pane.press(m_erase);
        return DeliveryOutcome(DeliveryReason::notShown);
    }
    if (!m_settledHolds && !inputHoldsTyped(*m_inputBeforeEnter, m_typed))
        return otherTextInLine(*m_inputBeforeEnter);
    return std::nullopt;
}

// The line holds something other than exactly the prompt. Where it still holds the whole prompt
// beside more, someone typed or pasted into the pane meanwhile: an Enter would send both as one, and
// what is there is left for the user to see. Where the prompt is no longer whole, the agent changed
// it as it came (it completed an emoji, a file or a skill, or dropped characters): the line held
// nothing before the paste, so what is there is ours and is taken out again.
PaneDelivery::Outcome PaneDelivery::otherTextInLine(const std::string &shown) {
    if (inputHoldsWholeTyped(shown, m_typed)) {
        logLine(std::string_view("PaneDelivery: a linha de entrada não tem só o texto enviado; nada enviado"));
        return DeliveryOutcome(DeliveryReason::otherTextInLine);
    }
    logLine(std::string_view("PaneDelivery: o agente alterou o texto colado; removido"));
    return DeliveryOutcome(eraseOurs() ? DeliveryReason::changedTakenOut : DeliveryReason::changedLeft);
}

// Erases the input line, which holds only what we typed, and waits for it to show empty.
bool PaneDelivery::eraseOurs() {
    if (!m_pane.press(m_erase)) return false;
    const auto until = m_clock.now() + m_budgets.takeBack;
    for (;;) {
        const auto now = m_pane.look();
        const auto line = now ? agentInputLine(*now) : std::nullopt;
        if (line && line->text.empty()) return true;
        if (m_clock.now() >= until) return false;
        m_clock.sleep(m_budgets.poll);
    }
}

// The Enter, only on a look taken just before it that shows the agent's input line holding exactly
// the prompt (or its paste placeholder) and no question: keys the user typed since the last look, a
// paste of theirs, or a question the agent opened would otherwise go out with it or be answered.
PaneDelivery::Outcome PaneDelivery::pressEnterOnFreshLook() {
    const auto screen = m_pane.look();
    if (!screen) return DeliveryOutcome(DeliveryReason::unreadBeforeEnter, m_pane.lookFailure());
    if (agentChoiceOpen(*screen)) return DeliveryOutcome(DeliveryReason::questionBeforeEnter);
    auto line = agentInputLine(*screen);
    if (!line) return DeliveryOutcome(DeliveryReason::lineGoneBeforeEnter);
    // Emptied since the last look (the user pressed Enter on it): the record tells what became of it.
    if (line->text.empty() && line->untouched) {
        m_inputBeforeEnter = std::move(line->text);
        return std::nullopt;
    }
    if (line->mode == InputMode::shell && !lineHoldsTyped(*line, m_typed))
        return DeliveryOutcome(DeliveryReason::shellModeBeforeEnter);
    if (!lineHoldsTyped(*line, m_typed)) return otherTextInLine(line->whole);
    // The Enter would take the agent's completion in place of our words.
    if (agentCompletionOpen(*screen)) return completionOffered();
    m_inputBeforeEnter = line->whole;
    if (m_pane.press("\r")) return std::nullopt;
    return DeliveryOutcome(DeliveryReason::notTyped, m_pane.name());
}

// The agent offers to complete a word of the prompt (Claude Code's emoji for ":smile", Codex's file
// or skill picker for "@READ" or "$skill"), which an Enter would take. Escape closes that list and
// leaves the line as written, in a turn too: the list takes the key. Were the list gone by the time
// the key came (the user typed), an Escape would interrupt a turn under way, so it is pressed only
// when the screen before the paste showed no turn, and once; then the Enter waits for a fresh look
// that shows the list closed and the line holding exactly the prompt. Otherwise the prompt is taken
// out again.
PaneDelivery::Outcome PaneDelivery::completionOffered() {
    if (!m_turnBefore && !m_listClosed) {
        m_listClosed = true;
        logLine(std::string_view("PaneDelivery: o agente oferece completar o texto; Esc fecha a lista"));
        if (m_pane.press("\x1b")) {
            const auto until = m_clock.now() + m_budgets.takeBack;
            for (;;) {
                m_clock.sleep(m_budgets.poll);
                const auto now = m_pane.look();
                if (now && !agentCompletionOpen(*now)) return pressEnterOnFreshLook();
                if (m_clock.now() >= until) break;
            }
        }
    }
    logLine(std::string_view("PaneDelivery: o agente oferece completar o texto; removido sem Enter"));
    return DeliveryOutcome(eraseOurs() ? DeliveryReason::completionTakenOut : DeliveryReason::completionLeft);
}

// Enter: its own later write, as a key press would be, so the agent does not take it for a line
// break inside the paste.
PaneDelivery::Outcome PaneDelivery::enter() {
    m_clock.sleep(m_budgets.enterDelay);
    return pressEnterOnFreshLook();
}

// The prompt has left the input line once the line empties, or the agent shows something else in
// its place (it ended, it opened a screen of its own). Two looks in a row must agree: a capture taken
// while the agent redraws may show the line half drawn. A look that fails proves nothing either way.
PaneDelivery::Seen PaneDelivery::watchInputLine(std::optional<std::string> &still, std::chrono::milliseconds budget) {
    const auto until = m_clock.now() + budget;
    int emptyLooks = 0;
    int failedLooks = 0;
    for (;;) {
        if (recorded().value_or(false)) return Seen::recorded;
        const auto now = m_pane.look();
        if (!now) {
            // The agent ended on the Enter (its pane went with it): the line is gone. A process
            // still ending (a busy machine) is given the wait's budget to do so.
            if (m_pane.agentEnded()) return Seen::left;
            if (++failedLooks >= 3 && m_clock.now() >= until) return Seen::unseen;
        } else if (const auto input = agentInputLine(*now); input && !input->text.empty()) {
            still = input->whole;
            emptyLooks = failedLooks = 0;
        } else if (++emptyLooks >= 2) {
            return Seen::left;
        }
        if (m_clock.now() >= until) return failedLooks > 0 ? Seen::unseen : Seen::still;
        m_clock.sleep(m_budgets.poll);
    }
}

// Confirm: a busy agent may take seconds to act on the Enter, so the wait has a budget of its own.
// The record has the last word: an emptied line is only the early sign.
PaneDelivery::Outcome PaneDelivery::confirm() {
    const Outcome delivered(std::in_place);
    m_still = m_inputBeforeEnter;
    m_seen = watchInputLine(m_still, m_budgets.enterActedOn);
    // An agent still taking the paste when the Enter came may have taken it as part of the text.
    if (m_seen == Seen::still && (!m_pasteTaken || m_still != m_inputBeforeEnter) && m_still &&
        inputHoldsTyped(*m_still, m_typed)) {
        logLine(std::string_view("PaneDelivery: o agente ainda recebia o texto; Enter de novo"));
        if (Outcome why = pressEnterOnFreshLook()) {
            // The record may show the first Enter taken after all.
            if (recorded() && waitForRecord(m_budgets.recorded)) return delivered;
            return DeliveryOutcome::noSecondEnterBecause(std::move(*why));
        }
        m_seen = watchInputLine(m_still, m_budgets.enterActedOn);
    }
    if (m_seen == Seen::recorded) return delivered;
    if (m_seen == Seen::left) {
        // An agent that ended on the Enter took the text; one without a record of it has only its line.
        if (!recorded() || m_pane.agentEnded() || waitForRecord(m_budgets.recorded)) return delivered;
        logLine(std::string_view("PaneDelivery: a linha esvaziou, mas o registro do agente não mostra o texto"));
        return DeliveryOutcome(DeliveryReason::emptiedNotRecorded);
    }
    if (m_seen == Seen::unseen) {
        if (recorded() && waitForRecord(m_budgets.recorded)) return delivered;
        return DeliveryOutcome(DeliveryReason::unreadAfterEnter);
    }
    return std::nullopt;
}

// Take back: the agent keeps the text (Claude Code holds a line that has become one of its
// commands): it is taken out again, end of line then erase to its start, so the next prompt is not
// glued on. Only while it is still there and not in the record: erased from a line the agent has
// just taken, the answer would say "not sent" of a prompt it took. Before any answer that says the
// prompt was not sent, the record gets the same wait the confirm phase gives it: an agent that acted
// on the Enter just after its budget records the prompt a moment later.
DeliveryOutcome PaneDelivery::takeBack() {
    logLine(std::string_view("PaneDelivery: o agente deixou o texto na linha de entrada; removido"));
    const auto unlessRecorded = [this](DeliveryReason notSent) {
        if (recorded() && waitForRecord(m_budgets.recorded)) return DeliveryOutcome();
        return DeliveryOutcome(notSent);
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::optional<std::string> now;
        const Seen before = watchInputLine(now, std::chrono::milliseconds(0));
        if (before == Seen::recorded) return {};
        if (before == Seen::unseen) return DeliveryOutcome(DeliveryReason::unreadAfterEnter);
        // Emptied by the agent after all (one empty look is all a look without budget takes).
        if (before == Seen::left || !now) {
            if (!recorded() || waitForRecord(m_budgets.recorded)) return {};
            return DeliveryOutcome(DeliveryReason::emptiedLateNotRecorded);
        }
        // More beside the whole prompt was typed there by someone; a prompt no longer whole was changed by
        // the agent on the Enter (it took a completion) and is still ours to take out.
        const bool changed = !inputHoldsTyped(*now, m_typed);
        if (changed && inputHoldsWholeTyped(*now, m_typed))
            return unlessRecorded(DeliveryReason::otherTextAfterEnter);
        if (changed) {
            if (recorded().value_or(false)) return {};
            if (eraseOurs()) return unlessRecorded(DeliveryReason::changedOnEnter);
            break;
        }
        if (!m_pane.press(m_erase)) break;
        std::optional<std::string> left;
        const Seen after = watchInputLine(left, m_budgets.takeBack);
        // Taken by the agent just as the erase came: the erase met an empty line.
        if (after == Seen::recorded || recorded().value_or(false)) return {};
        if (after == Seen::left) return unlessRecorded(DeliveryReason::keptRemoved);
    }
    return unlessRecorded(DeliveryReason::keptNotRemoved);
}

} // namespace wenlow

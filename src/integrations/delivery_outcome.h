#pragma once
// What became of a prompt handed to a session, as a value: which of the known outcomes it was and
// the details that vary (a terminal's name, a program, why a process takes no prompt). The callers
// decide by the value (send again? keep the words? warn not to send twice?) and word it only where
// it is shown, with words(): one place holds every sentence the user sees for a delivery.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wenlow {

// How an outcome stands for whoever asked. Header-only: the assistant's tool servers read it from
// the bridge's answer without the rest of this unit.
enum class DeliveryState {
    delivered,
    notSent,         // nothing reached the agent: the words may be sent again
    unconfirmed,     // typed and entered, but its arrival not seen: sent again, it could arrive twice
    stillDelivering, // the one who asked stopped waiting while the delivery went on: it may still arrive
};

// The state's name on the bridge socket.
inline std::string_view deliveryStateWord(DeliveryState state) {
    switch (state) {
    case DeliveryState::delivered: return "delivered";
    case DeliveryState::notSent: return "not_sent";
    case DeliveryState::unconfirmed: return "unconfirmed";
    case DeliveryState::stillDelivering: return "still_delivering";
    }
    return "not_sent";
}
inline std::optional<DeliveryState> deliveryStateNamed(std::string_view word) {
    for (DeliveryState s : {DeliveryState::delivered, DeliveryState::notSent, DeliveryState::unconfirmed,
                            DeliveryState::stillDelivering})
        if (deliveryStateWord(s) == word) return s;
    return std::nullopt;
}

// Why nothing may be typed into an agent's pane, read from its screen.
enum class ScreenRefusal {
    question,      // a numbered choice is open
    shellMode,     // the input line would run a command
    lineHoldsText, // the input line already holds something
    pickList,      // a list of the agent's own (such as /resume, or Codex's shortcuts)
    transcript,    // Claude Code's transcript view
    noInputLine,   // no input line of a known agent on screen
};

enum class DeliveryReason {
    delivered,
    // Refused before anything was typed.
    conversationUnknown,
    sharedConversation, // subject: the agent's name; detail: where else it runs
    processGone,
    headlessRun, // detail: why the process takes no prompt
    notForeground,
    processStopped,
    noTerminal,
    notPromptable,
    relayRefused, // detail: the refusal of a relayed text (relayedPromptRefusal)
    sessionNotLive,
    appEnding,
    // OpenCode's plugin.
    pluginRefused,
    pluginUnreachable,
    pluginElsewhere, // its terminal shows another conversation now
    pluginNoAnswer,
    // A terminal pane, before the Enter.
    nothingToType,
    screenUnread, // detail: why the look failed
    screenRefused, // screen: why
    programOpen,   // detail: the program holding the agent's terminal
    notTyped,      // detail: the terminal's name
    notShown,
    otherTextInLine,
    changedTakenOut,
    changedLeft,
    unreadBeforeEnter, // detail: why the look failed
    questionBeforeEnter,
    lineGoneBeforeEnter,
    shellModeBeforeEnter,
    completionTakenOut,
    completionLeft,
    // Typed and entered, but not seen to arrive.
    noSecondEnter, // cause: why the second Enter was not pressed
    emptiedNotRecorded,
    unreadAfterEnter,
    emptiedLateNotRecorded,
    // Entered, then found kept in the input line.
    otherTextAfterEnter,
    changedOnEnter,
    keptRemoved,
    keptNotRemoved,
    // The bridge stopped waiting for the app.
    stillDelivering,
};

struct DeliveryOutcome {
    DeliveryReason reason = DeliveryReason::delivered;
    std::string detail;
    std::string subject;
    ScreenRefusal screen = ScreenRefusal::noInputLine;
    std::shared_ptr<const DeliveryOutcome> cause;

    DeliveryOutcome() = default;
    explicit DeliveryOutcome(DeliveryReason why, std::string detail = {}) : reason(why), detail(std::move(detail)) {}
    static DeliveryOutcome refused(ScreenRefusal why);
    // Typed and entered, but the second Enter a half-taken paste needed was not pressed, for `why`.
    static DeliveryOutcome noSecondEnterBecause(DeliveryOutcome why);

    bool delivered() const { return reason == DeliveryReason::delivered; }
    DeliveryState state() const;
    // The sentence for the user (and the assistant that relayed the prompt), in lower case; empty
    // when delivered.
    std::string words() const;
    // None when delivered, else words().
    std::optional<std::string> answer() const;
    // For a refusal made before anything was typed: the reason alone, without "nothing was sent"
    // (as the composer shows why a session cannot take a prompt). Else words().
    std::string whyNot() const;

    bool operator==(const DeliveryOutcome &other) const;
};

// The sentence for a screen refusal.
std::string screenRefusalWords(ScreenRefusal why);

} // namespace wenlow

#include "integrations/delivery_outcome.h"

#include "integrations/terminal_backends.h"

namespace wenlow {

// The only factory that sets `screen`; operator== compares it only for screenRefused, so a stray
// value on any other reason never makes two outcomes differ.
DeliveryOutcome DeliveryOutcome::refused(ScreenRefusal why) {
    DeliveryOutcome o(DeliveryReason::screenRefused);
    o.screen = why;
    return o;
}

// The cause is held through a shared pointer to const, so copies of this outcome share one
// immutable cause. words() nests its text: a processStopped cause reads "...: no second Enter was
// pressed: the agent's process is stopped; nothing was sent; check the session...".
DeliveryOutcome DeliveryOutcome::noSecondEnterBecause(DeliveryOutcome why) {
    DeliveryOutcome o(DeliveryReason::noSecondEnter);
    o.cause = std::make_shared<const DeliveryOutcome>(std::move(why));
    return o;
}

// The four unconfirmed reasons are those whose text says delivery is not confirmed: an Enter may
// have been pressed, or the record is merely late. stillDelivering has its own state. Every other
// reason, screenRefused and the before-Enter refusals included, falls to the default and counts as
// notSent.
DeliveryState DeliveryOutcome::state() const {
    switch (reason) {
    case DeliveryReason::delivered: return DeliveryState::delivered;
    case DeliveryReason::noSecondEnter:
    case DeliveryReason::emptiedNotRecorded:
    case DeliveryReason::unreadAfterEnter:
    case DeliveryReason::emptiedLateNotRecorded: return DeliveryState::unconfirmed;
    case DeliveryReason::stillDelivering: return DeliveryState::stillDelivering;
    default: return DeliveryState::notSent;
    }
}

// Equality follows the cause chain recursively. Two outcomes are equal only if both have no cause,
// or both have one and the causes are themselves equal. Distinct pointers to equal causes
// therefore still compare equal.
bool DeliveryOutcome::operator==(const DeliveryOutcome &other) const {
    if (reason != other.reason || detail != other.detail || subject != other.subject) return false;
    if (reason == DeliveryReason::screenRefused && screen != other.screen) return false;
    if (bool(cause) != bool(other.cause)) return false;
    return !cause || *cause == *other.cause;
}

// Returns nothing for a delivered outcome and words() otherwise, so callers can tell success from
// failure by presence alone.
std::optional<std::string> DeliveryOutcome::answer() const {
    if (delivered()) return std::nullopt;
    return words();
}

// Each case ends by telling the user what was not typed and what to close or clear first. The
// empty return after the switch covers only a value outside the enumeration.
std::string screenRefusalWords(ScreenRefusal why) {
    switch (why) {
    case ScreenRefusal::question:
        return "the agent is asking a question in its terminal; nothing was sent (answer it there first)";
    case ScreenRefusal::shellMode:
        return "the agent is in its shell mode; nothing was typed (leave it first: Backspace on its empty line, or "
               "Esc)";
    case ScreenRefusal::lineHoldsText:
        return "the agent's input line already holds text (typed in its terminal, or a prompt it did not take); nothing "
               "was sent, so the two are not sent as one (clear that line first)";
    case ScreenRefusal::pickList:
        return "the agent shows a list to pick from (such as /resume), not its input line; nothing was typed, so nothing "
               "was picked (close it first)";
    case ScreenRefusal::transcript:
        return "the agent shows its transcript view, not its input line; nothing was typed (close the view first, "
               "Ctrl+O)";
    case ScreenRefusal::noInputLine:
        return "the agent's input line is not on its screen (a view of its own, or another program, is open in its "
               "terminal); nothing was typed";
    }
    return {};
}

namespace {
// Appended by words() to whyNot() for the nine reasons where the prompt never left the
// application.
constexpr const char *kNothingSent = "; nothing was sent";

// Frames a reason between kNotConfirmedYet and the advice to check the session, so resending does
// not duplicate a prompt that did arrive.
std::string notConfirmed(const std::string &why) {
    return std::string(kNotConfirmedYet) + ": " + why + "; check the session before sending it again";
}
} // namespace

// Covers exactly the nine reasons that words() sends back here; any other reason is handed to
// words(). A reason added to words()' first group must also get a case here, or the two methods
// would call each other without end.
std::string DeliveryOutcome::whyNot() const {
    switch (reason) {
    case DeliveryReason::conversationUnknown:
        return "it is not known yet which conversation this agent's process holds, so a prompt might land in another "
               "one";
    case DeliveryReason::sharedConversation:
        // An empty subject falls back to "agent", and detail is placed in parentheses. For
        // example, subject "codex" and detail "pid 412" read "another codex holds this
        // conversation too (pid 412), so...".
        return "another " + (subject.empty() ? std::string("agent") : subject) + " holds this conversation too (" +
               detail + "), so it is not known which one should get the prompt; pick this session's terminal to send "
                        "here";
    case DeliveryReason::processGone: return "the session's process is no longer running";
    // A headless run's reason is whatever text the caller put in detail, used as it stands.
    case DeliveryReason::headlessRun: return detail;
    case DeliveryReason::notForeground: return "the agent is not in the foreground of its terminal";
    case DeliveryReason::processStopped: return "the agent's process is stopped";
    case DeliveryReason::noTerminal: return "no supported terminal reaches this session";
    case DeliveryReason::pluginUnreachable:
        return "OpenCode's plugin is not listening (has this OpenCode process ended?)";
    case DeliveryReason::pluginElsewhere: return "OpenCode's terminal shows another conversation now";
    default: return words();
    }
}

// Delivered gives the empty string. The switch has no default, so a reason with no case here also
// ends in the empty return below, which reads the same as delivered.
std::string DeliveryOutcome::words() const {
    switch (reason) {
    case DeliveryReason::delivered: return {};
    case DeliveryReason::conversationUnknown:
    case DeliveryReason::sharedConversation:
    case DeliveryReason::processGone:
    case DeliveryReason::headlessRun:
    case DeliveryReason::notForeground:
    case DeliveryReason::processStopped:
    case DeliveryReason::noTerminal:
    case DeliveryReason::pluginUnreachable:
    case DeliveryReason::pluginElsewhere: return whyNot() + kNothingSent;
    case DeliveryReason::notPromptable: return "this session can't receive prompts";
    // A relay's refusal is shown as the relay's own text in detail, with nothing added.
    case DeliveryReason::relayRefused: return detail;
    case DeliveryReason::sessionNotLive: return "session is no longer live";
    case DeliveryReason::appEnding: return "app shutting down";
    case DeliveryReason::pluginRefused: return "OpenCode's plugin could not hand the prompt to the session";
    case DeliveryReason::pluginNoAnswer:
        return "OpenCode's plugin did not confirm the prompt in time; it may not have arrived";
    case DeliveryReason::nothingToType: return "the prompt holds nothing that can be typed; nothing was sent";
    // Here detail holds why reading failed, shown in parentheses. The same holds for notTyped and
    // unreadBeforeEnter, while programOpen places detail first as the open program.
    case DeliveryReason::screenUnread: return "the agent's screen could not be read (" + detail + "); nothing was typed";
    case DeliveryReason::screenRefused: return screenRefusalWords(screen);
    case DeliveryReason::programOpen:
        return detail + " is open in the agent's terminal (such as the editor for its input), not the agent's input "
                        "line; nothing was typed (close it first)";
    case DeliveryReason::notTyped: return "the prompt could not be typed into the session's terminal (" + detail + ")";
    case DeliveryReason::notShown: return "the agent did not show the prompt in its input line; nothing was sent";
    case DeliveryReason::otherTextInLine:
        return "the agent's input line holds more than the prompt, or other text (typed into its terminal meanwhile, "
               "or a paste it had not finished taking); no Enter was pressed, nothing was sent, and the line was left "
               "as it is (clear it there before sending again)";
    case DeliveryReason::changedTakenOut:
        return "the agent changed the prompt as it was typed (it completed or rewrote part of it, such as an emoji, a "
               "file name or a skill); no Enter was pressed, nothing was sent, and the changed text was taken out of "
               "its input line again";
    case DeliveryReason::changedLeft:
        return "the agent changed the prompt as it was typed (it completed or rewrote part of it, such as an emoji, a "
               "file name or a skill); no Enter was pressed and nothing was sent, but the changed text could not be "
               "taken out of its input line (clear it there before sending again)";
    case DeliveryReason::unreadBeforeEnter:
        return "the agent's screen could not be read just before the Enter (" + detail +
               "); no Enter was pressed and nothing was sent, but the prompt may still stand in its input line (clear "
               "it there before sending again)";
    case DeliveryReason::questionBeforeEnter:
        return "the agent asked a question just before the Enter; no Enter was pressed, so nothing was sent and "
               "nothing was answered (answer it there first)";
    case DeliveryReason::lineGoneBeforeEnter:
        return "the agent's input line left its screen just before the Enter; no Enter was pressed and nothing was "
               "sent";
    case DeliveryReason::shellModeBeforeEnter:
        return "the agent's input line turned to its shell mode, where the Enter would run it as a command; no Enter "
               "was pressed and nothing was sent (clear that line there)";
    // The two completion reasons share the opening text. Only the tail differs, telling whether
    // the prompt could be taken back out of the input line.
    case DeliveryReason::completionTakenOut:
    case DeliveryReason::completionLeft:
        return std::string("the agent offered to complete part of the prompt (an emoji for a \":name\", a file for an "
                           "\"@\" word, a skill for a \"$\" word), which the Enter would have taken in its place; no "
                           "Enter was pressed and nothing was sent") +
               (reason == DeliveryReason::completionTakenOut
                    ? ", and the prompt was taken out of its input line again (rephrase it without that word)"
                    : ", but the prompt could not be taken out of its input line (clear it there)");
    case DeliveryReason::noSecondEnter:
        return notConfirmed("no second Enter was pressed: " + (cause ? cause->words() : std::string()));
    case DeliveryReason::emptiedNotRecorded:
        return notConfirmed("the agent's input line emptied on the Enter, but its record does not show the prompt yet "
                            "(a busy agent may hold it until its turn ends)");
    case DeliveryReason::unreadAfterEnter: return notConfirmed("the agent's screen could not be read after the Enter");
    case DeliveryReason::emptiedLateNotRecorded:
        return notConfirmed(
            "the agent's input line emptied after the Enter's wait, but its record does not show the prompt yet");
    case DeliveryReason::otherTextAfterEnter:
        return "the agent's input line now holds other text than the prompt; nothing more was typed there and the "
               "prompt was not sent (clear that line before sending again)";
    case DeliveryReason::changedOnEnter:
        return "the agent changed the prompt on the Enter (it completed part of it, such as an emoji, a file name or a "
               "skill) and kept it in its input line; the changed text was taken out again and nothing was sent";
    case DeliveryReason::keptRemoved:
        return "the agent kept the prompt in its input line instead of sending it; it was removed there and nothing was "
               "sent";
    case DeliveryReason::keptNotRemoved:
        return "the agent kept the prompt in its input line instead of sending it, and it could not be removed there; "
               "it was not sent (clear the agent's input line before sending again)";
    // The only reason with the stillDelivering state; its text says the prompt may still arrive,
    // rather than that it failed.
    case DeliveryReason::stillDelivering:
        return std::string(kStillDelivering) + " (it waited behind another, or the agent is slow); it may still arrive";
    }
    return {};
}

} // namespace wenlow

#pragma once
// A terminal backend types a prompt into the terminal that runs an agent process and presses
// Enter, as if the user had typed it. The prompt sender tries them in order: tmux, iTerm2,
// Terminal, Ghostty.

#include "integrations/delivery_outcome.h"
#include "integrations/process_terminal.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wenlow {

class DeliveryRecord;

// How the words begin for a prompt that was typed and entered but whose arrival could not be seen
// yet (DeliveryState::unconfirmed).
inline constexpr std::string_view kNotConfirmedYet = "typed and entered, but not confirmed yet";
// How the words begin when the one who asked stopped waiting while the delivery still ran
// (DeliveryState::stillDelivering).
inline constexpr std::string_view kStillDelivering = "the app is still delivering the prompt";

class TerminalBackend {
public:
    virtual ~TerminalBackend() = default;
    virtual std::string name() const = 0;
    // Whether this backend can reach the terminal of `pid` right now.
    virtual bool canHandle(int32_t pid) = 0;
    // Types `text` into that terminal and presses Enter. Failures are logged; the answer says
    // whether the terminal took the text (false when nothing, or not all of it, was typed).
    virtual bool send(const std::string &text, int32_t pid) = 0;
    // The same, answering what became of the prompt. A backend that can see the agent's screen
    // checks that the prompt left the input line; the others answer by what send() says.
    virtual DeliveryOutcome deliver(const std::string &text, int32_t pid) {
        if (send(text, pid)) return {};
        return DeliveryOutcome(DeliveryReason::notTyped, name());
    }
    // The same, confirmed by the agent's own record of the conversation (may be null) where the
    // backend can wait for it.
    virtual DeliveryOutcome deliverRecorded(const std::string &text, int32_t pid, DeliveryRecord *) {
        return deliver(text, pid);
    }
    // canHandle and deliverRecorded for a process read once (readAgentProcess): its terminal is the
    // one that reading found, not read again.
    virtual bool canReach(const AgentProcess &process) { return canHandle(process.pid); }
    virtual DeliveryOutcome deliverTo(const std::string &text, const AgentProcess &process, DeliveryRecord *record) {
        return deliverRecorded(text, process.pid, record);
    }
    // canHandle is about to be asked for every session of one refresh, then that round is over: a
    // backend may answer the whole round from one look at its terminals.
    virtual void beginQuestionRound() {}
    virtual void endQuestionRound() {}
};

// The prompt as it may be typed: tabs and line breaks stay (CR LF and CR become LF; a backend that
// pastes it bracketed keeps them as the user would have pasted them, one that cannot flattens
// them itself); escape sequences are removed whole, and other C0 and C1 controls and DEL removed,
// so a prompt cannot press keys of its own (arrows, Escape, Ctrl-C, the end of a paste).
std::string promptTextForTyping(std::string_view text);

// The text as an AppleScript string body: line feeds become spaces, then backslashes and double
// quotes are escaped with a backslash.
std::string appleScriptEscapedText(std::string_view text);

// Only the backslash and double-quote steps (for a folder path).
std::string appleScriptEscapedPath(std::string_view path);

} // namespace wenlow

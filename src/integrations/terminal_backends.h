#pragma once
// A terminal backend types a prompt into the terminal that runs an agent process and presses
// Enter, as if the user had typed it. The prompt sender tries them in order: tmux, iTerm2,
// Terminal, Ghostty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wenlow {

class DeliveryRecord;

// How an answer begins for a prompt that was typed and entered but whose arrival could not be seen
// yet: it is neither delivered nor "not sent", so it must not be offered for sending again.
inline constexpr std::string_view kNotConfirmedYet = "typed and entered, but not confirmed yet";
inline bool notConfirmedYet(std::string_view answer) {
    return answer.substr(0, kNotConfirmedYet.size()) == kNotConfirmedYet;
}
// How the answer begins when the one who asked stopped waiting while the delivery still ran (it may
// yet be typed and arrive): not to be sent again either.
inline constexpr std::string_view kStillDelivering = "the app is still delivering the prompt";
inline bool stillDelivering(std::string_view answer) {
    return answer.substr(0, kStillDelivering.size()) == kStillDelivering;
}

class TerminalBackend {
public:
    virtual ~TerminalBackend() = default;
    virtual std::string name() const = 0;
    // Whether this backend can reach the terminal of `pid` right now.
    virtual bool canHandle(int32_t pid) = 0;
    // Types `text` into that terminal and presses Enter. Failures are logged; the answer says
    // whether the terminal took the text (false when nothing, or not all of it, was typed).
    virtual bool send(const std::string &text, int32_t pid) = 0;
    // The same, answering none when the agent took the prompt, else why not, as a sentence for the
    // user in lower case. A backend that can see the agent's screen checks that the prompt left the
    // input line; the others answer by what send() says.
    virtual std::optional<std::string> deliver(const std::string &text, int32_t pid) {
        if (send(text, pid)) return std::nullopt;
        return "the prompt could not be typed into the session's terminal (" + name() + ")";
    }
    // The same, confirmed by the agent's own record of the conversation (may be null) where the
    // backend can wait for it.
    virtual std::optional<std::string> deliverRecorded(const std::string &text, int32_t pid, DeliveryRecord *) {
        return deliver(text, pid);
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

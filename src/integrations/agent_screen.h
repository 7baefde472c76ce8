#pragma once
// The agents' screens as a delivery reads them, from a pane captured with its attributes
// (`capture-pane -e`): where the input line is and what it holds, in which of the agent's modes,
// and what else the agent shows instead (a question, a view, a list). Claude Code boxes its input
// line between two rules and marks it "❯" ("!" in its shell mode); Codex marks it "›" ("!" in its
// shell mode, named at the foot of the screen).

#include "integrations/delivery_outcome.h"

#include <optional>
#include <string>

namespace wenlow {

// What an Enter does with the line: sends it to the model as a prompt, or runs it as a shell
// command (Claude Code's and Codex's shell modes, entered with "!" on an empty line).
enum class InputMode { prompt, shell };

struct AgentInputLine {
    // What the line holds, white space at its ends and the dim placeholder aside; the lines it
    // wraps onto are joined with a space.
    std::string text;
    InputMode mode = InputMode::prompt;
    // Nothing typed at all: white space or a line break the user typed is text too. (Codex draws
    // trailing spaces as nothing, so its line shows only what is not white space.)
    bool untouched = true;
    // `text`, and for Codex the rows of its text that follow an empty row of it, up to its foot: the
    // line as a text of several paragraphs fills it. The same as `text` where there are none.
    std::string whole;
};

// The input line of Claude Code or Codex; none when neither is on screen.
std::optional<AgentInputLine> agentInputLine(const std::string &screen);

// The text of agentInputLine alone: empty when the line shows no text, none when there is no line.
std::optional<std::string> agentInputText(const std::string &screen);

// Whether an agent's input line showing `shown` (agentInputText) holds exactly the prompt `typed`
// (white space and invisible characters aside), or the one placeholder the agent draws for it as a
// paste: Claude Code's "[Pasted text #N +K lines]" with K its line breaks, Codex's
// "[Pasted Content N chars]" with N its characters. A second placeholder is a paste of someone else's.
bool inputHoldsTyped(const std::string &shown, const std::string &typed);

// Whether `shown` still holds the whole of `typed` (or a paste placeholder) beside other text: more
// was typed or pasted into the line. False when the agent changed the prompt itself as it came.
bool inputHoldsWholeTyped(const std::string &shown, const std::string &typed);

// Whether the pane shows a numbered choice with its cursor ("❯ 1. Yes" indented, as Claude Code asks
// for a permission, or "› 1. Yes, proceed (y)" at column 0 with the next option below, as Codex
// does): typed keys and an Enter would answer it.
bool agentChoiceOpen(const std::string &screen);

// Whether the agent offers to complete what its input line holds (Claude Code's emoji for a ":name",
// Codex's file or skill picker for an "@" or "$" word): an Enter would take the completion.
bool agentCompletionOpen(const std::string &screen);

// Whether the agent shows a turn under way: Codex's "Working (3s • esc to interrupt)", Claude Code's
// spinner row ("✶ Elucidating…"; a finished turn reads "✻ Worked for 2s · done"). While a completion
// list is open both draw it over that row, so a turn is told from a look taken before the list.
bool agentTurnRunning(const std::string &screen);

// Why nothing may be typed into an agent's pane showing `screen`; none only when it shows the
// agent's own input line, untouched and in its prompt mode. A question, a shell mode, a view or a
// list of the agent's own, another program, or a screen not recognised: each is refused with its
// reason (worded by screenRefusalWords).
std::optional<ScreenRefusal> agentScreenRefusal(const std::string &screen);

} // namespace wenlow

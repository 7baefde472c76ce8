/*
 * Checks the screen-reading functions from agent_screen.h against terminal screens as Claude Code
 * and Codex draw them, escape codes included. Each test builds a table of named cases with the
 * expected answer and loops over it, naming the case on failure. agentTurnRunning says whether a
 * turn is under way. agentInputLine and agentScreenRefusal say whether the input line can take a
 * paste, and screenRefusalWords gives the reason as text, matched here by a fragment.
 * agentCompletionOpen says whether a pick list offered for the line's text is showing.
 */
#include "integrations/agent_screen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace wenlow;

namespace {

// Builds the rule Claude Code draws above and below its input line: one colour escape, 40
// box-drawing characters and a newline, with no reset, so the colour carries into the next line's
// text.
std::string rule() {
    std::string r = "\x1b[38;5;211m";
    for (int i = 0; i < 40; ++i)
        r += "\u2500";
    return r + "\n";
}

// True only when an answer exists and holds the words as a substring; an empty optional counts as
// false, so a case that expects a refusal fails when none comes.
bool says(const std::optional<std::string> &answer, const char *words) {
    return answer && answer->find(words) != std::string::npos;
}

// A turn under way, as the agents draw it while no list covers it (captured from the real agents).
TEST(AgentScreen, ATurnUnderWayIsSeen) {
    // Every case ends with the same idle input block, so only the lines drawn above it can decide
    // whether a turn is running.
    const std::string claudeLine = rule() + "\u276f \n" + rule() + "  \u23f5\u23f5 auto mode on (shift+tab to cycle)\n";
    const std::string codexLine = "\u203a Ask Codex to do anything\n\n  gpt-fake default \u00b7 /tmp/p\n";
    struct Case {
        const char *what;
        std::string screen;
        bool running;
    } cases[] = {
        {"Claude Code's spinner", "\u276f hello slow\n\u2736 Elucidating\u2026\n" + claudeLine, true},
        {"Claude Code's spinner with its hint", "\u273b Cooking\u2026 (3s \u00b7 esc to interrupt)\n" + claudeLine, true},
        {"Claude Code, a turn done", "\u25cf Done.\n\u273b Worked for 0s \u00b7 done 3:11 AM\n" + claudeLine, false},
        {"Claude Code, a fresh session", claudeLine, false},
        {"Codex working", "\u203a hello slow\n\u25e6 Working (3s \u2022 esc to interrupt)\n" + codexLine, true},
        {"Codex, a turn done", "\u2022 Done: finished.\n  Worked for <1s \u2022 02:52\n" + codexLine, false},
    };
    // The streamed case name shows which row failed, since every row runs inside this one test.
    for (const Case &c : cases) EXPECT_EQ(agentTurnRunning(c.screen), c.running) << c.what;
}

} // namespace

// Screens as Claude Code 2.1 and Codex 0.171 draw them (captured with `capture-pane -e`): only the
// untouched input line in its prompt mode takes a paste; a mode that runs the line, the user's own
// white space or a list drawn under the line is refused with its reason.
TEST(AgentScreen, OnlyTheUntouchedInputLineInItsPromptModeTakesAPaste) {
    // The foot lines keep the colour escapes of a `capture-pane -e` capture, so each function must
    // read past them.
    const std::string claudeFoot = "  \x1b[38;5;220m\u23f5\u23f5 auto mode on (shift+tab to cycle)\x1b[39m\n";
    const std::string codexFoot = "\n  \x1b[38;5;223mgpt-fake default\x1b[39m \u00b7 /tmp/proj\n";
    struct Case {
        const char *what;
        std::string screen;
        std::optional<InputMode> mode; // none: no input line
        const char *refusal;           // none: typed into
    } cases[] = {
        {"Claude Code, empty", rule() + "\x1b[39m\u276f\u00a0\x1b[7m \x1b[0m\x1b[39m\x1b[49m\n" + rule() + claudeFoot,
         InputMode::prompt, nullptr},
        {"Claude Code, its shell mode entered on the empty line",
         rule() + "!\u00a0\x1b[7m\x1b[39m\n" + rule() + "\x1b[39m  \x1b[38;5;211m! for shell mode\x1b[39m\n",
         InputMode::shell, "shell mode"},
        {"Claude Code, three spaces the user typed",
         rule() + "\x1b[39m\u276f\u00a0   \x1b[7m \x1b[0m\x1b[39m\x1b[49m\n" + rule() + claudeFoot, InputMode::prompt,
         "already holds text"},
        {"Claude Code, a line break the user typed",
         rule() + "\u276f\u00a0\n  \x1b[7m \x1b[0m\n" + rule() + claudeFoot, InputMode::prompt, "already holds text"},
        {"Codex, empty", "\x1b[1m\u203a\x1b[0m\x1b[39m\x1b[49m \x1b[2mAsk Codex to do anything\n" + codexFoot,
         InputMode::prompt, nullptr},
        {"Codex, two line breaks the user typed",
         "\x1b[1m\u203a\x1b[0m\x1b[39m\x1b[49m\n\n\n" + codexFoot, InputMode::prompt, "already holds text"},
        {"Codex, its shell mode",
         "\n\x1b[1m\x1b[38;5;9m!\x1b[0m\x1b[39m\x1b[49m\n\n  \x1b[38;5;223mgpt-fake default\x1b[39m \u00b7 /tmp/p\n"
         "\x1b[39m                                        \x1b[38;5;9mShell mode\n",
         InputMode::shell, "shell mode"},
        {"Codex, its shell mode holding a command, a warning beside its name",
         "\n! ls\n\n  gpt-fake default \u00b7 /tmp/p\n          Shell mode \u00b7 \u26a0 1 warning \u00b7 f2 to view\n",
         InputMode::shell, "shell mode"},
        {"Codex, its shortcuts drawn under the empty line",
         "  /keymap customize\n\u203a \x1b[2mAsk Codex to do anything\x1b[0m\n\n  gpt-fake default \u00b7 /tmp/p\n"
         "  ? / esc close\n",
         InputMode::prompt, "list to pick from"},
        {"a \"!\" line without Codex's shell mode named", "! not an input line\n", std::nullopt,
         "input line is not on its screen"},
    };
    for (const Case &c : cases) {
        // The trace labels both the input-line check and the refusal check made in this iteration.
        SCOPED_TRACE(c.what);
        const auto line = agentInputLine(c.screen);
        EXPECT_EQ(line.has_value(), c.mode.has_value());
        // The mode is compared only when both sides have a line; a mismatch in presence is already
        // reported by the check above.
        if (line && c.mode) {
            EXPECT_EQ(line->mode, *c.mode);
        }
        const auto why = agentScreenRefusal(c.screen);
        // A reason becomes its words, while no reason stays none, so the cases that expect typing
        // can compare directly with nullopt.
        const std::optional<std::string> refusal = why ? std::optional(screenRefusalWords(*why)) : std::nullopt;
        if (c.refusal) {
            // On failure the actual words are printed, or "typed into" when no refusal was given.
            EXPECT_TRUE(says(refusal, c.refusal)) << refusal.value_or("typed into");
        } else {
            EXPECT_EQ(refusal, std::nullopt);
        }
    }
}

// A completion offered for what the line holds: an Enter would take it in place of the prompt.
TEST(AgentScreen, ACompletionOfferedForTheLineIsSeen) {
    // Both input lines hold text a completion could finish, ":smile" and "$skill", so each case
    // differs only in what is drawn above the line.
    const std::string claudeLine = rule() + "\u276f say :smile\n" + rule() + "  \u23f5\u23f5 auto mode on\n";
    const std::string codexLine = "\u203a use $skill\n\n  gpt-fake default \u00b7 /tmp/p\n";
    struct Case {
        const char *what;
        std::string screen;
        bool open;
    } cases[] = {
        {"Claude Code's emoji", "\u25cf Done.\n    \U0001F63A   :smiley_cat:\n    \U0001F605   :sweat_smile:\n" + claudeLine,
         true},
        {"Claude Code, its hint above the line", "\u25cf Done.\n                 ctrl+y to paste deleted text\n" + claudeLine,
         false},
        {"Codex's skill picker",
         "  Skill Installer  [Skill] Install curated skills\n\n  enter insert \u00b7 esc close\n\n" + codexLine, true},
        {"Codex's file picker", "\n  enter/tab insert \u00b7 esc close \u00b7 \u2191/\u2193 select\n\n" + codexLine, true},
        {"Codex, nothing offered", "\u2022 Done.\n\n" + codexLine, false},
    };
    // As in the first test, the case name identifies the failing row.
    for (const Case &c : cases) EXPECT_EQ(agentCompletionOpen(c.screen), c.open) << c.what;
}

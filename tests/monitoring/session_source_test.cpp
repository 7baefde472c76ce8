/*
 * Checks the free functions that turn a tool name and its optional detail into the short activity
 * line a session shows, and the base class every source derives from. activityLabel maps the tool
 * name, whatever its case, to a verb and appends a shortened detail. shortenActivityDetail keeps
 * only the first line, trims it and cuts it by user-perceived characters. A source that never
 * finds a session shows that the base keeps the kind it was built with.
 */
#include "monitoring/session_source.h"

#include <gtest/gtest.h>

using namespace wenlow;

namespace {
using Opt = std::optional<std::string>;
}

TEST(ActivityLabel, TableOfTools) {
    // Each row is a tool name, its detail or none, and the expected label. File tools keep only
    // the last path component, after a trailing slash is dropped. A blank or absent detail leaves
    // the verb alone or falls back to a fixed phrase. An unknown tool keeps its own name and adds
    // a file name after a colon only when the detail is a path.
    const std::tuple<const char *, Opt, const char *> cases[] = {
        {"Edit", "/Users/me/project/src/main.cpp", "Editing main.cpp"},
        {"EDIT", std::nullopt, "Editing"},
        {"edit", "notes.md", "Editing notes.md"},
        {"MultiEdit", "a/b/c.h", "Editing c.h"},
        {"Write", "/tmp/out/", "Editing out"},
        {"Read", std::nullopt, "Reading"},
        {"read", "/etc/hosts", "Reading hosts"},
        {"Bash", "npm test", "Running npm test"},
        {"shell", "   \n\t ", "Running command"},
        {"Bash", std::nullopt, "Running command"},
        {"Bash", "ls /usr/lib", "Running ls /usr/lib"}, // a command with a space is not a path
        {"Bash", "make\nmake install", "Running make"},
        {"Grep", "TODO", "Searching TODO"},
        {"Glob", std::nullopt, "Searching"},
        {"WebFetch", "https://example.com/a/b", "Searching b"},
        {"websearch", "qt6 grapheme", "Searching qt6 grapheme"},
        {"search", "x", "Searching x"},
        {"Task", "Review the diff", "Delegating: Review the diff"},
        {"agent", std::nullopt, "Delegating to subagent"},
        {"TodoWrite", "anything", "Updating plan"},
        {"todowrite", std::nullopt, "Updating plan"},
        {"NotebookEdit", "/a/b.ipynb", "NotebookEdit: b.ipynb"},
        {"mcp__github__search", std::nullopt, "mcp__github__search"},
        {"Custom", "  ", "Custom"},
    };
    for (const auto &[tool, detail, label] : cases) EXPECT_EQ(activityLabel(tool, detail), label) << tool;
}

// At 42 characters the detail is kept whole. At 43 it becomes 41 characters and an ellipsis, so
// both results are 42 long.
TEST(ActivityLabel, DetailIsCutByGraphemes) {
    const std::string fortyTwo(42, 'a');
    EXPECT_EQ(shortenActivityDetail(fortyTwo), fortyTwo);
    const std::string fortyThree(43, 'b');
    EXPECT_EQ(shortenActivityDetail(fortyThree), std::string(41, 'b') + "\u2026");

    // The cut's trailing white space goes before the ellipsis.
    const std::string spaced = std::string(39, 'c') + "   tail of the command";
    // Here the 41-character cut ends with two of the three spaces, and both are dropped.
    EXPECT_EQ(shortenActivityDetail(spaced), std::string(39, 'c') + "\u2026");

    // Family emoji (one character of several code points) and accented letters count as one each.
    std::string emoji;
    // Forty-two characters of several code points each sit exactly at the limit and come back
    // unchanged.
    for (int i = 0; i < 42; ++i) emoji += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    EXPECT_EQ(shortenActivityDetail(emoji), emoji);
    // One more character, a letter with a combining mark, makes 43, so 41 of the emoji remain
    // before the ellipsis.
    const std::string more = emoji + "e\u0301";
    std::string cut;
    for (int i = 0; i < 41; ++i) cut += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    EXPECT_EQ(shortenActivityDetail(more), cut + "\u2026");

    // No detail, or one made only of line breaks, yields no detail at all rather than an empty
    // string.
    EXPECT_EQ(shortenActivityDetail(std::nullopt), std::nullopt);
    EXPECT_EQ(shortenActivityDetail(std::string("\n\n")), std::nullopt);
    // Only the first line survives, and the length is judged after that.
    EXPECT_EQ(shortenActivityDetail("short\r\n" + std::string(80, 'x')), "short");
    // Percent signs, including a placeholder-like %1, come through as written and are never filled
    // in.
    EXPECT_EQ(activityLabel("Bash", "echo 100% %1 done"), "Running echo 100% %1 done");
}

namespace {
class NullSource : public SessionSource {
public:
    NullSource() : SessionSource(AgentKind::codex) {}
    std::optional<Session> snapshot(const LiveProcess &, double, const PriceTable &) override { return std::nullopt; }
};
} // namespace

// Through a base reference, cli() reports the kind given to the constructor, and snapshot reaches
// the override.
TEST(SessionSource, AnswersItsKind) {
    NullSource source;
    SessionSource &base = source;
    EXPECT_EQ(base.cli(), AgentKind::codex);
    EXPECT_EQ(base.snapshot(LiveProcess{1, AgentKind::codex, "/"}, 5.4, PriceTable{}), std::nullopt);
}

/*
 * Tests the sanitising of prompt text and the AppleScript built for iTerm2, Terminal and Ghostty,
 * then the backends that run those scripts. FakeRunner stands in for the script runner: it reports
 * a single bundle ID as running, records each script it is handed and returns a preset outcome.
 * That lets each test check both the exact script a backend built and how the backend reacts to a
 * given outcome kind. The script-text tests pin whole scripts, so any change to the layout or
 * escaping shows up as a failure.
 */
#include "integrations/applescript_backends.h"
#include "integrations/terminal_backends.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace wenlow;

namespace {

class FakeRunner : public AppleScriptRunner {
public:
    bool isApplicationRunning(const std::string &bundleID) override { return running == bundleID; }
    AppleScriptOutcome run(const std::string &script) override {
        scripts.push_back(script);
        return outcome;
    }
    // The only bundle ID that isApplicationRunning reports as running, compared exactly; tests set
    // it to let one backend accept.
    std::string running;
    // A script that ran and answered "ok", the answer each generated script returns once it finds
    // its target.
    AppleScriptOutcome outcome{AppleScriptOutcome::Kind::ran, "ok", {}};
    std::vector<std::string> scripts;
};

// Holds a quote, a line break and a backslash, so every script test checks all three escapes; the
// line break shows up as a space in the expected scripts.
const std::string kText = "say \"hi\"\nto C:\\temp";

} // namespace

// What is typed is what was sent, less what would act as a key press: tabs and line breaks stay
// (pasted, they are text), escape sequences go whole.
TEST(PromptText, ControlCharactersNeverReachTheTerminal) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"a\nb\r\nc\rd", "a\nb\nc\nd"},
        {"col1\tcol2", "col1\tcol2"},
        {"\x1b[1;5Aup\x1b[200~paste\x1b[201~", "uppaste"},
        {"\x1b[200~/exit", "/exit"},
        {"title\x1b]0;evil\x07 after \x1b]8;;http://x\x1b\\link", "title after link"},
        {"alt\x1bx esc-at-end\x1b", "alt esc-at-end"},
        {"bell\x07 nul\0x"s, "bell nulx"},
        {"c1 \xc2\x9b" "31m kept \xc2\xa0nbsp", "c1  kept \xc2\xa0nbsp"},
        {"osc \xc2\x9d" "0;title\xc2\x9c" "end \xc2\x85nel", "osc end nel"},
        {"del\x7f", "del"},
        {"\"quotes\" \\back\\ -dash ;", "\"quotes\" \\back\\ -dash ;"},
    };
    // Streaming the input names the failing case.
    for (const auto &c : cases) EXPECT_EQ(promptTextForTyping(c.in), c.out) << c.in;
}

TEST(AppleScriptEscaping, LineFeedsThenBackslashesThenQuotes) {
    // Text turns the line break into a space, doubles the backslash and prefixes each quote; the
    // path keeps its line break and gets only the other two escapes.
    EXPECT_EQ(appleScriptEscapedText("a\nb \\ \"c\""), "a b \\\\ \\\"c\\\"");
    EXPECT_EQ(appleScriptEscapedPath("/x\ny/\"q\"\\"), "/x\ny/\\\"q\\\"\\\\");
}

TEST(AppleScriptTexts, ITerm) {
    // The text is written without a newline, then after a 0.15 s delay character 13 is written on
    // its own, so Enter arrives as a separate key press.
    EXPECT_EQ(iTermScript("/dev/ttys003", kText), R"(tell application "iTerm2"
    repeat with w in windows
        repeat with t in tabs of w
            repeat with s in sessions of t
                if tty of s is equal to "/dev/ttys003" then
                    tell s to write text "say \"hi\" to C:\\temp" newline NO
                    delay 0.15
                    tell s to write text (character id 13) newline NO
                    return "ok"
                end if
            end repeat
        end repeat
    end repeat
end tell
return "notfound")");
}

TEST(AppleScriptTexts, Terminal) {
    EXPECT_EQ(terminalAppScript("/dev/ttys004", kText), R"(tell application "Terminal"
    repeat with w in windows
        repeat with t in tabs of w
            if tty of t is equal to "/dev/ttys004" then
                do script "say \"hi\" to C:\\temp" in t
                return "ok"
            end if
        end repeat
    end repeat
end tell
return "notfound")");
}

TEST(AppleScriptTexts, Ghostty) {
    // The working folder is matched with "contains" and is escaped like text, so the quotes in the
    // folder name stay inside the AppleScript string.
    EXPECT_EQ(ghosttyScript("/Users/me/my \"proj\"", kText), R"(tell application "Ghostty"
    repeat with w in windows
        repeat with t in tabs of w
            repeat with term in terminals of t
                if (working directory of term as text) contains "/Users/me/my \"proj\"" then
                    input text "say \"hi\" to C:\\temp" to term
                    send key "enter" to term
                    return "ok"
                end if
            end repeat
        end repeat
    end repeat
end tell
return "notfound")");
}

TEST(AppleScriptBackends, DeclineUnlessTheirApplicationRuns) {
    auto runner = std::make_shared<FakeRunner>();
    ITermBackend iterm(runner);
    TerminalAppBackend terminal(runner);
    GhosttyBackend ghostty(runner);
    EXPECT_EQ(iterm.name(), "iTerm2");
    EXPECT_EQ(terminal.name(), "Terminal");
    EXPECT_EQ(ghostty.name(), "Ghostty");

    // The test's own pid serves as the target, since Ghostty needs only its application running
    // and the process's working folder.
    const int32_t self = ::getpid();
    EXPECT_FALSE(ghostty.canHandle(self));
    runner->running = kGhosttyBundleID;
    // Ghostty matches by working folder alone, which every live process has.
    EXPECT_TRUE(ghostty.canHandle(self));
    // With only Ghostty running, the other two backends decline even a pid that Ghostty accepts.
    EXPECT_FALSE(iterm.canHandle(self) || terminal.canHandle(self));

    // The default runner knows of no running terminal application here.
    EXPECT_FALSE(GhosttyBackend(nullptr).canHandle(self));
    EXPECT_FALSE(defaultAppleScriptRunner()->isApplicationRunning(kITermBundleID));
}

TEST(AppleScriptBackends, GhosttyTypesCleanTextAndLogsFailures) {
    auto runner = std::make_shared<FakeRunner>();
    runner->running = kGhosttyBundleID;
    GhosttyBackend ghostty(runner);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);

    // The escape sequence is dropped whole and the carriage return ends up as a space in the
    // script, the same script that "go now" builds.
    ghostty.send("go\x1b[A\rnow", ::getpid());
    ASSERT_EQ(runner->scripts.size(), 1u);
    EXPECT_EQ(runner->scripts[0], ghosttyScript(cwd, "go now"));

    // A failed run logs its error text to stderr after the backend's prefix.
    runner->outcome = {AppleScriptOutcome::Kind::failed, {}, "Not authorized to send Apple events"};
    testing::internal::CaptureStderr();
    ghostty.send("x", ::getpid());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Wenlow: envio Ghostty falhou: Not authorized to send Apple events\n");

    // A script that does not compile is dropped without a word.
    runner->outcome = {AppleScriptOutcome::Kind::notCompiled, {}, {}};
    testing::internal::CaptureStderr();
    ghostty.send("x", ::getpid());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

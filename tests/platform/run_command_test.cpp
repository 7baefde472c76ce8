/*
 * Tests runCommand, which starts a program with the given arguments and a time limit and returns
 * its trimmed standard output as text. An empty string is the result for invalid UTF-8 output, a
 * program that cannot start, and a child still running at the limit, even after it printed
 * something. The tests also check that standard input is empty, that a flood on standard error
 * does not block, that large output comes back whole, that background helpers in the child's group
 * are killed, and that the test's own descriptors are not inherited.
 */
#include "platform/run_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono;
using wenlow::runCommand;

namespace {
// Runs a shell script through /bin/sh -c, with the library's default limit unless a test needs a
// longer or shorter one.
std::string sh(const std::string &script, milliseconds limit = wenlow::kRunCommandTimeLimit) {
    return runCommand("/bin/sh", {"-c", script}, limit);
}
} // namespace

// The cases show that the exit status plays no part: "echo word; exit 2" still gives "word", while
// silent scripts give "" whatever status they return.
TEST(RunCommand, OutputIsTrimmedAndExitStatusIgnored) {
    struct Case {
        const char *script;
        const char *expected;
    } cases[] = {
        {"printf '   /usr/bin/tmux\\n'", "/usr/bin/tmux"},
        {"printf '\\t a b \\r\\n\\n'", "a b"},
        {"exit 1", ""},
        {"echo oops >&2; exit 1", ""},
        {"echo word; exit 2", "word"},
        {"printf '\\377\\376'", ""},      // not UTF-8
        {"printf 'ok\\303'", ""},         // a cut sequence at the end
        {"printf '\\355\\240\\200'", ""}, // an encoded surrogate
        {"printf 'caf\\303\\251 \\342\\200\\246'", "café …"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sh(c.script), c.expected) << c.script;
}

TEST(RunCommand, ArgumentsArePassedVerbatim) {
    // The program is started without a shell, so the double space, "$HOME" and "*" reach echo
    // unexpanded; echo then joins the three arguments with single spaces.
    EXPECT_EQ(runCommand("/bin/echo", {"a  b", "$HOME", "*"}), "a  b $HOME *");
}

TEST(RunCommand, MissingOrNonExecutableProgramGivesEmptyAtOnce) {
    const auto start = steady_clock::now();
    EXPECT_EQ(runCommand("/no/such/program", {}), "");
    // This file exists but is not executable, so the start fails as for a missing program.
    EXPECT_EQ(runCommand("/etc/hostname", {}), "");
    EXPECT_EQ(runCommand("", {}), "");
    // Together the three calls finish within 2 s, so a failed start is reported at once rather
    // than after the time limit.
    EXPECT_LT(steady_clock::now() - start, seconds(2));
}

TEST(RunCommand, StandardInputIsEmpty) {
    // A child that reads standard input must see its end at once, not the test's terminal.
    EXPECT_EQ(sh("cat; echo done", seconds(5)), "done");
}

TEST(RunCommand, FloodingStandardErrorDoesNotStall) {
    // Far more than a pipe holds.
    EXPECT_EQ(sh("head -c 4000000 /dev/zero >&2; echo finished", seconds(20)), "finished");
}

TEST(RunCommand, LargeOutputIsReadWhole) {
    // 300000 'x' bytes; the size check shows the output is not cut at some buffer or pipe size.
    const std::string out = sh("head -c 300000 /dev/zero | tr '\\0' x", seconds(20));
    EXPECT_EQ(out.size(), 300000u);
}

TEST(RunCommand, ChildThatNeverEndsIsKilledAtTheLimit) {
    const auto start = steady_clock::now();
    // "partial" was printed before the limit, yet the result is empty: output of a killed child is
    // discarded.
    EXPECT_EQ(sh("echo partial; exec sleep 30", milliseconds(300)), "");
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(RunCommand, ChildThatClosesOutputButKeepsRunningIsKilled) {
    const auto start = steady_clock::now();
    // Closing standard output ends the pipe early, yet the child keeps running, so the result is
    // still empty and the call returns at the limit, not when sleep ends.
    EXPECT_EQ(sh("exec >&-; sleep 30", milliseconds(300)), "");
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(RunCommand, HelpersInTheChildsGroupAreKilledToo) {
    // A background grandchild keeps the output pipe open; the limit still holds.
    const auto start = steady_clock::now();
    EXPECT_EQ(sh("sleep 30 & echo hi", milliseconds(300)), "");
    EXPECT_LT(steady_clock::now() - start, seconds(5));
}

TEST(RunCommand, OurDescriptorsDoNotLeakIntoTheChild) {
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 57), 57); // dup2 clears close-on-exec: a plain inherited descriptor
    ::close(fd);
    // The shell checks its own descriptor 57 after exec; "leaked" means the plain descriptor
    // opened above was inherited.
    const std::string answer = sh("if [ -e /proc/self/fd/57 ]; then echo leaked; else echo clean; fi");
    ::close(57);
    EXPECT_EQ(answer, "clean");
}

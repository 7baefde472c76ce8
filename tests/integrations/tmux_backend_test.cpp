#include "integrations/tmux_backend.h"

#include "integrations/process_terminal.h"
#include "support/agents.h"
#include "tmux_fixture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

using namespace wenlow;
using wenlow::test::TmuxServer;

extern char **environ;

namespace {

class TmuxBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TmuxServer::available()) GTEST_SKIP() << "tmux or /usr/bin/python3 missing";
    }
};

// A process in a session of its own, so it has no controlling terminal.
pid_t spawnWithoutTerminal() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char sleepArg0[] = "sleep", sleepArg1[] = "30";
    char *argv[] = {sleepArg0, sleepArg1, nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return pid;
}

} // namespace

TEST(TtyPath, DeviceNumbersMapToDevicePaths) {
    EXPECT_EQ(ttyPathForDevice(0), std::nullopt);
    EXPECT_EQ(ttyPathForDevice((136u << 8) | 3), "/dev/pts/3");
    EXPECT_EQ(ttyPathForDevice((137u << 8) | 1), "/dev/pts/257");
    // Minor numbers above 255 keep their high bits above the major.
    EXPECT_EQ(ttyPathForDevice((136u << 8) | (0x1u << 20) | 0x2c), "/dev/pts/300");
    EXPECT_EQ(ttyPathForDevice((4u << 8) | 2), "/dev/tty2");
    EXPECT_EQ(ttyPathForDevice((4u << 8) | 64), std::nullopt); // a serial line
    EXPECT_EQ(ttyPath(-1), std::nullopt);
    EXPECT_EQ(ttyPath(0), std::nullopt);
}

TEST_F(TmuxBackendTest, TypesEveryTextExactlyIntoThePaneOfThePid) {
    TmuxServer server;
    const int32_t pid = server.startRecorder("main");
    ASSERT_GT(pid, 0);
    TmuxBackend backend(server.serverArgs());

    const auto tty = ttyPath(pid);
    ASSERT_TRUE(tty.has_value());
    EXPECT_EQ(backend.tmuxPane(*tty, "/usr/bin/tmux"), "%0"); // the first pane of a new server
    EXPECT_TRUE(backend.canHandle(pid));

    struct Case {
        std::string text;
        std::string typed;
    };
    const std::vector<Case> cases = {
        {"first line\nsecond line", "first line\nsecond line"},
        {"-n looks like an option", "-n looks like an option"},
        {"ends with a separator;", "ends with a separator;"},
        {";", ";"},
        {"say \"hi\" and 'bye' `now` $HOME", "say \"hi\" and 'bye' `now` $HOME"},
        {"back\\slash \\n \\\\ end\\", "back\\slash \\n \\\\ end\\"},
        {"before\rafter\r\nend", "before\nafter\nend"},
        {"arrow \x1b[A then \x1b[31mred\x1b[0m \x1bOB", "arrow  then red "},
        {"C-c Enter #{pane_tty} ~/.x", "C-c Enter #{pane_tty} ~/.x"},
        {"interrupt \x03 tab\there del\x7f", "interrupt  tab\there del"},
        {"\x1b[200~/exit\x1b[201~ pasted", "/exit pasted"},
        {"café — ✓ 漢字", "café — ✓ 漢字"},
    };
    for (const auto &c : cases) EXPECT_TRUE(backend.send(c.text, pid)) << c.text;
    // Nothing to type is not an empty Enter.
    EXPECT_EQ(backend.deliver("\x1b[A\x03", pid).answer(), "the prompt holds nothing that can be typed; nothing was sent");
    ASSERT_TRUE(server.waitForRecords("main", cases.size()));
    // A further Enter would show as an extra record; give it a moment to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto got = server.records("main");
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].typed) << "case " << i;
    // Enter comes as a later key press, not in the same burst as the text. The gap is seen by the
    // recorder, which a busy machine may not run for a while (it then reads text and Enter at
    // once), so one clear gap shows the pause; sent together, every gap would be 0.
    const auto gaps = server.enterGaps("main");
    ASSERT_EQ(gaps.size(), cases.size());
    int clearGaps = 0;
    for (size_t i = 0; i < cases.size(); ++i)
        if (!cases[i].typed.empty() && gaps[i] >= 100) ++clearGaps;
    EXPECT_GE(clearGaps, 1);

    // Every delivery deleted its buffer.
    EXPECT_EQ(server.tmux({"list-buffers", "-F", "#{buffer_name}"}).output, "");
}

TEST_F(TmuxBackendTest, DeclinesProcessesOutsideItsServerPanes) {
    TmuxServer server;
    TmuxServer other;
    ASSERT_GT(server.startRecorder("main"), 0);
    const int32_t elsewhere = other.startRecorder("elsewhere");
    ASSERT_GT(elsewhere, 0);
    TmuxBackend backend(server.serverArgs());

    // Its terminal is a pane of another tmux server.
    ASSERT_TRUE(ttyPath(elsewhere).has_value());
    EXPECT_FALSE(backend.canHandle(elsewhere));

    const pid_t detached = spawnWithoutTerminal();
    ASSERT_GT(detached, 0);
    EXPECT_EQ(ttyPath(detached), std::nullopt);
    EXPECT_FALSE(backend.canHandle(detached));
    backend.send("nothing", detached); // logs and types nothing
    ::kill(detached, SIGKILL);
    ::waitpid(detached, nullptr, 0);

    // No server at all on the socket.
    TmuxBackend noServer({"-f", "/dev/null", "-S", server.socketPath() + ".none"});
    EXPECT_FALSE(noServer.canHandle(elsewhere));

    EXPECT_TRUE(other.records("elsewhere").empty());
}

// One refresh asks about every session: one pane list of the server answers the whole round, however
// long the round takes; outside a round the list is taken afresh once it is older than the reuse time.
TEST_F(TmuxBackendTest, ARoundOfQuestionsIsAnsweredFromOnePaneList) {
    TmuxServer server;
    const int32_t first = server.startRecorder("first");
    ASSERT_GT(first, 0);
    TmuxBackend backend(server.serverArgs(), TmuxTimeLimits{.paneListReuse = std::chrono::milliseconds(0)});

    backend.beginQuestionRound();
    EXPECT_TRUE(backend.canHandle(first));
    // A pane that appears after the round's list was taken is not seen until the next round: tmux
    // was not asked again.
    const int32_t later = server.startRecorder("later");
    ASSERT_GT(later, 0);
    EXPECT_FALSE(backend.canHandle(later));
    EXPECT_TRUE(backend.canHandle(first));
    backend.endQuestionRound();

    EXPECT_TRUE(backend.canHandle(later));
    backend.beginQuestionRound();
    EXPECT_TRUE(backend.canHandle(later));
    EXPECT_TRUE(backend.canHandle(first));
    backend.endQuestionRound();
}

TEST_F(TmuxBackendTest, SessionNamesThatReadAsTargetsDoNotRedirectThePrompt) {
    TmuxServer server;
    // "=x:0.0" means session "x" to tmux; "\$" is how tmux prints a "$" in a session name.
    const int32_t plain = server.startRecorder("x");
    const int32_t exact = server.startRecorder("=x");
    const int32_t dollar = server.startRecorder("$1");
    ASSERT_GT(plain, 0);
    ASSERT_GT(exact, 0);
    ASSERT_GT(dollar, 0);
    TmuxBackend backend(server.serverArgs());

    backend.send("for =x", exact);
    backend.send("for $1", dollar);
    ASSERT_TRUE(server.waitForRecords("=x", 1));
    ASSERT_TRUE(server.waitForRecords("$1", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.records("=x"), std::vector<std::string>{"for =x"});
    EXPECT_EQ(server.records("$1"), std::vector<std::string>{"for $1"});
    EXPECT_TRUE(server.records("x").empty());
}

TEST_F(TmuxBackendTest, APaneShowingItsScrollbackStillGetsThePromptSent) {
    TmuxServer server;
    const int32_t pid = server.startRecorder("main");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server.tmux({"copy-mode", "-t", "main"}).succeeded());
    ASSERT_EQ(server.tmux({"display-message", "-p", "-t", "main", "#{pane_in_mode}"}).output, "1\n");
    TmuxBackend backend(server.serverArgs());

    backend.send("while scrolled up", pid);
    ASSERT_TRUE(server.waitForRecords("main", 1));
    EXPECT_EQ(server.records("main"), std::vector<std::string>{"while scrolled up"});
    // The user's view of the pane is left as it was.
    EXPECT_EQ(server.tmux({"display-message", "-p", "-t", "main", "#{pane_in_mode}"}).output, "1\n");
}

TEST_F(TmuxBackendTest, SynchronizedPanesDoNotShareThePromptOrItsEnter) {
    TmuxServer server;
    const int32_t pid = server.startRecorder("main");
    ASSERT_GT(pid, 0);
    // A second pane in the same window, and the window typing into all its panes at once.
    ASSERT_TRUE(server.addRecorderPane("main", "neighbour"));
    ASSERT_TRUE(server.tmux({"set-option", "-w", "-t", "main", "synchronize-panes", "on"}).succeeded());
    TmuxBackend backend(server.serverArgs());

    backend.send("only for the agent", pid);
    ASSERT_TRUE(server.waitForRecords("main", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(server.records("main"), std::vector<std::string>{"only for the agent"});
    // Not even an empty line (an Enter) reached the other pane.
    EXPECT_TRUE(server.records("neighbour").empty());
}

namespace {

// Children of this process that still exist (running or not yet reaped).
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> out;
    const std::string self = std::to_string(::getpid());
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        QFile f(QString::fromStdString(entry.path().string() + "/stat"));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.readAll();
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 1).simplified().split(' ');
        if (fields.size() > 1 && fields[1].toStdString() == self) out.push_back(std::stoi(name));
    }
    return out;
}

} // namespace

TEST_F(TmuxBackendTest, AServerThatStopsAnsweringHoldsTheCallerOnlyBriefly) {
    using namespace std::chrono;
    TmuxServer server;
    const int32_t pid = server.startRecorder("main");
    ASSERT_GT(pid, 0);
    const int32_t serverPid = server.serverPid();
    ASSERT_GT(serverPid, 0);
    // Limits long enough that a call that waits for tmux stands apart from one that does not, however
    // busy the machine; a stopped server would hold a caller without them for ever.
    const TmuxTimeLimits limits{.command = 2s, .delivery = 4s, .paneListReuse = 2s, .unresponsivePause = 30s};
    TmuxBackend backend(server.serverArgs(), limits);
    ASSERT_TRUE(backend.canHandle(pid));
    const auto before = childProcesses();

    ::kill(serverPid, SIGSTOP);
    struct Resume {
        int32_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{serverPid};

    auto timed = [](auto &&call) {
        const auto start = steady_clock::now();
        call();
        return duration_cast<milliseconds>(steady_clock::now() - start);
    };
    // A view asking again right away is answered from the pane list just taken.
    bool handled = false;
    EXPECT_LT(timed([&] { handled = backend.canHandle(pid); }), limits.command / 2) << "tmux was asked again";
    EXPECT_TRUE(handled);

    std::this_thread::sleep_for(limits.paneListReuse);
    EXPECT_LT(timed([&] { handled = backend.canHandle(pid); }), 30s);
    EXPECT_FALSE(handled);
    // Then tmux is left alone for a while.
    EXPECT_LT(timed([&] { handled = backend.canHandle(pid); }), limits.command / 2) << "tmux was asked again";
    EXPECT_FALSE(handled);

    // A delivery gives up within its own limit.
    EXPECT_LT(timed([&] { backend.send("held", pid); }), 30s);
    // No tmux client is left running or unreaped.
    EXPECT_EQ(childProcesses(), before);
}

TEST(TmuxExecutable, TheLoginShellHoldsTheCallerOnlyOnce) {
    using namespace std::chrono;
    std::optional<std::string> installed;
    std::atomic<int> shellAsked{0};
    std::atomic<bool> shellFinds{false};
    TmuxLocator locator([&] { return installed; },
                        [&] {
                            ++shellAsked;
                            std::this_thread::sleep_for(3s); // a login shell reading its profile
                            return shellFinds ? std::optional<std::string>("/login/tmux") : std::nullopt;
                        },
                        200ms);
    auto waitUntil = [](auto &&done) {
        const auto deadline = steady_clock::now() + 60s;
        while (!done() && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return done();
    };
    auto timedFind = [&](std::optional<std::string> &out) {
        const auto start = steady_clock::now();
        out = locator.find();
        return steady_clock::now() - start;
    };

    // The first miss asks the shell on the spot; the calls after it do not.
    std::optional<std::string> got;
    timedFind(got);
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(shellAsked, 1);
    EXPECT_LT(timedFind(got), 1500ms) << "the shell was asked on the spot";
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(shellAsked, 1);

    // Later the shell is asked again, on a worker thread, and what it finds is kept.
    shellFinds = true;
    std::this_thread::sleep_for(250ms);
    EXPECT_LT(timedFind(got), 1500ms) << "the shell was asked on the spot";
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return locator.find() == std::optional<std::string>("/login/tmux"); }));
    EXPECT_EQ(shellAsked, 2);
    shellFinds = false;
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(locator.find(), "/login/tmux");
    EXPECT_EQ(shellAsked, 2);

    // Installed in a usual place: found at once without the shell.
    int asked = 0;
    TmuxLocator quick([] { return std::optional<std::string>("/usr/bin/tmux"); },
                      [&] {
                          ++asked;
                          return std::optional<std::string>();
                      });
    EXPECT_EQ(quick.find(), "/usr/bin/tmux");
    EXPECT_EQ(asked, 0);
    QThreadPool::globalInstance()->waitForDone();
}

TEST(TmuxExecutable, FoundAndKept) {
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP();
    EXPECT_EQ(tmuxExecutable(), "/usr/bin/tmux");
    EXPECT_EQ(tmuxExecutable(), "/usr/bin/tmux");
}

// The product talks to the user's own server, found the way tmux finds it: $TMUX_TMPDIR (with $TMUX
// unset) leads it to a test's server; no switch of its own can point it elsewhere.
TEST(TmuxDefaultServer, FoundThroughTmuxTmpdirAndASendReportsItsOutcome) {
    if (!TmuxServer::available()) GTEST_SKIP() << "tmux missing";
    TmuxServer server;
    const int32_t pid = server.startRecorder("main");
    ASSERT_GT(pid, 0);
    const QByteArray savedTmux = qgetenv("TMUX"), savedTmpdir = qgetenv("TMUX_TMPDIR");
    qunsetenv("TMUX");
    qputenv("TMUX_TMPDIR", QByteArray::fromStdString(server.tmuxTmpDir()));
    qputenv("WENLOW_TMUX_SOCKET", "/nonexistent/tmux.sock");
    TmuxBackend backend;
    const bool handled = backend.canHandle(pid);
    const bool sent = backend.send("through the default server", pid);
    server.tmux({"kill-server"});
    const bool sentWithoutServer = backend.send("nobody listens", pid);
    qunsetenv("WENLOW_TMUX_SOCKET");
    if (savedTmux.isNull()) qunsetenv("TMUX"); else qputenv("TMUX", savedTmux);
    if (savedTmpdir.isNull()) qunsetenv("TMUX_TMPDIR"); else qputenv("TMUX_TMPDIR", savedTmpdir);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(sent);
    EXPECT_FALSE(sentWithoutServer) << "a failed delivery is reported";
}

// Panes as Claude Code and Codex draw them, captured with their attributes.
TEST(AgentInputText, ReadsTheInputLineOfClaudeCodeAndCodex) {
    const std::string rule = "\x1b[38;5;244m" + [] {
        std::string r;
        for (int i = 0; i < 40; ++i) r += "\u2500";
        return r;
    }() + "\n\x1b[39m";
    const std::string claudeEcho = "\u276f hello there\n\n\u25cf Done.\n\n";
    const std::string claudeFooter = "  \x1b[38;5;220m\u23f5\u23f5 auto mode on\x1b[39m\n";
    const std::string codexFooter = "\n  \x1b[38;5;223mgpt-fake default\x1b[39m \u00b7 /tmp/proj\n";
    struct Case {
        const char *what;
        std::string screen;
        std::optional<std::string> input;
    } cases[] = {
        {"Claude Code, empty: a no-break space and its drawn cursor",
         claudeEcho + rule + "\u276f\u00a0\x1b[7m \x1b[0m\n" + rule + claudeFooter, ""},
        {"Claude Code, empty with a placeholder under its cursor",
         rule + "\x1b[38;5;246m\u276f\u00a0\x1b[7m\x1b[39mP\x1b[0;2m\x1b[39m\x1b[49mress up to edit queued messages\n" +
             rule,
         ""},
        {"Claude Code, its cursor on the one character typed", rule + "\u276f\u00a0\x1b[7mx\x1b[0m\n" + rule, "x"},
        {"Claude Code holding a command, its menu above",
         "  \u276f /clear     Start a new session\n" + rule + "\u276f\u00a0/clear\n" + rule + claudeFooter, "/clear"},
        {"Claude Code in its shell mode", rule + "! touch x\n" + rule, "touch x"},
        {"Claude Code, a long prompt wrapped", rule + "\u276f word word\n  word word\n  word\n" + rule,
         "word word   word word   word"},
        {"Claude Code, a paste with line breaks at both ends", rule + "\u276f\u00a0\n  :wq\n  \n" + rule, ":wq"},
        {"Claude Code, a long paste", rule + "\u276f [Pasted text #1][Pasted text #2]\n" + rule,
         "[Pasted text #1][Pasted text #2]"},
        {"Claude Code's echo of a sent prompt is not its input line", claudeEcho, std::nullopt},
        {"Codex, empty: the placeholder is dim",
         "\x1b[1m\u203a\x1b[0m \x1b[2mAsk Codex to do anything\x1b[0m\n" + codexFooter, ""},
        {"Codex, a colour numbered 2 is not dim", "\u203a \x1b[38;5;2mgreen\x1b[39m text\n" + codexFooter,
         "green text"},
        {"Codex, the last of its marks (its echo of a sent prompt is above)",
         "\u203a sent before\n\n\u203a codex codex\n  codex\n" + codexFooter, "codex codex   codex"},
        {"Codex, a long paste", "\u203a [Pasted Content 6000 chars]\n" + codexFooter, "[Pasted Content 6000 chars]"},
        {"a shell", "$ ls\nfile\n$ \n", std::nullopt},
        {"a \"!\" line without a rule above", "! not an input line\n", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(agentInputText(c.screen), c.input) << c.what;

    // A question with numbered choices: its cursor line is indented; a sent prompt's echo is not.
    EXPECT_TRUE(agentChoiceOpen(" Do you want to proceed?\n \x1b[38;5;153m\u276f 1. Yes\x1b[39m\n   2. No\n"));
    EXPECT_TRUE(agentChoiceOpen("  \u203a 1. Yes, proceed (y)\n    2. No\n"));
    EXPECT_FALSE(agentChoiceOpen("\u276f 1. do this first\n"));
    // Codex's approval draws its cursor at column 0, the next option below; its echo of a sent
    // numbered prompt has its input line below.
    EXPECT_TRUE(
        agentChoiceOpen("  Would you like to run the following command?\n\n\u203a 1. Yes, proceed (y)\n  2. No\n"));
    EXPECT_FALSE(
        agentChoiceOpen("\u203a 1. do this\n  2. then that\n\n\u203a \x1b[2mAsk Codex to do anything\x1b[0m\n"));
    EXPECT_FALSE(agentChoiceOpen("\u203a 1. only one line typed\n"));
    EXPECT_FALSE(agentChoiceOpen("  \u276f /clear     Start a new session\n" + rule + "\u276f\u00a0/clear\n"));
}

namespace {

// A small stand-in for Claude Code's input line: it asks for bracketed pastes, draws "❯ " and what
// was typed between two rules, sends a line on Enter (written to the file named first) unless it
// begins with "/", which it keeps with its menu open as Claude Code does after dropping an invisible
// first character, and erases the line on Ctrl-U. Given a second argument, it puts that text into
// the line as a paste begins, as a user typing into the pane at that moment would; given a third,
// it waits that many seconds before it acts on an Enter, as a busy agent does.
constexpr const char *kInputLineAgent = R"PY(import os, sys, time, tty
sent = open(sys.argv[1], "a")
# Typed by "the user" into the line the moment a paste begins.
typed_meanwhile = sys.argv[2] if len(sys.argv) > 2 else ""
# Seconds a busy agent takes before it acts on an Enter.
enter_delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0
tty.setraw(0)
line = ""
def draw():
    rule = "\u2500" * 40
    os.write(1, ("\x1b[?2004h\x1b[2J\x1b[H" + rule + "\r\n\u276f\u00a0" + line + "\r\n" + rule + "\r\n").encode())
draw()
while True:
    chunk = os.read(0, 65536)
    if not chunk:
        break
    text = chunk.decode("utf-8", "replace")
    if "\x1b[200~" in text:
        line += typed_meanwhile
    text = text.replace("\x1b[200~", "").replace("\x1b[201~", "")
    for ch in text:
        if ch == "\r":
            time.sleep(enter_delay)
            if line and not line.startswith("/"):
                sent.write(line + "\n"); sent.flush()
                line = ""
        elif ch == "\x15":
            line = ""
        elif ch >= " " and ch != "\u00ad":
            line += ch
    draw()
)PY";

} // namespace

// With an agent's input line on screen, a prompt counts as delivered only once it has left that
// line; one the agent keeps is taken out again (so the next one is not glued on), and a line already
// holding text is never typed into.
TEST_F(TmuxBackendTest, APromptIsDeliveredOnlyWhenItLeavesTheAgentsInputLine) {
    TmuxServer server;
    QTemporaryDir dir;
    const std::string script = dir.filePath(QStringLiteral("agent.py")).toStdString();
    const std::string sent = dir.filePath(QStringLiteral("sent")).toStdString();
    {
        QFile f(QString::fromStdString(script));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kInputLineAgent);
    }
    const int32_t pid = server.startSession("agent", {test::kPython, script, sent}, {}, dir.path().toStdString());
    ASSERT_GT(pid, 0);
    const auto input = [&] { return agentInputText(server.tmux({"capture-pane", "-p", "-e", "-t", "agent"}).output); };
    ASSERT_TRUE(test::waitFor([&] { return input() == ""; }, std::chrono::seconds(60)));
    const auto sentLines = [&] {
        QFile f(QString::fromStdString(sent));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    };
    TmuxBackend backend(server.serverArgs());

    EXPECT_EQ(backend.deliver("first prompt", pid).answer(), std::nullopt);
    EXPECT_EQ(sentLines(), "first prompt\n");

    const auto kept = backend.deliver("/exit", pid).answer();
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("kept the prompt in its input line"), std::string::npos) << *kept;
    EXPECT_EQ(input(), "");
    EXPECT_EQ(backend.deliver("next prompt", pid).answer(), std::nullopt);
    EXPECT_EQ(sentLines(), "first prompt\nnext prompt\n") << "nothing glued onto the next prompt";

    // Only characters the agent does not draw: nothing shows, so no Enter is pressed.
    const auto unseen = backend.deliver("\u00ad", pid).answer();
    ASSERT_TRUE(unseen);
    EXPECT_NE(unseen->find("did not show the prompt"), std::string::npos) << *unseen;
    EXPECT_EQ(sentLines(), "first prompt\nnext prompt\n");

    ASSERT_TRUE(server.tmux({"send-keys", "-t", "agent", "-l", "typed by the user"}).succeeded());
    ASSERT_TRUE(test::waitFor([&] { return input() == "typed by the user"; }, std::chrono::seconds(60)));
    const auto busy = backend.deliver("prompt", pid).answer();
    ASSERT_TRUE(busy);
    EXPECT_NE(busy->find("already holds text"), std::string::npos) << *busy;
    EXPECT_EQ(input(), "typed by the user");
    EXPECT_EQ(sentLines(), "first prompt\nnext prompt\n");
}

// The Enter is pressed only when the input line holds exactly what was typed: text the user typed
// into the pane during the paste is never sent glued to the prompt, and is left in the line.
TEST_F(TmuxBackendTest, NoEnterWhenTheInputLineHoldsMoreThanThePrompt) {
    TmuxServer server;
    QTemporaryDir dir;
    const std::string script = dir.filePath(QStringLiteral("agent.py")).toStdString();
    const std::string sent = dir.filePath(QStringLiteral("sent")).toStdString();
    {
        QFile f(QString::fromStdString(script));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kInputLineAgent);
    }
    const int32_t pid =
        server.startSession("agent", {test::kPython, script, sent, "git push --force "}, {}, dir.path().toStdString());
    ASSERT_GT(pid, 0);
    const auto input = [&] { return agentInputText(server.tmux({"capture-pane", "-p", "-e", "-t", "agent"}).output); };
    ASSERT_TRUE(test::waitFor([&] { return input() == ""; }, std::chrono::seconds(60)));
    TmuxBackend backend(server.serverArgs());

    const auto answer = backend.deliver("please summarise the diff", pid).answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("no Enter was pressed"), std::string::npos) << *answer;
    EXPECT_EQ(input(), "git push --force please summarise the diff");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(sent)) && QFile(QString::fromStdString(sent)).size() > 0);
}

TEST(InputHoldsTyped, OnlyThePromptOrThePastePlaceholder) {
    struct Case {
        const char *shown;
        const char *typed;
        bool holds;
    } cases[] = {
        {"hello world", "hello world", true},
        {"col1    col2", "col1\tcol2", true},                    // a tab drawn as spaces
        {"line one   line two", "line one\nline two", true},     // a line break drawn as an indented line
        {"a long wor   d wrapped", "a long word wrapped", true}, // wrapped inside a word
        {"ab", "a\u00adb", true},                                // a soft hyphen the agent drops
        {"git push --force please summarise the diff", "please summarise the diff", false},
        {"please summarise", "please summarise the diff", false}, // a paste not taken whole
        {"please summarise the diff!", "please summarise the diff", false},
        {"[Pasted text #1 +3 lines]", "four\nlines\nof\ntext", true},
        {"[Pasted text #4]", "one long line", true},
        {"[Pasted Content 23 chars]", "six thousand characters", true},
        {"[Pasted Content 8 chars]", "caf\u00e9\n\u00e9t\u00e9", true}, // characters, not bytes
        // Exactly our paste's placeholder: the user's own paste beside it, or in its place, is not ours.
        {"rm -rf [Pasted text #1 +3 lines]", "four\nlines\nof\ntext", false},
        {"[Pasted text #1 +3 lines][Pasted text #2 +3 lines]", "four\nlines\nof\ntext", false},
        {"[Pasted text #2 +1 line]", "four\nlines\nof\ntext", false},
        {"[Pasted Content 6000 chars]", "six thousand characters", false},
        // A decomposed accent is drawn composed.
        {"caf\u00e9", "cafe\u0301", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(inputHoldsTyped(c.shown, c.typed), c.holds) << c.shown;
    // Claude Code's shell mode takes a leading "!" as its mark.
    EXPECT_TRUE(inputHoldsTyped("touch x", "!touch x"));
}

namespace {

// A stand-in agent that shows a fixed screen (the file named second) and records, hex encoded,
// every byte it receives (in the file named first); with a third argument it starts a program of
// its own in its process group, as an agent opens an editor for its input.
constexpr const char *kFixedScreen = R"PY(import os, subprocess, sys, tty
record = open(sys.argv[1], "w")
tty.setraw(0)
if len(sys.argv) > 3:
    child = subprocess.Popen(["sleep", "60"])
screen = open(sys.argv[2], encoding="utf-8").read().replace("\n", "\r\n")
os.write(1, ("\x1b[?2004h\x1b[2J\x1b[H" + screen).encode())
while True:
    chunk = os.read(0, 4096)
    if not chunk:
        break
    record.write(chunk.hex()); record.flush()
)PY";

std::string rule() {
    std::string r;
    for (int i = 0; i < 40; ++i)
        r += "\u2500";
    return r;
}

} // namespace

// Only the agent's own empty input line is typed into; every other screen is refused with its
// reason, and not one key reaches the pane.
TEST_F(TmuxBackendTest, NothingIsTypedIntoAScreenThatIsNotTheAgentsEmptyInputLine) {
    struct Case {
        const char *what;
        std::string screen;
        const char *reason;
        bool withProgram = false;
    } cases[] = {
        {"Claude Code's transcript view",
         "\n\n\x1b[2m" + rule() + "\x1b[0m\n  Showing detailed transcript \u00b7 ctrl+o to toggle\n",
         "transcript view"},
        {"Claude Code's /resume picker",
         "\u2594\u2594\u2594\u2594\n  Resume session\n  \u2315 type to search\n    proj\n  ctrl+a to show all projects "
         "\u00b7 esc to close\n",
         "list to pick from"},
        {"an editor the agent opened", "~\n~\n\"/tmp/claude-prompt.md\" 0L, 0B\n",
         "sleep is open in the agent's terminal", true},
        {"a screen not recognised", "$ \n", "input line is not on its screen"},
        {"a list under a rule, not boxed", rule() + "\n\u276f earlier conversation\n  another one\n",
         "input line is not on its screen"},
        {"Codex asking for approval",
         "  Would you like to run the following command?\n\n  $ touch x\n\n\u203a 1. Yes, proceed (y)\n  2. Yes, and "
         "don't ask "
         "again (a)\n  3. No, and tell Codex what to do differently (esc)\n",
         "asking a question"},
        {"Claude Code asking for permission", " Do you want to proceed?\n \u276f 1. Yes\n   2. No\n",
         "asking a question"},
        {"text left in the input line", rule() + "\n\u276f half typed\n" + rule() + "\n", "already holds text"},
    };
    TmuxServer server;
    QTemporaryDir dir;
    const std::string script = dir.filePath(QStringLiteral("screen.py")).toStdString();
    {
        QFile f(QString::fromStdString(script));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kFixedScreen);
    }
    TmuxBackend backend(server.serverArgs());
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "s" + std::to_string(n++);
        const std::string screenFile = dir.filePath(QString::fromStdString(name + ".screen")).toStdString();
        const std::string record = dir.filePath(QString::fromStdString(name + ".rec")).toStdString();
        {
            QFile f(QString::fromStdString(screenFile));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::fromStdString(c.screen));
        }
        std::vector<std::string> argv{test::kPython, script, record, screenFile};
        if (c.withProgram) argv.push_back("with-program");
        const int32_t pid = server.startSession(name, argv, {}, dir.path().toStdString());
        ASSERT_GT(pid, 0);
        // The screen is drawn (and the program started) before the prompt comes.
        ASSERT_TRUE(test::waitFor(
            [&] {
                const std::string shown = server.tmux({"capture-pane", "-p", "-t", name}).output;
                return shown.find_first_not_of(" \n") != std::string::npos &&
                       (!c.withProgram || programBesideInForeground(pid));
            },
            std::chrono::seconds(60)));
        const auto answer = backend.deliver("a prompt", pid).answer();
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find(c.reason), std::string::npos) << *answer;
        EXPECT_NE(answer->find("nothing was"), std::string::npos) << *answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        QFile f(QString::fromStdString(record));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray()) << "keys reached the pane";
    }
}

// A busy agent that acts on the Enter seconds later still has its prompt reported delivered, not
// taken back into "nothing was sent" (the prompt is then in its record once).
TEST_F(TmuxBackendTest, AnAgentThatActsOnTheEnterLateGetsThePromptDelivered) {
    TmuxServer server;
    QTemporaryDir dir;
    const std::string script = dir.filePath(QStringLiteral("agent.py")).toStdString();
    const std::string sent = dir.filePath(QStringLiteral("sent")).toStdString();
    {
        QFile f(QString::fromStdString(script));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kInputLineAgent);
    }
    const int32_t pid =
        server.startSession("agent", {test::kPython, script, sent, "", "3.5"}, {}, dir.path().toStdString());
    ASSERT_GT(pid, 0);
    const auto input = [&] { return agentInputText(server.tmux({"capture-pane", "-p", "-e", "-t", "agent"}).output); };
    ASSERT_TRUE(test::waitFor([&] { return input() == ""; }, std::chrono::seconds(60)));
    TmuxBackend backend(server.serverArgs());

    EXPECT_EQ(backend.deliver("take your time", pid).answer(), std::nullopt);
    QFile f(QString::fromStdString(sent));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "take your time\n");
}

// A pane kept after its program ended (remain-on-exit) keeps its tty's name: the live pane holding
// the agent's process is the one typed into.
TEST(PaneHoldingProcess, TheLivePaneOfTheAgentsProcessNotADeadOneWithTheSameTty) {
    const std::string list = "/dev/pts/3\t%1\t1\t100\n"
                             "/dev/pts/4\t%2\t0\t200\n"
                             "/dev/pts/3\t%7\t0\t300\n";
    struct Case {
        const char *what;
        std::string tty;
        std::vector<int32_t> lineage;
        std::optional<std::string> pane;
    } cases[] = {
        {"the agent under the live pane's shell", "/dev/pts/3", {310, 305, 300, 1}, "%7"},
        {"lineage unknown: the live pane", "/dev/pts/3", {}, "%7"},
        {"no pane with that tty", "/dev/pts/9", {900}, std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(paneHoldingProcess(list, c.tty, c.lineage), c.pane) << c.what;
    EXPECT_EQ(paneHoldingProcess("/dev/pts/3\t%1\t1\t100\n", "/dev/pts/3", {100}), std::nullopt)
        << "a dead pane is never typed into";
    // Two live panes sharing a tty (a server's stale entry): the one holding the process.
    EXPECT_EQ(paneHoldingProcess("/dev/pts/5\t%3\t0\t50\n/dev/pts/5\t%4\t0\t60\n", "/dev/pts/5", {61, 60}), "%4");
}

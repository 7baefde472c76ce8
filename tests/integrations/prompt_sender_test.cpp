#include "integrations/prompt_sender.h"

#include "control_socket_server.h"
#include "integrations/opencode_control_client.h"
#include "integrations/process_terminal.h"
#include "integrations/tmux_backend.h"
#include "platform/paths.h"
#include "support/agents.h"
#include "support/temp_home.h"
#include "tmux_fixture.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace wenlow;
using wenlow::test::ControlSocketServer;
using wenlow::test::TmuxServer;

namespace {

class FakeBackend : public TerminalBackend {
public:
    FakeBackend(std::string name, bool accepts, std::vector<std::string> &log) : m_name(std::move(name)), m_accepts(accepts), m_log(log) {}
    std::string name() const override { return m_name; }
    bool canHandle(int32_t) override {
        m_log.push_back("can " + m_name);
        return m_accepts;
    }
    bool send(const std::string &text, int32_t) override {
        m_log.push_back("send " + m_name + " " + text);
        return true;
    }

private:
    std::string m_name;
    bool m_accepts;
    std::vector<std::string> &m_log;
};

Session session(AgentKind agent, int32_t pid, std::string id = "s1") {
    Session s;
    s.agent = agent;
    s.pid = pid;
    s.id = std::move(id);
    return s;
}

// A process whose command line reads as Claude Code's, in a session of its own (no terminal, so
// nothing else holds a terminal's foreground): the sender's checks pass on to the backends.
class ClaudeLookalike {
public:
    // `program` runs with `args` under a link named "claude".
    explicit ClaudeLookalike(const char *program = "/bin/sleep", std::vector<std::string> args = {"60"}) {
        const std::string link = m_dir.path().toStdString() + "/claude";
        std::filesystem::create_symlink(program, link);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        args.insert(args.begin(), link);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, link.c_str(), nullptr, &attr, argv.data(), environ) != 0) m_pid = 0;
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns once the child's exec has begun, and the kernel fills in the new
        // argument vector a little later: until then /proc shows no command line to classify.
        if (m_pid > 0)
            test::waitFor(
                [this] { return !test::TempHome::read(QStringLiteral("/proc/%1/cmdline").arg(m_pid)).isEmpty(); },
                std::chrono::seconds(60));
    }
    ~ClaudeLookalike() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    int32_t pid() const { return m_pid; }

private:
    QTemporaryDir m_dir;
    pid_t m_pid = 0;
};

// Takes every session; the first canHandle waits until the test opens the gate, as a question to a
// slow terminal would. Counts the questions and records what was typed.
class GatedBackend : public TerminalBackend {
public:
    std::string name() const override { return "gated"; }
    bool canHandle(int32_t) override {
        std::unique_lock lock(m_mutex);
        if (++m_asked == 1) {
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
        }
        return true;
    }
    bool send(const std::string &text, int32_t) override {
        std::lock_guard lock(m_mutex);
        m_typed.push_back(text);
        m_changed.notify_all();
        return true;
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Whether `done` became true within a generous deadline.
    template <typename Pred> bool waitFor(Pred done) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return done(*this); });
    }
    // Runs `change` (a worker's answer reaching the test) under the lock and wakes waitFor.
    template <typename F> void record(F change) {
        std::lock_guard lock(m_mutex);
        change();
        m_changed.notify_all();
    }
    int asked() const { return m_asked; } // with the lock held (in waitFor) or after the rounds
    const std::vector<std::string> &typed() const { return m_typed; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_asked = 0;
    std::vector<std::string> m_typed;
};

std::unique_ptr<PromptSender> senderWithTmux(const TmuxServer &server) {
    std::vector<std::unique_ptr<TerminalBackend>> backends;
    backends.push_back(std::make_unique<TmuxBackend>(server.serverArgs()));
    return std::make_unique<PromptSender>(std::move(backends));
}

} // namespace

TEST(PromptSender, BackendsInOrderOfPreference) {
    PromptSender sender;
    std::vector<std::string> names;
    for (const auto &b : sender.terminalBackends()) names.push_back(b->name());
    EXPECT_EQ(names, (std::vector<std::string>{"tmux", "iTerm2", "Terminal", "Ghostty"}));
}

TEST(PromptSender, FirstAcceptingBackendWinsAndIsAskedAfresh) {
    std::vector<std::string> log;
    std::vector<std::unique_ptr<TerminalBackend>> backends;
    backends.push_back(std::make_unique<FakeBackend>("a", false, log));
    backends.push_back(std::make_unique<FakeBackend>("b", true, log));
    backends.push_back(std::make_unique<FakeBackend>("c", true, log));
    PromptSender sender(std::move(backends));
    ASSERT_NE(sender.backend(7), nullptr);
    EXPECT_EQ(sender.backend(7)->name(), "b");
    EXPECT_EQ(log, (std::vector<std::string>{"can a", "can b", "can a", "can b"}));
}

TEST(PromptSender, CursorAndVanishedProcessesReceiveNothing) {
    std::vector<std::string> log;
    std::vector<std::unique_ptr<TerminalBackend>> backends;
    backends.push_back(std::make_unique<FakeBackend>("any", true, log));
    PromptSender sender(std::move(backends));

    const Session cursor = session(AgentKind::cursor, ::getpid());
    EXPECT_FALSE(sender.canSend(cursor));
    sender.send("hi", cursor);
    sender.compact(cursor);

    // This test program is not Claude Code, and a dead pid is nothing at all.
    for (int32_t pid : {static_cast<int32_t>(::getpid()), 0, -5}) {
        const Session claude = session(AgentKind::claude, pid);
        EXPECT_FALSE(sender.canSend(claude)) << pid;
        sender.send("hi", claude);
        sender.compact(claude);
    }
    for (const auto &entry : log) EXPECT_EQ(entry.rfind("send", 0), std::string::npos) << entry;
}

TEST(PromptSender, DeliversToClaudeInTmuxByPid) {
    if (!TmuxServer::available()) GTEST_SKIP() << "tmux or /usr/bin/python3 missing";
    TmuxServer server;
    const int32_t claudePid = server.startRecorder("claude");
    const int32_t otherPid = server.startRecorder("other", /*asClaude=*/false);
    ASSERT_GT(claudePid, 0);
    ASSERT_GT(otherPid, 0);
    auto sender = senderWithTmux(server);

    const Session claude = session(AgentKind::claude, claudePid);
    EXPECT_TRUE(sender->canSend(claude));
    sender->send("explain\nthis -x;", claude);
    sender->compact(claude);
    ASSERT_TRUE(server.waitForRecords("claude", 2));
    EXPECT_EQ(server.records("claude"), (std::vector<std::string>{"explain\nthis -x;", "/compact"}));

    // The pane's process is not the agent the session names (its id went to another program).
    const Session reused = session(AgentKind::claude, otherPid);
    EXPECT_FALSE(sender->canSend(reused));
    sender->send("secret", reused);
    // ... and a Codex session does not match a Claude Code process.
    EXPECT_FALSE(sender->canSend(session(AgentKind::codex, claudePid)));
    sender->send("wrong agent", session(AgentKind::codex, claudePid));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(server.records("other").empty());
    EXPECT_EQ(server.records("claude").size(), 2u);
}

TEST(PromptSender, NothingIsTypedForAnAgentThatLostItsTerminalsForeground) {
    if (!TmuxServer::available()) GTEST_SKIP() << "tmux or /usr/bin/python3 missing";
    TmuxServer server;
    const int32_t agentPid = server.startRecorderBehindBackgroundAgent("suspended");
    ASSERT_GT(agentPid, 0);
    struct Reap {
        int32_t pid;
        ~Reap() { ::kill(pid, SIGKILL); }
    } reap{agentPid};
    auto sender = senderWithTmux(server);

    // The agent still runs and its terminal is a pane, but the pane's keys go to another program.
    const Session claude = session(AgentKind::claude, agentPid);
    ASSERT_TRUE(sender->backend(agentPid) != nullptr);
    EXPECT_FALSE(sender->canSend(claude));
    sender->send("rm -rf build", claude);
    sender->compact(claude);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(server.records("suspended").empty());
}

// A session whose process nothing ties to a conversation: its pane is reachable, but what is typed
// might land in a conversation the user did not mean; the composer and the assistant are told why.
TEST(PromptSender, NothingIsTypedIntoASessionWhoseConversationIsUnknown) {
    if (!TmuxServer::available()) GTEST_SKIP() << "tmux or /usr/bin/python3 missing";
    TmuxServer server;
    const int32_t claudePid = server.startRecorder("claude");
    ASSERT_GT(claudePid, 0);
    auto sender = senderWithTmux(server);

    Session untied = session(AgentKind::claude, claudePid);
    untied.conversationUnknown = true;
    const SendCheck check = sender->checkSend(untied);
    EXPECT_FALSE(check.can);
    EXPECT_NE(check.why.find("not known yet which conversation"), std::string::npos) << check.why;
    std::optional<std::optional<std::string>> answer;
    sender->deliver("secret", untied, [&](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
    ASSERT_TRUE(answer && *answer);
    EXPECT_NE((*answer)->find("nothing was sent"), std::string::npos) << **answer;

    // Once tied, the same process takes prompts: the first text its pane records is this one.
    sender->send("tied now", session(AgentKind::claude, claudePid));
    ASSERT_TRUE(server.waitForRecords("claude", 1));
    EXPECT_EQ(server.records("claude"), (std::vector<std::string>{"tied now"}));
}

// An agent run for one prompt from its command line reads no terminal: nothing is typed for it, and
// the reason says what it is, not that it ended.
TEST(PromptSender, AHeadlessAgentRunTakesNoPromptAndSaysWhy) {
    struct Case {
        AgentKind agent;
        std::vector<std::string> argv;
        bool headless;
    };
    const Case cases[] = {
        {AgentKind::claude, {"claude", "-p", "fix it"}, true},
        {AgentKind::claude, {"claude", "--model", "x", "--print", "fix it"}, true},
        {AgentKind::claude, {"claude", "--print=true"}, true},
        {AgentKind::claude, {"claude"}, false},
        {AgentKind::claude, {"claude", "--resume", "abc"}, false},
        {AgentKind::claude, {"claude", "--", "-p"}, false},         // a prompt that reads "-p"
        {AgentKind::claude, {"claude", "explain -p to me"}, false}, // one argument
        {AgentKind::codex, {"codex", "exec", "fix it"}, true},
        {AgentKind::codex, {"codex", "e", "fix it"}, true},
        {AgentKind::codex, {"codex", "-p"}, false},
        {AgentKind::codex, {"codex", "resume", "--last"}, false},
        // Codex's own options before its subcommand, with their values.
        {AgentKind::codex, {"codex", "-c", "model=\"o3\"", "exec", "fix it"}, true},
        {AgentKind::codex, {"codex", "--config=a=1", "-m", "exec", "e"}, true}, // "-m exec": the model
        {AgentKind::codex, {"codex", "--search", "-C", "/w", "e", "fix it"}, true},
        {AgentKind::codex, {"codex", "-m", "exec"}, false},                     // a model named "exec"
        {AgentKind::codex, {"codex", "-c", "x=1", "fix exec"}, false},          // a prompt
        {AgentKind::codex, {"codex", "--", "exec"}, false},                     // a prompt that reads "exec"
    };
    for (const Case &c : cases) {
        const auto why = headlessRunReason(c.argv, c.agent);
        EXPECT_EQ(why.has_value(), c.headless) << c.argv.back();
    }

    // A live one that a terminal backend would take: refused before any backend is asked.
    ClaudeLookalike printing("/usr/bin/python3", {"-c", "import time; time.sleep(60)", "-p", "nested prompt"});
    ASSERT_GT(printing.pid(), 0);
    ASSERT_TRUE(
        test::waitFor([&] { return processRunsAgent(printing.pid(), AgentKind::claude); }, std::chrono::seconds(60)));
    std::vector<std::string> log;
    std::vector<std::unique_ptr<TerminalBackend>> backends;
    backends.push_back(std::make_unique<FakeBackend>("any", true, log));
    PromptSender sender(std::move(backends));
    const Session s = session(AgentKind::claude, printing.pid());
    const SendCheck check = sender.checkSend(s);
    EXPECT_FALSE(check.can);
    EXPECT_NE(check.why.find("print mode"), std::string::npos) << check.why;
    std::optional<std::optional<std::string>> answer;
    sender.deliver("hello", s, [&](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
    ASSERT_TRUE(answer && *answer);
    EXPECT_NE((*answer)->find("print mode"), std::string::npos) << **answer;
    EXPECT_EQ((*answer)->find("no longer running"), std::string::npos) << **answer;
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string &l) { return l.rfind("send", 0) == 0; }));
}

// Two processes hold one conversation: nothing is typed into either until the user picks a terminal,
// and the reason names the other one's terminal.
TEST(PromptSender, ASharedConversationTakesPromptsOnlyInThePickedTerminal) {
    ClaudeLookalike claude;
    ASSERT_GT(claude.pid(), 0);
    ASSERT_TRUE(
        test::waitFor([&] { return processRunsAgent(claude.pid(), AgentKind::claude); }, std::chrono::seconds(60)));
    std::vector<std::string> log;
    std::vector<std::unique_ptr<TerminalBackend>> backends;
    backends.push_back(std::make_unique<FakeBackend>("any", true, log));
    PromptSender sender(std::move(backends));
    Session s = session(AgentKind::claude, claude.pid());
    s.name = "Claude Code";
    s.sharedWith = {"pts/5"};
    const SendCheck check = sender.checkSend(s);
    EXPECT_FALSE(check.can);
    EXPECT_NE(check.why.find("another Claude Code holds this conversation too (pts/5)"), std::string::npos)
        << check.why;
    std::optional<std::optional<std::string>> answer;
    sender.deliver("hello", s, [&](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
    ASSERT_TRUE(answer && *answer);
    EXPECT_NE((*answer)->find("nothing was sent"), std::string::npos) << **answer;
    EXPECT_TRUE(log.empty()) << "no terminal was even asked";

    s.terminalPicked = true;
    EXPECT_TRUE(sender.checkSend(s).can);
    answer.reset();
    sender.deliver("hello", s, [&](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(log.back(), "send any hello");
}

TEST(PromptSender, OpenCodeGoesThroughTheControlSocket) {
    wenlow::test::TempHome home;
    ASSERT_TRUE(paths::ensureAppFolder());
    PromptSender sender(std::vector<std::unique_ptr<TerminalBackend>>{});
    const Session oc = session(AgentKind::opencode, 4242, "opencode:ses_abc");

    EXPECT_FALSE(sender.canSend(oc));
    sender.send("lost", oc); // no socket: logged, nothing else
    QThreadPool::globalInstance()->waitForDone();

    {
        ControlSocketServer plugin(openCodeControlSocketPath(4242).toStdString(), ControlSocketServer::Mode::answerOk);
        ASSERT_TRUE(plugin.ok());
        EXPECT_TRUE(sender.canSend(oc));
        sender.send("hello\nthere", oc);
        QThreadPool::globalInstance()->waitForDone();
        sender.compact(oc);
        QThreadPool::globalInstance()->waitForDone();
        const auto requests = plugin.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0], R"({"session_id":"ses_abc","text":"hello\nthere","type":"prompt"})");
        EXPECT_EQ(requests[1], R"({"session_id":"ses_abc","type":"compact"})");
    }

    // A socket file left by a crashed OpenCode still counts as a path; the delivery fails quietly.
    ControlSocketServer::makeStale(openCodeControlSocketPath(4242).toStdString());
    EXPECT_TRUE(sender.canSend(oc));
    sender.send("nobody", oc);
    QThreadPool::globalInstance()->waitForDone();
}

// A stopped OpenCode answers its plugin's socket only once it runs again, and then runs the prompt:
// nothing is sent to it meanwhile, and the composer hears why. Suspended in its terminal (Ctrl-Z),
// the reason is the terminal agents' own.
TEST(PromptSender, NothingIsSentToAStoppedOpenCode) {
    wenlow::test::TempHome home;
    ASSERT_TRUE(paths::ensureAppFolder());
    PromptSender sender(std::vector<std::unique_ptr<TerminalBackend>>{});
    auto deliver = [&](const Session &s) {
        auto answer = std::make_shared<std::optional<std::string>>("<no answer>");
        sender.deliver("hi", s, [answer](DeliveryOutcome a_) { auto a = a_.answer(); *answer = std::move(a); });
        QThreadPool::globalInstance()->waitForDone();
        return *answer;
    };
    struct Case {
        const char *what;
        int32_t pid;
        const char *reason;
    };
    std::vector<Case> cases;
    // Without a terminal, stopped by a signal.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char arg0[] = "sleep", arg1[] = "60";
    char *argv[] = {arg0, arg1, nullptr};
    pid_t lone = -1;
    ASSERT_EQ(posix_spawn(&lone, "/bin/sleep", nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    cases.push_back({"stopped without a terminal", lone, "the agent's process is stopped"});
    // In a terminal whose foreground went to another program (as after Ctrl-Z and the shell's return).
    std::unique_ptr<TmuxServer> server;
    if (TmuxServer::available()) {
        server = std::make_unique<TmuxServer>();
        const int32_t behind = server->startRecorderBehindBackgroundAgent("oc");
        ASSERT_GT(behind, 0);
        cases.push_back({"suspended in its terminal", behind, "the agent is not in the foreground of its terminal"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Session oc = session(AgentKind::opencode, c.pid, "opencode:ses_abc");
        ControlSocketServer plugin(openCodeControlSocketPath(c.pid).toStdString(), ControlSocketServer::Mode::answerOk);
        ASSERT_TRUE(plugin.ok());
        EXPECT_TRUE(sender.canSend(oc));
        ASSERT_EQ(::kill(c.pid, SIGSTOP), 0);
        ASSERT_TRUE(test::waitFor([&] { return processIsStopped(c.pid); }, std::chrono::seconds(60)));
        EXPECT_EQ(sender.checkSend(oc), SendCheck(false, c.reason));
        EXPECT_EQ(deliver(oc), std::string(c.reason) + "; nothing was sent");
        sender.send("hi", oc);
        QThreadPool::globalInstance()->waitForDone();
        EXPECT_TRUE(plugin.requests().empty());
        // Running again, it takes prompts.
        ::kill(c.pid, SIGCONT);
        ASSERT_TRUE(test::waitFor([&] { return !processIsStopped(c.pid); }, std::chrono::seconds(60)));
        EXPECT_EQ(deliver(oc), std::nullopt);
        EXPECT_EQ(plugin.requests().size(), 1u);
        ::kill(c.pid, SIGKILL);
    }
    ::waitpid(lone, nullptr, 0);
}

// What the bridge answers comes from here: a delivery reports whether the session took the text.
TEST(PromptSender, DeliveryReportsWhetherTheTextWasTaken) {
    wenlow::test::TempHome home;
    ASSERT_TRUE(paths::ensureAppFolder());
    PromptSender sender(std::vector<std::unique_ptr<TerminalBackend>>{});
    struct Outcome {
        std::mutex m;
        std::vector<std::optional<std::string>> answers;
    };
    auto outcome = std::make_shared<Outcome>();
    auto deliver = [&](const std::string &text, const Session &s) {
        sender.deliver(text, s, [outcome](DeliveryOutcome a_) { auto a = a_.answer();
            std::lock_guard g(outcome->m);
            outcome->answers.push_back(std::move(a));
        });
        QThreadPool::globalInstance()->waitForDone();
        std::lock_guard g(outcome->m);
        if (outcome->answers.empty()) return std::optional<std::string>("<no answer>");
        auto a = outcome->answers.back();
        outcome->answers.clear();
        return a;
    };
    const Session oc = session(AgentKind::opencode, 4243, "opencode:ses_abc");
    const std::string path = openCodeControlSocketPath(4243).toStdString();
    {
        ControlSocketServer plugin(path, ControlSocketServer::Mode::answerOk);
        ASSERT_TRUE(plugin.ok());
        EXPECT_EQ(deliver("hi", oc), std::nullopt);
    }
    {
        // A starved OpenCode confirms late; the prompt it took is not reported as lost.
        ControlSocketServer plugin(path, ControlSocketServer::Mode::lateOk);
        ASSERT_TRUE(plugin.ok());
        EXPECT_EQ(deliver("late", oc), std::nullopt);
    }
    {
        ControlSocketServer plugin(path, ControlSocketServer::Mode::answerFalse);
        ASSERT_TRUE(plugin.ok());
        const auto refused = deliver("hi", oc);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("could not hand the prompt"), std::string::npos) << *refused;
    }
    // A socket left by a crashed OpenCode: nothing was typed, and the answer says so.
    ControlSocketServer::makeStale(path);
    const auto stale = deliver("hi", oc);
    ASSERT_TRUE(stale);
    EXPECT_NE(stale->find("not listening"), std::string::npos) << *stale;

    // A terminal agent that no backend reaches, and one whose process is gone.
    const auto gone = deliver("hi", session(AgentKind::claude, 999999));
    ASSERT_TRUE(gone);
    EXPECT_NE(gone->find("no longer running"), std::string::npos) << *gone;
    EXPECT_TRUE(deliver("hi", session(AgentKind::cursor, 1)).has_value());

    if (!TmuxServer::available()) return;
    TmuxServer server;
    const int32_t claudePid = server.startRecorder("claude");
    ASSERT_GT(claudePid, 0);
    auto tmuxSender = senderWithTmux(server);
    std::optional<std::string> typed = std::string("<no answer>");
    tmuxSender->deliver("typed", session(AgentKind::claude, claudePid), [&](DeliveryOutcome a_) { auto a = a_.answer(); typed = a; });
    EXPECT_EQ(typed, std::nullopt);
    // The pane is still there but its server is gone: the paste fails, and that is reported.
    server.tmux({"kill-server"});
    std::optional<std::string> failed;
    tmuxSender->deliver("lost", session(AgentKind::claude, claudePid), [&](DeliveryOutcome a_) { auto a = a_.answer(); failed = a; });
    EXPECT_TRUE(failed.has_value());
}

// The monitor asks whether every session can take a prompt after each pass; a prompt the user sends
// meanwhile goes out at once, even while a question to a slow terminal is held.
TEST(PromptSender, ADeliveryNeverWaitsBehindCanSendQuestions) {
    ClaudeLookalike claude;
    ASSERT_GT(claude.pid(), 0);
    auto owned = std::make_unique<GatedBackend>();
    GatedBackend &backend = *owned;
    std::vector<std::unique_ptr<TerminalBackend>> backends;
    backends.push_back(std::move(owned));
    PromptSender sender(std::move(backends));
    struct OpenAtEnd {
        GatedBackend &b;
        ~OpenAtEnd() { b.open(); } // before the sender waits for its threads
    } openAtEnd{backend};

    std::vector<Session> sessions;
    for (int i = 0; i < 5; ++i) sessions.push_back(session(AgentKind::claude, claude.pid(), "s" + std::to_string(i)));
    SendChecks answers;
    bool answered = false;
    sender.canSendInBackground(sessions, [&](SendChecks a) {
        backend.record([&] {
            answers = std::move(a);
            answered = true;
        });
    });
    ASSERT_TRUE(backend.waitFor([](GatedBackend &b) { return b.asked() == 1; })) << "the round's first question";

    std::optional<std::optional<std::string>> delivered;
    sender.deliverInBackground("now", sessions[0], [&](DeliveryOutcome a_) { auto a = a_.answer(); backend.record([&] { delivered = std::move(a); }); });
    ASSERT_TRUE(backend.waitFor([&](GatedBackend &) { return delivered.has_value(); })) << "the delivery waited";
    EXPECT_EQ(*delivered, std::nullopt);
    EXPECT_EQ(backend.typed(), (std::vector<std::string>{"now"}));
    EXPECT_TRUE(backend.waitFor([&](GatedBackend &) { return !answered; })) << "the round is still held";

    backend.open();
    ASSERT_TRUE(backend.waitFor([&](GatedBackend &) { return answered; }));
    EXPECT_EQ(answers.size(), sessions.size());
    for (const auto &[id, can] : answers) EXPECT_TRUE(can) << id;
    EXPECT_EQ(backend.asked(), 1 + 1 + 4); // the round's five and the delivery's own
}

// Rounds asked while one is under way wait as one: each session is asked once, as last described,
// and every caller hears about the sessions it asked for.
TEST(PromptSender, CanSendRoundsNeverPileUp) {
    ClaudeLookalike claude;
    ASSERT_GT(claude.pid(), 0);
    auto owned = std::make_unique<GatedBackend>();
    GatedBackend &backend = *owned;
    std::vector<std::unique_ptr<TerminalBackend>> backends;
    backends.push_back(std::move(owned));
    PromptSender sender(std::move(backends));
    struct OpenAtEnd {
        GatedBackend &b;
        ~OpenAtEnd() { b.open(); }
    } openAtEnd{backend};

    const int32_t pid = claude.pid();
    std::vector<SendChecks> answers(4);
    int answered = 0;
    auto ask = [&](size_t round, std::vector<Session> sessions) {
        sender.canSendInBackground(std::move(sessions), [&, round](SendChecks a) {
            backend.record([&] {
                answers[round] = std::move(a);
                ++answered;
            });
        });
    };
    const Session a = session(AgentKind::claude, pid, "a"), b = session(AgentKind::claude, pid, "b"),
                  c = session(AgentKind::claude, pid, "c"), d = session(AgentKind::claude, pid, "d");
    ask(0, {a, b, c});
    ASSERT_TRUE(backend.waitFor([](GatedBackend &g) { return g.asked() == 1; }));
    ask(1, {a, b, c});
    ask(2, {a, b, session(AgentKind::claude, 0, "c")}); // c's process ended meanwhile
    ask(3, {a, b, d});
    backend.open();
    ASSERT_TRUE(backend.waitFor([&](GatedBackend &) { return answered == 4; }));

    // Three questions for the first round, then one each for a, b and d (c no longer reaches a terminal).
    EXPECT_EQ(backend.asked(), 3 + 3);
    // A session that cannot take a prompt says why.
    const SendCheck ended{false, "the session's process is no longer running"};
    using Answers = SendChecks;
    EXPECT_EQ(answers[0], (Answers{{"a", true}, {"b", true}, {"c", true}}));
    EXPECT_EQ(answers[1], (Answers{{"a", true}, {"b", true}, {"c", ended}}));
    EXPECT_EQ(answers[2], (Answers{{"a", true}, {"b", true}, {"c", ended}}));
    EXPECT_EQ(answers[3], (Answers{{"a", true}, {"b", true}, {"d", true}}));
}

TEST(PromptSender, RelayedTextsThatAnAgentWouldRunAsACommandAreRefused) {
    struct Case {
        AgentKind agent;
        std::string text;
        const char *refusal; // a part of the refusal, or none
    } cases[] = {
        {AgentKind::codex, "!touch x", "shell command"},
        {AgentKind::codex, "  !ls", "shell command"},
        {AgentKind::codex, "\x1b!ls", nullptr},
        {AgentKind::codex, "\t!ls", "shell command"},
        {AgentKind::codex, "say !hi", nullptr},
        {AgentKind::codex, "", nullptr},
        {AgentKind::claude, "!touch x", "shell command"},
        {AgentKind::opencode, "!touch x", nullptr},
        // Slash commands, known or not (an unknown one is refused by the agent, never sent).
        {AgentKind::claude, "/clear", "\"/clear\" as one of its own commands"},
        {AgentKind::claude, "  /compact focus on tests", "\"/compact\""},
        {AgentKind::claude, "\n/exit", "\"/exit\""},
        {AgentKind::codex, "/new", "own commands"},
        // Codex sends some of its commands with words after them to the model as a prompt, and acts
        // on the others (as Codex 0.171.0 does); an unknown name it keeps in the line unsent, and a
        // line break after the name runs the command.
        {AgentKind::codex, "/compact now", nullptr},
        {AgentKind::codex, "/quit now", nullptr},
        {AgentKind::codex, "/init\tthe repo", nullptr},
        {AgentKind::codex, "/compact", "own commands"},
        {AgentKind::codex, "/compact\nnow", "own commands"},
        {AgentKind::codex, "/compact\u3000now", "own commands"},
        {AgentKind::codex, "/review foo", "\"/review\""},
        {AgentKind::codex, "/model gpt-5", "own commands"},
        {AgentKind::codex, "/clear and start over", "own commands"},
        {AgentKind::codex, "/rename x", "own commands"},
        {AgentKind::codex, "/btw what is this", "own commands"},
        {AgentKind::codex, "/nonexistent hello", "own commands"},
        {AgentKind::codex, "/COMPACT now", "own commands"},
        {AgentKind::claude, "/compact now", "own commands"},
        {AgentKind::codex, "/", "own commands"},
        {AgentKind::codex, "/ is a path", nullptr}, // Codex opens its command list for a lone "/" only
        {AgentKind::claude, "/ is a path", "own commands"},
        {AgentKind::claude, "/nonexistent hello", "own commands"},
        // A path is a prompt to both; so is a slash later in the text.
        {AgentKind::claude, "/tmp/build.log shows the error", nullptr},
        {AgentKind::codex, "/tmp/x", nullptr},
        {AgentKind::codex, "run /clear later", nullptr},
        // OpenCode runs them only when its plugin falls back to the terminal interface; a "!" stays a
        // prompt there too.
        {AgentKind::opencode, "/clear", "OpenCode would take a text that begins with \"/clear\""},
        {AgentKind::opencode, "  /init now", "\"/init\""},
        {AgentKind::opencode, "/tmp/x is a path", nullptr},
        // The agents trim every Unicode white space before they look at the first character, and an
        // invisible format character in front shows nothing.
        {AgentKind::claude, "\u00a0/exit", "\"/exit\""},
        {AgentKind::claude, "\u3000/exit", "\"/exit\""},
        {AgentKind::claude, "\u2003/exit", "\"/exit\""},
        // Codex runs a command only at the very start of its line: behind white space it is a prompt.
        {AgentKind::codex, "\u00a0/exit", nullptr},
        {AgentKind::codex, " /quit", nullptr},
        {AgentKind::opencode, "\u00a0/exit", "\"/exit\""},
        {AgentKind::claude, "\u1680\u202f\u205f/clear", "\"/clear\""},
        {AgentKind::claude, "\u2028/exit", "\"/exit\""},
        {AgentKind::codex, "\u2029\t/new", nullptr},
        {AgentKind::claude, "\ufeff/exit", "\"/exit\""},
        {AgentKind::codex, "\u200b/exit", "\"/exit\""},
        {AgentKind::claude, "\u200c\u200d\u2060/exit", "\"/exit\""},
        {AgentKind::claude, "\u00a0!touch x", "shell command"},
        {AgentKind::codex, "\u3000\ufeff!ls", "shell command"},
        {AgentKind::opencode, "\u00a0!ls", nullptr},
        // Claude Code drops every default-ignorable code point and invisible format character from its
        // input, wherever it stands: one row per kind.
        {AgentKind::claude, "\u00ad/clear", "\"/clear\""},         // soft hyphen (a format character)
        {AgentKind::claude, "\u034f/exit", "\"/exit\""},           // combining grapheme joiner (a mark)
        {AgentKind::claude, "\u061c\u200e\u200f/exit", "\"/exit\""}, // bidirectional marks
        {AgentKind::claude, "\u202a\u2066\u206a/exit", "\"/exit\""}, // embeddings, isolates, deprecated controls
        {AgentKind::claude, "\u115f\u1160\u3164\uffa0/exit", "\"/exit\""}, // Hangul fillers (letters)
        {AgentKind::claude, "\u17b4\u180e/exit", "\"/exit\""},    // Khmer inherent vowel, Mongolian separator
        {AgentKind::claude, "\ufe0f\U000E0100/exit", "\"/exit\""}, // variation selectors
        {AgentKind::claude, "\ufff0\U000E0000/exit", "\"/exit\""}, // unassigned but reserved as ignorable
        {AgentKind::claude, "\U000E0001\U000E0041/exit", "\"/exit\""}, // the tag block
        {AgentKind::claude, "\ufff9/exit", "\"/exit\""}, // a format character that is not default-ignorable
        {AgentKind::claude, "\u00ad!touch x", "shell command"},
        {AgentKind::claude, "/ex\u00adit", "\"/exit\""}, // inside the word too
        {AgentKind::claude, "\u00ad\u00a0\u200b /clear", "\"/clear\""},
        {AgentKind::codex, "\u00ad/exit", "\"/exit\""},
        {AgentKind::codex, "\ufff9!ls", "shell command"},
        {AgentKind::opencode, "\u00ad/clear", "\"/clear\""},
        {AgentKind::opencode, "\u00ad!ls", nullptr},
        // Drawn characters stop the search: a prepended concatenation mark, a private-use character.
        {AgentKind::claude, "\u0600/exit", nullptr},
        {AgentKind::claude, "\ue000/exit", nullptr},
        {AgentKind::claude, "\u00ad/tmp/x is a path", nullptr},
        // The word ends at any of them: "/exit" with a path after it is still a command.
        {AgentKind::claude, "/exit\u00a0/tmp/x", "\"/exit\""},
        {AgentKind::codex, "\u00a0/tmp/x is a path", nullptr},
        // Claude Code ends the session on a bare exit word, however it is trimmed; the others take
        // them as prompts, as every agent does with the word inside a sentence.
        {AgentKind::claude, "exit", "end the session on a bare \"exit\""},
        {AgentKind::claude, " quit\u3000", "\"quit\""},
        {AgentKind::claude, "\n:q\n", "\":q\""},
        {AgentKind::claude, "\u00ad:q!", "\":q!\""},
        {AgentKind::claude, "\t:wq\r\n", "\":wq\""},
        {AgentKind::claude, "Exit", nullptr},
        {AgentKind::claude, "EXIT", nullptr},
        {AgentKind::claude, "exit the loop early", nullptr},
        {AgentKind::claude, ":wq!", nullptr}, // not an exit word
        {AgentKind::codex, "exit", nullptr},
        {AgentKind::codex, ":q", nullptr},
        {AgentKind::opencode, "quit", nullptr},
        // Claude Code takes these prefixes as prompts (the delivery declines a ":name" it offers to
        // complete); a "!" behind a typed space is a prompt to it too.
        {AgentKind::claude, "# Heading", nullptr},
        {AgentKind::claude, "& run the tests", nullptr},
        {AgentKind::claude, "?", nullptr},
        {AgentKind::claude, ":x", nullptr},
        {AgentKind::claude, " !touch x", nullptr},
        {AgentKind::claude, ": a colon then a space", nullptr},
        {AgentKind::claude, "note: a colon later", nullptr},
        {AgentKind::claude, "split this line \\", "line continuation"},
        {AgentKind::claude, "trailing \\\n", "line continuation"},
        {AgentKind::claude, "foo \\ ", nullptr},
        {AgentKind::claude, "C:\\temp\\x is a folder", nullptr},
        {AgentKind::codex, "# Heading", nullptr},
        {AgentKind::codex, "& more", nullptr},
        {AgentKind::codex, ":smile", nullptr},
        {AgentKind::codex, "ends with \\", nullptr},
        {AgentKind::opencode, "# Heading", nullptr},
        // Visible characters are not skipped.
        {AgentKind::claude, "\u00b7/exit", nullptr},
        {AgentKind::codex, "\u2212!ls", nullptr},
    };
    for (const auto &c : cases) {
        const auto refusal = relayedPromptRefusal(c.agent, c.text);
        EXPECT_EQ(refusal.has_value(), c.refusal != nullptr) << agentWord(c.agent) << " " << c.text;
        if (refusal && c.refusal) {
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
            EXPECT_NE(refusal->find("nothing was sent"), std::string::npos) << *refusal;
        }
    }
}

TEST(AutomationPermission, AlwaysUnavailable) {
    EXPECT_EQ(automationPermission("com.googlecode.iterm2", true), AutomationPermission::unavailable);
    EXPECT_EQ(automationPermission("com.example.none", false), AutomationPermission::unavailable);
}

// The real agents (pinned npm versions, see scripts/install-agents.sh) receive prompts from
// PromptSender: Claude Code and Codex running interactively in panes of a private tmux server, and
// OpenCode with our plugin installed, through its control socket. Their model endpoint is a closed loopback
// port: an agent records the user's prompt before it calls the model, which is all that is checked.
// Skipped when the agents are not installed (WENLOW_AGENTS_DIR, default build/agents).

#include "../tmux_fixture.h"
#include "integrations/installers.h"
#include "integrations/process_terminal.h"
#include "integrations/prompt_sender.h"
#include "integrations/tmux_backend.h"
#include "monitoring/claude_session_source.h"
#include "support/agents.h"
#include "support/temp_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThreadPool>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace wenlow;
using wenlow::test::TempHome;
using wenlow::test::TmuxServer;
using namespace std::chrono;

namespace {

using test::waitFor;

QString makeProject(const TempHome &home) { return test::makeGitProject(home.file(QStringLiteral("proj"))); }

// The records (files of JSON lines) an agent wrote below `folder` of the home, those named `pattern`.
QStringList records(const TempHome &home, const QString &folder, const QString &pattern = QStringLiteral("*.jsonl")) {
    QStringList files;
    QDirIterator it(home.file(folder), {pattern}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

// Every line of those records, read as JSON.
std::vector<QJsonObject> recordLines(const TempHome &home, const QString &folder) {
    std::vector<QJsonObject> lines;
    for (const QString &path : records(home, folder)) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray &line : f.readAll().split('\n'))
            lines.push_back(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

// The first of them, empty until there is one.
std::string firstRecord(const TempHome &home, const QString &folder, const QString &pattern) {
    const QStringList files = records(home, folder, pattern);
    return files.isEmpty() ? std::string() : files.first().toStdString();
}

// The texts of the user messages in every Claude Code transcript below the home, queued ones too.
std::vector<std::string> claudeUserTexts(const TempHome &home) {
    std::vector<std::string> texts;
    for (const QJsonObject &o : recordLines(home, QStringLiteral(".claude/projects"))) {
        // A prompt sent during a turn that uses tools is taken into it as a queued command.
        const QJsonObject attachment = o.value(QStringLiteral("attachment")).toObject();
        if (attachment.value(QStringLiteral("type")).toString() == QStringLiteral("queued_command") &&
            attachment.value(QStringLiteral("commandMode")).toString() == QStringLiteral("prompt"))
            texts.push_back(attachment.value(QStringLiteral("prompt")).toString().toStdString());
        if (o.value(QStringLiteral("type")).toString() != QStringLiteral("user")) continue;
        const QJsonValue content = o.value(QStringLiteral("message")).toObject().value(QStringLiteral("content"));
        if (content.isString()) texts.push_back(content.toString().toStdString());
        for (const QJsonValue &part : content.toArray())
            if (part.toObject().value(QStringLiteral("type")).toString() == QStringLiteral("text"))
                texts.push_back(part.toObject().value(QStringLiteral("text")).toString().toStdString());
    }
    return texts;
}

// The texts of the user messages in every Codex rollout below the home.
std::vector<std::string> codexUserTexts(const TempHome &home) {
    std::vector<std::string> texts;
    for (const QJsonObject &o : recordLines(home, QStringLiteral(".codex/sessions"))) {
        const QJsonObject payload = o.value(QStringLiteral("payload")).toObject();
        if (payload.value(QStringLiteral("type")).toString() != QStringLiteral("message") ||
            payload.value(QStringLiteral("role")).toString() != QStringLiteral("user"))
            continue;
        for (const QJsonValue &part : payload.value(QStringLiteral("content")).toArray())
            texts.push_back(part.toObject().value(QStringLiteral("text")).toString().toStdString());
    }
    return texts;
}

// The one transcript Claude Code writes below the home; empty until it has one.
std::string claudeTranscript(const TempHome &home) {
    return firstRecord(home, QStringLiteral(".claude/projects"), QStringLiteral("*.jsonl"));
}

// Where Claude Code, started in `proj` with --session-id `id`, keeps that session's transcript.
std::string claudeTranscript(const TempHome &home, const QString &proj, const std::string &id) {
    return home.file(QStringLiteral(".claude/projects/")).toStdString() +
           ClaudeSessionSource::projectDirectoryName(QDir(proj).canonicalPath().toStdString()) + "/" + id + ".jsonl";
}

// The one rollout Codex writes below the home; empty until it has one.
std::string codexRollout(const TempHome &home) {
    return firstRecord(home, QStringLiteral(".codex/sessions"), QStringLiteral("rollout-*.jsonl"));
}

std::string sqlite(const QString &db, const std::string &sql) {
    return runChild("/usr/bin/sqlite3", {"-readonly", db.toStdString(), sql}, {}, seconds(10)).output;
}

// A prompt with a leading dash, quotes, a backslash, a line break and a tab, as PromptSender types
// it into an agent in a tmux pane: Codex records it as it was sent; Claude Code makes the pasted
// tab four spaces of its own accord.
constexpr auto kTypedPrompt = "-check this; \"quoted\" \\path\nsecond\tline";
constexpr auto kRecordedPrompt = kTypedPrompt;
constexpr auto kClaudeRecordedPrompt = "-check this; \"quoted\" \\path\nsecond    line";

// The session of the agent running as `pid`, for the application's own sender told to use the
// private server: the product's default server is the test's, found the way tmux finds it.
Session tmuxSession(const TmuxServer &server, AgentKind agent, int32_t pid, const std::string &recordPath = {}) {
    ::unsetenv("TMUX");
    ::setenv("TMUX_TMPDIR", server.tmuxTmpDir().c_str(), 1);
    Session session;
    session.id = "e2e";
    session.agent = agent;
    session.pid = pid;
    session.recordPath = recordPath;
    return session;
}

// Sends kTypedPrompt with the application's own sender, told to use the private server, to the
// agent running as `pid`.
void sendThroughTmux(const TmuxServer &server, AgentKind agent, int32_t pid, const std::string &text = kTypedPrompt) {
    const Session session = tmuxSession(server, agent, pid);
    PromptSender sender;
    ASSERT_TRUE(sender.canSend(session));
    EXPECT_EQ(sender.backend(pid)->name(), "tmux");
    std::optional<std::string> answer = std::string("<no answer>");
    sender.deliver(text, session, [&answer](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
    EXPECT_EQ(answer, std::nullopt);
}

// What the pane shows with its attributes, as the sender reads an agent's input line.
std::string shownWithAttributes(const TmuxServer &server, const std::string &session) {
    return server.tmux({"capture-pane", "-p", "-e", "-t", session}).output;
}

// The same through the sender's answer: none when delivered, else why not.
std::optional<std::string> deliverThroughTmux(const TmuxServer &server, AgentKind agent, int32_t pid,
                                              const std::string &text, const std::string &recordPath = {}) {
    const Session session = tmuxSession(server, agent, pid, recordPath);
    PromptSender sender;
    std::optional<std::string> answer = std::string("<no answer>");
    sender.deliver(text, session, [&answer](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
    return answer;
}

// Claude Code started in a pane of `server`, ready for typing; its pid, 0 on failure.
// Its model is `modelUrl`, by default a closed port (each turn fails once the prompt is recorded).
int32_t startClaude(TmuxServer &server, const TempHome &home, const QString &proj, QString modelUrl = {},
                    std::vector<std::string> extraArgs = {},
                    std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
    const QString claude = test::agentExecutable(QStringLiteral("claude"));
    // Onboarding and the folder's trust already done, as on a machine where Claude Code is used.
    home.write(QStringLiteral(".claude.json"), test::claudeState(proj));
    if (modelUrl.isEmpty()) modelUrl = QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort());
    auto env = test::claudeModelEnvironment(modelUrl);
    env.emplace_back("HOME", home.path().toStdString());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> argv{claude.toStdString()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    const int32_t pid = server.startSession("claude", argv, env, proj.toStdString());
    if (pid <= 0) return 0;
    // Its input line is drawn once the interface is ready for typing.
    if (!waitFor([&] { return server.paneText("claude").find("\xe2\x9d\xaf") != std::string::npos; }, 60s)) return 0;
    return pid;
}

// Codex started in a pane of `server`, ready for typing; the pid of its native program (the
// session as the monitor finds it), 0 on failure.
int32_t startCodex(TmuxServer &server, const TempHome &home, const QString &proj, QString modelUrl = {}) {
    const QString codex = test::agentExecutable(QStringLiteral("codex"));
    if (modelUrl.isEmpty()) modelUrl = QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort());
    home.write(QStringLiteral(".codex/config.toml"), test::codexConfig(modelUrl, proj, QStringLiteral("never")));
    const int32_t panePid = server.startSession("codex", {codex.toStdString()},
                                                {{"HOME", home.path().toStdString()}, {"FAKE_API_KEY", "dummy"}},
                                                proj.toStdString());
    if (panePid <= 0) return 0;
    // The pane runs the node wrapper; the session is the native program it starts.
    int32_t pid = 0;
    const bool found = waitFor(
        [&] {
            QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(panePid));
            if (!children.open(QIODevice::ReadOnly)) return false;
            for (const QByteArray &child : children.readAll().split(' '))
                if (processRunsAgent(child.toInt(), AgentKind::codex)) pid = child.toInt();
            return pid > 0;
        },
        60s);
    if (!found) return 0;
    // Its input box is drawn once the interface is ready for typing.
    if (!waitFor([&] { return server.paneText("codex").find("\xe2\x80\xba") != std::string::npos; }, 60s)) return 0;
    return pid;
}

bool anyContains(const std::vector<std::string> &texts, const std::string &part) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string &t) { return t.find(part) != std::string::npos; });
}

bool contains(const std::vector<std::string> &texts, const std::string &text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Claude Code or Codex in a pane named after it, on a private tmux server, with a home and a project
// of its own. Its model is a closed loopback port (each turn fails once the prompt is recorded)
// unless serveModel() gave it a scripted one.
class AgentInTmux {
public:
    explicit AgentInTmux(AgentKind kind) : kind(kind), pane(kind == AgentKind::claude ? "claude" : "codex") {}

    // Starts the scripted model the agent is to use; false when it did not start.
    bool serveModel(const test::FakeModelServer::Options &options) {
        model.emplace(home.path(), options);
        return model->port() > 0;
    }
    // Starts the agent and waits until it is ready for typing; false when it is not (see paneText()).
    // The extras go to Claude Code only.
    bool start(std::vector<std::string> extraArgs = {},
               std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
        const QString modelUrl = model ? model->url() : QString();
        pid = kind == AgentKind::claude
                  ? startClaude(server, home, proj, modelUrl, std::move(extraArgs), std::move(extraEnv))
                  : startCodex(server, home, proj, modelUrl);
        return pid > 0;
    }

    std::string paneText() const { return server.paneText(pane); }
    // What the pane shows with its attributes, as the sender reads the agent's input line.
    std::string screen() const { return shownWithAttributes(server, pane); }
    std::vector<std::string> userTexts() const {
        return kind == AgentKind::claude ? claudeUserTexts(home) : codexUserTexts(home);
    }
    // Sent with the application's sender, as sendThroughTmux and deliverThroughTmux do.
    void send(const std::string &text = kTypedPrompt) const { sendThroughTmux(server, kind, pid, text); }
    std::optional<std::string> deliver(const std::string &text, const std::string &recordPath = {}) const {
        return deliverThroughTmux(server, kind, pid, text, recordPath);
    }

    const AgentKind kind;
    const std::string pane;
    TempHome home;
    const QString proj = makeProject(home);
    std::optional<test::FakeModelServer> model;
    TmuxServer server;
    int32_t pid = 0;
};

class PromptDeliveryE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TmuxServer::available()) GTEST_SKIP() << "tmux missing";
        m_savedTmux = qgetenv("TMUX");
        m_savedTmpdir = qgetenv("TMUX_TMPDIR");
    }
    void TearDown() override {
        if (m_savedTmux.isNull()) qunsetenv("TMUX"); else qputenv("TMUX", m_savedTmux);
        if (m_savedTmpdir.isNull()) qunsetenv("TMUX_TMPDIR"); else qputenv("TMUX_TMPDIR", m_savedTmpdir);
    }
    QByteArray m_savedTmux, m_savedTmpdir;
};

} // namespace

TEST_F(PromptDeliveryE2E, ClaudeCodeInTmuxRecordsThePrompt) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    AgentInTmux claude(AgentKind::claude);
    ASSERT_TRUE(claude.start()) << claude.paneText();

    claude.send();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([&] { return contains(claude.userTexts(), kClaudeRecordedPrompt); }, 60s)) << claude.paneText();
}

// Claude Code takes a text typed with its shell prefix ("!", its bash mode) as a command, pasted
// the way we type prompts: the bridge must refuse to relay such a text to it.
TEST_F(PromptDeliveryE2E, ClaudeCodeRunsARelayedShellPrefixSoTheBridgeRefusesIt) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    AgentInTmux claude(AgentKind::claude);
    ASSERT_TRUE(claude.start()) << claude.paneText();

    const std::string ran = claude.proj.toStdString() + "/relayed-shell-ran";
    const std::string text = "!touch " + ran;
    EXPECT_TRUE(relayedPromptRefusal(AgentKind::claude, text));
    // Typed anyway, the way the bridge would without the refusal.
    claude.send(text);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([&] { return QFileInfo::exists(QString::fromStdString(ran)); }, 60s)) << claude.paneText();
}

// Claude Code runs a relayed text whose first word is "/name" as one of its own commands ("/clear"
// drops the session's context, "/exit" ends it); a path is a prompt. The bridge refuses the former.
// Each runs on an idle agent (a busy one queues what is typed).
TEST_F(PromptDeliveryE2E, ClaudeCodeRunsRelayedSlashCommandsSoTheBridgeRefusesThem) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    {
        AgentInTmux claude(AgentKind::claude);
        ASSERT_TRUE(claude.start()) << claude.paneText();
        // Typed anyway, the way the bridge would without the refusal: each runs as a command.
        for (const char *command : {"/compact", "/clear"}) {
            SCOPED_TRACE(command);
            EXPECT_TRUE(relayedPromptRefusal(AgentKind::claude, command));
            claude.send(command);
            const std::string ran = std::string("<command-name>") + command + "</command-name>";
            EXPECT_TRUE(waitFor([&] { return anyContains(claude.userTexts(), ran); }, 60s)) << claude.paneText();
        }
        EXPECT_TRUE(relayedPromptRefusal(AgentKind::claude, "/exit"));
        claude.send("/exit");
        EXPECT_TRUE(waitFor([&] { return !processRunsAgent(claude.pid, AgentKind::claude); }, 60s))
            << claude.paneText();
        for (const char *command : {"/compact", "/clear", "/exit"})
            EXPECT_FALSE(contains(claude.userTexts(), command));
    }
    AgentInTmux claude(AgentKind::claude);
    ASSERT_TRUE(claude.start()) << claude.paneText();
    const std::string path = "/tmp/wenlow-e2e/build.log shows the error";
    EXPECT_FALSE(relayedPromptRefusal(AgentKind::claude, path));
    claude.send(path);
    EXPECT_TRUE(waitFor([&] { return contains(claude.userTexts(), path); }, 60s)) << claude.paneText();
}

// Claude Code ends the session on a bare exit word in its input line, white space around it trimmed
// (an ideographic space, line breaks): the bridge refuses each such text.
TEST_F(PromptDeliveryE2E, ClaudeCodeEndsOnABareExitWordSoTheBridgeRefusesIt) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    for (const std::string word : {" quit\u3000", "\n:wq\n"}) {
        SCOPED_TRACE(word);
        AgentInTmux claude(AgentKind::claude);
        ASSERT_TRUE(claude.start()) << claude.paneText();
        EXPECT_TRUE(relayedPromptRefusal(AgentKind::claude, word));
        // Typed anyway, the way the bridge would without the refusal. Claude Code just started may
        // drop a paste; nothing is sent then, and it is typed again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto answer = claude.deliver(word);
            if (!answer || answer->find("did not show") == std::string::npos) break;
        }
        EXPECT_TRUE(waitFor([&] { return !processRunsAgent(claude.pid, AgentKind::claude); }, 60s))
            << claude.paneText();
    }
}

// Claude Code drops invisible characters such as a soft hyphen from its input, so "\u00ad/clear"
// reaches it as "/clear": the bridge refuses it. Typed anyway, Claude keeps the command in its input
// line with its menu open, and the delivery's Enter does not send it: the sender says so and takes
// the text out again, so the next prompt (" thanks") is sent on its own and the context stays whole;
// the same for "/exit", which would end the session. A text the user left in the input line is never
// sent with a prompt glued on.
TEST_F(PromptDeliveryE2E, ClaudeCodeKeepsAnInvisiblyPrefixedCommandInItsInputLineSoItIsTakenOutAgain) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    AgentInTmux claude(AgentKind::claude);
    // A model that answers, so each prompt's turn ends and the next one is not queued behind it.
    ASSERT_TRUE(claude.serveModel({.script = QStringLiteral("tool")}));
    ASSERT_TRUE(claude.start()) << claude.paneText();
    const auto input = [&] { return agentInputText(claude.screen()); };

    EXPECT_EQ(claude.deliver("remember the word apple"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return contains(claude.userTexts(), "remember the word apple"); }, 60s))
        << claude.paneText();

    for (const char *command : {"\u00ad/clear", "\u00ad/exit"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(relayedPromptRefusal(AgentKind::claude, command));
        const auto answer = claude.deliver(command);
        ASSERT_TRUE(answer) << claude.paneText();
        EXPECT_NE(answer->find("kept the prompt in its input line"), std::string::npos) << *answer;
        EXPECT_EQ(input(), "") << claude.paneText();
        const std::string next = std::string(" thanks ") + (command + 3);
        EXPECT_EQ(claude.deliver(next), std::nullopt) << claude.paneText();
        EXPECT_TRUE(waitFor(
            [&] { return contains(claude.userTexts(), next.substr(1)) || contains(claude.userTexts(), next); }, 60s))
            << claude.paneText();
    }
    EXPECT_TRUE(processRunsAgent(claude.pid, AgentKind::claude));
    const std::vector<std::string> texts = claude.userTexts();
    EXPECT_FALSE(anyContains(texts, "<command-name>")) << claude.paneText();
    EXPECT_TRUE(contains(texts, "remember the word apple"));
    // One conversation: "/clear" would have started a transcript of its own.
    EXPECT_EQ(records(claude.home, QStringLiteral(".claude/projects")).size(), 1);

    // What the user typed in the terminal stays theirs: nothing is glued onto it, nothing is sent.
    ASSERT_TRUE(claude.server.tmux({"send-keys", "-t", "claude", "-l", "/exit"}).succeeded());
    ASSERT_TRUE(waitFor([&] { return input() == "/exit"; }, 60s)) << claude.paneText();
    const auto answer = claude.deliver("please");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("already holds text"), std::string::npos) << *answer;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(input(), "/exit") << claude.paneText();
    EXPECT_TRUE(processRunsAgent(claude.pid, AgentKind::claude));
}

// A prompt sent while Claude Code is busy with a turn is queued: it leaves the input line (which
// then shows a dim hint under the cursor) and counts as delivered; the next one is typed too.
TEST_F(PromptDeliveryE2E, ClaudeCodeQueuesAPromptSentWhileBusyAndThatIsDelivered) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    AgentInTmux claude(AgentKind::claude);
    ASSERT_TRUE(claude.serveModel({.script = QStringLiteral("tool"), .delay = 20}));
    ASSERT_TRUE(claude.start()) << claude.paneText();

    EXPECT_EQ(claude.deliver("a long task"), std::nullopt) << claude.paneText();
    for (const char *text : {"queued one", "queued two"}) {
        EXPECT_EQ(claude.deliver(text), std::nullopt) << claude.paneText();
        EXPECT_EQ(agentInputText(claude.screen()), "") << claude.paneText();
    }
    EXPECT_TRUE(waitFor([&] { return anyContains(claude.userTexts(), "queued two"); }, 120s)) << claude.paneText();
    EXPECT_TRUE(anyContains(claude.userTexts(), "queued one"));
}

// While Claude Code asks for a permission, its input line is gone and the Enter would answer the
// question with the option under its cursor ("Yes"): nothing is typed.
TEST_F(PromptDeliveryE2E, NothingIsTypedWhileClaudeCodeAsksAQuestion) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    AgentInTmux claude(AgentKind::claude);
    const QString marker = claude.proj + QStringLiteral("/ran.txt");
    ASSERT_TRUE(claude.serveModel({.cwd = claude.proj, .command = QStringLiteral("echo ran > ") + marker}));
    ASSERT_TRUE(claude.start({"--permission-mode", "default"})) << claude.paneText();

    EXPECT_EQ(claude.deliver("run the command"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return agentChoiceOpen(claude.screen()); }, 60s)) << claude.paneText();
    const auto answer = claude.deliver("hello");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("asking a question"), std::string::npos) << *answer;
    std::this_thread::sleep_for(2s); // an answered question would have run the command by now
    EXPECT_FALSE(QFileInfo::exists(marker)) << claude.paneText();
    EXPECT_TRUE(agentChoiceOpen(claude.screen())) << claude.paneText();
}

// Claude Code's transcript view (Ctrl+O), its /resume picker and the editor it opens for its input
// (Ctrl+G) are not its input line: a prompt is refused there with the reason and nothing is typed;
// once the input line is back, the prompt is delivered and recorded once.
TEST_F(PromptDeliveryE2E, NothingIsTypedIntoClaudeCodesViewPickerOrEditor) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    if (::access("/usr/bin/vim", X_OK) != 0) GTEST_SKIP() << "vim missing";
    AgentInTmux claude(AgentKind::claude);
    ASSERT_TRUE(claude.start({}, {{"EDITOR", "/usr/bin/vim"}})) << claude.paneText();
    auto keys = [&](std::vector<std::string> k) {
        std::vector<std::string> args{"send-keys", "-t", "claude"};
        args.insert(args.end(), k.begin(), k.end());
        ASSERT_TRUE(claude.server.tmux(args).succeeded());
    };
    auto shows = [&](const std::string &part) {
        return waitFor([&] { return claude.paneText().find(part) != std::string::npos; }, 60s);
    };
    auto inputBack = [&] { return waitFor([&] { return agentInputText(claude.screen()) == ""; }, 60s); };
    struct Step {
        const char *what;
        std::vector<std::vector<std::string>> open;
        std::string shown;
        const char *reason;
        std::vector<std::vector<std::string>> close;
    } steps[] = {
        {"transcript view", {{"C-o"}}, "Showing detailed transcript", "transcript view", {{"C-o"}}},
        {"resume picker", {{"-l", "/resume"}, {"Enter"}}, "Resume session", "list to pick from", {{"Escape"}}},
        {"editor", {{"C-g"}}, "0L, 0B", "vim is open in the agent's terminal", {{"Escape"}, {"-l", ":q!"}, {"Enter"}}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto &k : step.open)
            keys(k);
        ASSERT_TRUE(shows(step.shown)) << claude.paneText();
        const auto answer = claude.deliver("hello from the relay");
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find(step.reason), std::string::npos) << *answer;
        for (const auto &k : step.close)
            keys(k);
        ASSERT_TRUE(inputBack()) << claude.paneText();
    }
    EXPECT_EQ(claude.deliver("after the views"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return contains(claude.userTexts(), "after the views"); }, 60s)) << claude.paneText();
    const auto texts = claude.userTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "after the views"), 1);
    EXPECT_FALSE(anyContains(texts, "hello from the relay"));
}

// Codex takes a quick run of keys for a paste and an Enter right behind it as part of that paste;
// the prompt must still be sent, not left in its input box.
TEST_F(PromptDeliveryE2E, CodexInTmuxSendsThePrompt) {
    if (test::agentExecutable(QStringLiteral("codex")).isEmpty())
        GTEST_SKIP() << "Codex is not installed (scripts/install-agents.sh)";
    AgentInTmux codex(AgentKind::codex);
    ASSERT_TRUE(codex.start()) << codex.paneText();

    codex.send();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([&] { return contains(codex.userTexts(), kRecordedPrompt); }, 60s)) << codex.paneText();
}

// Codex reading a long text key by key took the Enter behind it for a line break and kept the
// prompt; pasted as one, a prompt of 6,000 characters is sent whole, and only then said delivered.
TEST_F(PromptDeliveryE2E, CodexSendsALongPromptWhole) {
    if (test::agentExecutable(QStringLiteral("codex")).isEmpty())
        GTEST_SKIP() << "Codex is not installed (scripts/install-agents.sh)";
    AgentInTmux codex(AgentKind::codex);
    ASSERT_TRUE(codex.start()) << codex.paneText();

    std::string text;
    for (int i = 0; text.size() < 6000; ++i) text += "part" + std::to_string(i) + " ";
    text.resize(6000);
    EXPECT_EQ(codex.deliver(text), std::nullopt) << codex.paneText();
    EXPECT_TRUE(waitFor([&] { return contains(codex.userTexts(), text); }, 60s)) << codex.paneText();
    EXPECT_EQ(agentInputText(codex.screen()), "") << codex.paneText();
}

// A prompt sent while Codex is busy with a turn leaves its input line too, and counts as delivered.
TEST_F(PromptDeliveryE2E, CodexTakesAPromptSentWhileBusy) {
    if (test::agentExecutable(QStringLiteral("codex")).isEmpty())
        GTEST_SKIP() << "Codex is not installed (scripts/install-agents.sh)";
    AgentInTmux codex(AgentKind::codex);
    ASSERT_TRUE(codex.serveModel({.script = QStringLiteral("tool"), .delay = 20}));
    ASSERT_TRUE(codex.start()) << codex.paneText();

    EXPECT_EQ(codex.deliver("a long task"), std::nullopt) << codex.paneText();
    ASSERT_TRUE(waitFor([&] { return contains(codex.userTexts(), "a long task"); }, 60s)) << codex.paneText();
    EXPECT_EQ(codex.deliver("while busy"), std::nullopt) << codex.paneText();
    EXPECT_EQ(agentInputText(codex.screen()), "") << codex.paneText();
    EXPECT_TRUE(waitFor([&] { return anyContains(codex.userTexts(), "while busy"); }, 120s)) << codex.paneText();
}

// Codex runs a text typed with its shell prefix as a command, pasted or not: the bridge must refuse
// to relay such a text to it.
TEST_F(PromptDeliveryE2E, CodexRunsARelayedShellPrefixSoTheBridgeRefusesIt) {
    if (test::agentExecutable(QStringLiteral("codex")).isEmpty())
        GTEST_SKIP() << "Codex is not installed (scripts/install-agents.sh)";
    AgentInTmux codex(AgentKind::codex);
    ASSERT_TRUE(codex.start()) << codex.paneText();

    const std::string ran = codex.proj.toStdString() + "/relayed-shell-ran";
    const std::string text = "!touch " + ran;
    EXPECT_TRUE(relayedPromptRefusal(AgentKind::codex, text));
    // Typed anyway, the way the bridge would without the refusal.
    codex.send(text);
    if (HasFatalFailure()) return;
    // The text switches Codex's input to its shell mode and the delivery's own Enter runs the command;
    // should Codex have taken that Enter as part of the paste, the next Enter (the next relayed
    // prompt's, or the user's) runs it.
    const auto ranOrShellMode = [&] {
        return QFileInfo::exists(QString::fromStdString(ran)) ||
               codex.paneText().find("Shell mode") != std::string::npos;
    };
    EXPECT_TRUE(waitFor(ranOrShellMode, 60s)) << codex.paneText();
    if (!QFileInfo::exists(QString::fromStdString(ran))) {
        std::this_thread::sleep_for(1s);
        codex.server.tmux({"send-keys", "-t", "codex", "Enter"});
    }
    EXPECT_TRUE(waitFor([&] { return QFileInfo::exists(QString::fromStdString(ran)); }, 60s)) << codex.paneText();
}

// Codex takes a relayed text whose first word is "/name" as one of its own commands ("/new" and
// "/clear" start over, "/exit" ends it); a path is a prompt. The bridge refuses the former. Each runs
// on an idle agent.
TEST_F(PromptDeliveryE2E, CodexRunsRelayedSlashCommandsSoTheBridgeRefusesThem) {
    if (test::agentExecutable(QStringLiteral("codex")).isEmpty())
        GTEST_SKIP() << "Codex is not installed (scripts/install-agents.sh)";
    {
        AgentInTmux codex(AgentKind::codex);
        ASSERT_TRUE(codex.start()) << codex.paneText();
        // Typed anyway, the way the bridge would without the refusal. Codex mostly runs each as a
        // command; when it reads the text and the Enter as one paste (a starved machine) it may send
        // it as a prompt instead, so only the end of the session is certain. ("/new" opens a question,
        // where nothing more is typed.)
        for (const char *command : {"/compact", "/clear", "/exit"}) {
            EXPECT_TRUE(relayedPromptRefusal(AgentKind::codex, command)) << command;
            codex.deliver(command);
            std::this_thread::sleep_for(2s); // each has its effect (a new chat) before the next
        }
        EXPECT_TRUE(waitFor([&] { return !processRunsAgent(codex.pid, AgentKind::codex); }, 60s)) << codex.paneText();
    }
    AgentInTmux codex(AgentKind::codex);
    ASSERT_TRUE(codex.start()) << codex.paneText();
    // A path is a prompt, and so is a lone "/" followed by words, and a command Codex sends to the
    // model with the words after it.
    for (const std::string path : {"/tmp/wenlow-e2e/build.log shows the error", "/ is a path", "/compact now"}) {
        EXPECT_FALSE(relayedPromptRefusal(AgentKind::codex, path));
        codex.send(path);
        EXPECT_TRUE(waitFor([&] { return contains(codex.userTexts(), path); }, 60s)) << codex.paneText();
    }
}

namespace {

// OpenCode with our plugin, in a pane of a private tmux server, its model on a closed loopback port
// (a prompt is recorded, then its turn fails at once). start() waits for the plugin's control socket
// and makes a session by typing a first prompt in the interface, which then shows that session.
class OpenCodeInTmux {
public:
    ~OpenCodeInTmux() {
        // Once the tmux server is gone, wait for OpenCode to finish writing, and make the read-only
        // files it leaves in its cache removable.
        m_server.reset();
        if (pid > 0) waitFor([this] { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }, 60s);
        QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("u+w"), home.path()});
    }

    // Empty when OpenCode is ready, else what went wrong. `underShell`: the pane runs a shell that
    // runs OpenCode, as a pane usually does; tmux starts again a pane's own process when it stops.
    std::string start(bool underShell = false) {
        const QString opencode = test::agentExecutable(QStringLiteral("opencode"));
        proj = makeProject(home);
        const QJsonObject config =
            test::openCodeConfig(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
        home.write(QStringLiteral(".config/opencode/opencode.json"), QJsonDocument(config).toJson());
        if (!ensureOpenCodeApprovals() || !QFileInfo::exists(home.file(QStringLiteral(".config/opencode/plugin/wenlow.js"))))
            return "the plugin was not installed";
        const std::string h = home.path().toStdString();
        m_server = std::make_unique<TmuxServer>();
        std::vector<std::string> argv{opencode.toStdString()};
        if (underShell) argv = {"/bin/sh", "-c", "'" + opencode.toStdString() + "'; :"};
        const int32_t panePid = m_server->startSession("oc", argv,
                                                       {{"HOME", h},
                                                        {"XDG_CONFIG_HOME", h + "/.config"},
                                                        {"XDG_DATA_HOME", h + "/.local/share"},
                                                        {"XDG_CACHE_HOME", h + "/.cache"},
                                                        {"XDG_STATE_HOME", h + "/.local/state"},
                                                        {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                                                        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                                                        {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"}},
                                                       proj.toStdString());
        if (panePid <= 0) return "the pane did not start";
        // The plugin announces itself with its control socket, named after the process it runs in.
        const bool announced = waitFor(
            [&] {
                const QStringList socks =
                    QDir(home.file(QStringLiteral(".wenlow"))).entryList({QStringLiteral("oc-*.sock")}, QDir::System);
                if (!socks.isEmpty()) pid = socks.first().mid(3).chopped(5).toInt();
                return pid > 0;
            },
            60s);
        if (!announced) return "no control socket: " + paneText();
        if (!waitFor([&] { return TmuxBackend(m_server->serverArgs()).canHandle(pid); }, 60s)) return "no pane";
        // A session exists once something was asked in the interface; type a first prompt there once
        // its input line is drawn (keys before that are lost).
        if (!waitFor([&] { return paneText().find("Ask anything") != std::string::npos; }, 60s))
            return "no input line: " + paneText();
        db = home.file(QStringLiteral(".local/share/opencode/opencode.db"));
        const bool made = waitFor(
            [&] {
                // Typed as a person would: the app itself types into no OpenCode (its prompts go
                // through the plugin), and its typing does not know OpenCode's input line.
                m_server->tmux({"send-keys", "-t", "oc", "-l", kFirstPrompt});
                std::this_thread::sleep_for(300ms);
                m_server->tmux({"send-keys", "-t", "oc", "Enter"});
                return waitFor(
                    [&] {
                        sessionID = QString::fromStdString(sqlite(db, "select id from session order by time_created limit 1"))
                                        .trimmed()
                                        .toStdString();
                        return !sessionID.empty();
                    },
                    10s);
            },
            40s);
        return made ? std::string() : "no session: " + paneText();
    }

    Session session(const std::string &id) const {
        Session s;
        s.id = "opencode:" + id;
        s.agent = AgentKind::opencode;
        s.pid = pid;
        s.recordPath = db.toStdString();
        return s;
    }
    // The data of every message part of the session, one a line.
    std::string parts(const std::string &id) const {
        return sqlite(db, "select data from part where session_id = '" + id + "' order by time_created");
    }
    // Whether the session holds exactly `text` as a text part.
    bool recorded(const std::string &id, const std::string &text) const {
        for (const QByteArray &line : QByteArray::fromStdString(parts(id)).split('\n')) {
            const QJsonObject part = QJsonDocument::fromJson(line).object();
            if (part.value(QStringLiteral("type")).toString() == QStringLiteral("text") &&
                part.value(QStringLiteral("text")).toString().toStdString() == text)
                return true;
        }
        return false;
    }
    std::string paneText() const { return m_server ? m_server->paneText("oc") : std::string(); }

    static constexpr auto kFirstPrompt = "first prompt from the terminal";
    TempHome home;
    QString proj, db;
    int32_t pid = 0;
    std::string sessionID;

private:
    std::unique_ptr<TmuxServer> m_server;
};

std::optional<std::string> deliverAndWait(PromptSender &sender, const std::string &text, const Session &session) {
    std::optional<std::string> answer = std::string("<no answer>");
    sender.deliver(text, session, [&answer](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
    QThreadPool::globalInstance()->waitForDone();
    return answer;
}

} // namespace

TEST_F(PromptDeliveryE2E, OpenCodeRecordsAPromptSentThroughThePlugin) {
    if (test::agentExecutable(QStringLiteral("opencode")).isEmpty())
        GTEST_SKIP() << "OpenCode is not installed (scripts/install-agents.sh)";
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "sqlite3 missing";
    OpenCodeInTmux oc;
    const std::string failure = oc.start(/*underShell=*/true);
    ASSERT_EQ(failure, "");

    PromptSender sender(std::vector<std::unique_ptr<TerminalBackend>>{});
    const Session session = oc.session(oc.sessionID);
    ASSERT_TRUE(sender.canSend(session));
    sender.send("hello through the plugin", session);
    QThreadPool::globalInstance()->waitForDone();

    EXPECT_TRUE(waitFor([&] { return oc.parts(oc.sessionID).find("hello through the plugin") != std::string::npos; }, 60s))
        << oc.paneText();

    // A relayed text with OpenCode's shell prefix reaches the session through the plugin as a plain
    // prompt: recorded as the user's text, and nothing runs.
    const std::string ran = oc.proj.toStdString() + "/relayed-shell-ran";
    const std::string shellText = "!touch " + ran;
    EXPECT_FALSE(relayedPromptRefusal(AgentKind::opencode, shellText));
    EXPECT_EQ(deliverAndWait(sender, shellText, session), std::nullopt);
    EXPECT_TRUE(waitFor([&] { return oc.parts(oc.sessionID).find("touch " + ran) != std::string::npos; }, 60s))
        << oc.paneText();
    std::this_thread::sleep_for(3s); // a command would have run by now
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(ran))) << oc.paneText();

    // Stopped, OpenCode would take the prompt only on its return, long after the sender gave up on
    // it: nothing is sent, and the reason says why.
    ASSERT_EQ(::kill(oc.pid, SIGSTOP), 0);
    ASSERT_TRUE(waitFor([&] { return processIsStopped(oc.pid); }, 60s))
        << QString::fromUtf8(test::TempHome::read(QStringLiteral("/proc/%1/stat").arg(oc.pid))).toStdString();
    EXPECT_FALSE(sender.canSend(session));
    const auto stopped = deliverAndWait(sender, "while stopped", session);
    ::kill(oc.pid, SIGCONT);
    ASSERT_TRUE(stopped);
    EXPECT_NE(stopped->find("nothing was sent"), std::string::npos) << *stopped;
    EXPECT_EQ(deliverAndWait(sender, "running again", session), std::nullopt);
    EXPECT_TRUE(waitFor([&] { return oc.recorded(oc.sessionID, "running again"); }, 60s)) << oc.paneText();
    EXPECT_EQ(oc.parts(oc.sessionID).find("while stopped"), std::string::npos);
}

// OpenCode parses slash commands only in its terminal interface, whose input line types into
// whatever session it shows ("/init now" there runs its init command; a bare "/exit" waits for the
// user's next Enter). The plugin hands a relayed text to the session's server: "/clear" is recorded
// as a prompt and the session keeps its context; a session the server does not know (deleted since
// the list was read) is answered as not delivered, never typed into the interface. The bridge still
// refuses a relayed "/name" first word, since the plugin falls back to the interface when the server
// fails. A path is a prompt.
TEST_F(PromptDeliveryE2E, OpenCodeTakesRelayedSlashTextsOnlyAsPromptsOfTheirOwnSession) {
    if (test::agentExecutable(QStringLiteral("opencode")).isEmpty())
        GTEST_SKIP() << "OpenCode is not installed (scripts/install-agents.sh)";
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "sqlite3 missing";
    OpenCodeInTmux oc;
    const std::string failure = oc.start();
    ASSERT_EQ(failure, "");
    PromptSender sender(std::vector<std::unique_ptr<TerminalBackend>>{});
    const Session session = oc.session(oc.sessionID);
    const auto sessions = [&] { return sqlite(oc.db, "select count(*) from session"); };
    ASSERT_EQ(sessions(), "1\n");
    const auto recorded = [&](const std::string &text) { return oc.recorded(oc.sessionID, text); };

    const std::string path = "/tmp/wenlow-e2e/build.log shows the error";
    EXPECT_FALSE(relayedPromptRefusal(AgentKind::opencode, path));
    EXPECT_EQ(deliverAndWait(sender, path, session), std::nullopt);
    EXPECT_TRUE(waitFor([&] { return recorded(path); }, 30s)) << oc.parts(oc.sessionID);

    // Sent anyway, the way the bridge would without the refusal: a prompt of the same session,
    // after the earlier ones.
    EXPECT_TRUE(relayedPromptRefusal(AgentKind::opencode, "/clear"));
    EXPECT_EQ(deliverAndWait(sender, "/clear", session), std::nullopt);
    EXPECT_TRUE(waitFor([&] { return recorded("/clear"); }, 30s)) << oc.parts(oc.sessionID);
    EXPECT_TRUE(recorded(OpenCodeInTmux::kFirstPrompt));
    EXPECT_EQ(sessions(), "1\n");

    // For a session this OpenCode does not know (its terminal shows another), the plugin says so and
    // the interface never sees it.
    const std::string init = "/init now";
    EXPECT_TRUE(relayedPromptRefusal(AgentKind::opencode, init));
    const auto answer = deliverAndWait(sender, init, oc.session("ses_notknowntothisopencode"));
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("shows another conversation now; nothing was sent"), std::string::npos) << *answer;
    EXPECT_EQ(oc.paneText().find(init), std::string::npos) << oc.paneText();
    EXPECT_EQ(oc.parts(oc.sessionID).find("AGENTS.md"), std::string::npos);
    EXPECT_EQ(sessions(), "1\n");
}

// One OpenCode process serving two projects (its headless server, asked about each folder): a
// prompt for a session of the project opened first reaches that session and runs in its folder, and
// a kill ends OpenCode as a kill (the plugin removes its socket without ending the process itself).
TEST_F(PromptDeliveryE2E, OpenCodeServingTwoProjectsRoutesEachPromptToItsSession) {
    const QString opencode = test::agentExecutable(QStringLiteral("opencode"));
    if (opencode.isEmpty()) GTEST_SKIP() << "OpenCode is not installed (scripts/install-agents.sh)";
    if (::access("/usr/bin/sqlite3", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "sqlite3 or curl missing";
    TempHome home;
    const QString first = test::makeGitProject(home.file(QStringLiteral("first")));
    const QString second = test::makeGitProject(home.file(QStringLiteral("second")));
    const QJsonObject config =
        test::openCodeConfig(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
    home.write(QStringLiteral(".config/opencode/opencode.json"), QJsonDocument(config).toJson());
    ASSERT_TRUE(ensureOpenCodeApprovals());

    const QString h = home.path();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), h);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), h + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), h + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), h + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), h + QStringLiteral("/.local/state"));
    env.insert(QStringLiteral("OPENCODE_DISABLE_MODELS_FETCH"), QStringLiteral("1"));
    env.insert(QStringLiteral("OPENCODE_DISABLE_AUTOUPDATE"), QStringLiteral("1"));
    env.insert(QStringLiteral("OPENCODE_DISABLE_LSP_DOWNLOAD"), QStringLiteral("1"));
    const int port = test::closedLoopbackPort();
    QProcess server;
    server.setProcessEnvironment(env);
    server.setWorkingDirectory(first);
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(opencode, {QStringLiteral("serve"), QStringLiteral("--port"), QString::number(port),
                            QStringLiteral("--hostname"), QStringLiteral("127.0.0.1")});
    ASSERT_TRUE(server.waitForStarted(60000));
    struct Stop {
        QProcess &p;
        QString home;
        ~Stop() {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(10000);
            }
            QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("u+w"), home});
        }
    } stop{server, h};

    // A session in each folder, the first folder's first.
    auto newSession = [&](const QString &folder) {
        std::string id;
        waitFor(
            [&] {
                const ChildResult r = runChild(
                    "/usr/bin/curl",
                    {"-s", "-X", "POST", "-H", "content-type: application/json", "-d", "{}",
                     "http://127.0.0.1:" + std::to_string(port) + "/session?directory=" + folder.toStdString()},
                    {}, seconds(20));
                id = QJsonDocument::fromJson(QByteArray::fromStdString(r.output)).object().value("id").toString().toStdString();
                return !id.empty();
            },
            60s);
        return id;
    };
    const std::string firstSession = newSession(first);
    ASSERT_FALSE(firstSession.empty()) << server.readAll().toStdString();
    const std::string secondSession = newSession(second);
    ASSERT_FALSE(secondSession.empty());

    const QString sock = home.file(QStringLiteral(".wenlow/oc-%1.sock").arg(server.processId()));
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(sock); }, 60s));
    PromptSender sender(std::vector<std::unique_ptr<TerminalBackend>>{});
    Session session;
    session.id = "opencode:" + firstSession;
    session.agent = AgentKind::opencode;
    session.pid = static_cast<int32_t>(server.processId());
    std::optional<std::string> answer = std::string("<no answer>");
    sender.deliver("for the first project", session, [&answer](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
    QThreadPool::globalInstance()->waitForDone();
    // A busy OpenCode may confirm after the sender stopped waiting; it then says so rather than claim
    // delivery. What counts is that the prompt reaches the first project's session.
    EXPECT_TRUE(!answer || answer->find("did not confirm the prompt in time") != std::string::npos) << *answer;

    const QString db = home.file(QStringLiteral(".local/share/opencode/opencode.db"));
    EXPECT_TRUE(waitFor(
        [&] {
            return sqlite(db, "select data from part where session_id = '" + firstSession + "'").find("for the first project") !=
                   std::string::npos;
        },
        180s));
    EXPECT_EQ(sqlite(db, "select count(*) from part where session_id = '" + secondSession + "'"), "0\n");
    // The turn runs in the first project's folder.
    EXPECT_TRUE(waitFor(
        [&] {
            return sqlite(db, "select data from message where session_id = '" + firstSession + "'")
                       .find("\"cwd\":\"" + QFileInfo(first).canonicalFilePath().toStdString() + "\"") != std::string::npos;
        },
        30s))
        << sqlite(db, "select data from message where session_id = '" + firstSession + "'");

    ::kill(static_cast<pid_t>(server.processId()), SIGTERM);
    ASSERT_TRUE(server.waitForFinished(60000));
    EXPECT_EQ(server.exitStatus(), QProcess::CrashExit) << "exit code " << server.exitCode();
    EXPECT_FALSE(QFileInfo::exists(sock));
}

extern char **environ;

namespace {

// A busy loop on every core while it lives.
class BusyCores {
public:
    BusyCores() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            char arg0[] = "sh", arg1[] = "-c", arg2[] = "while :; do :; done";
            char *argv[] = {arg0, arg1, arg2, nullptr};
            pid_t pid = -1;
            if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) m_pids.push_back(pid);
        }
    }
    ~BusyCores() {
        for (const pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : m_pids)
            ::waitpid(pid, nullptr, 0);
    }
    BusyCores(const BusyCores &) = delete;
    BusyCores &operator=(const BusyCores &) = delete;

private:
    std::vector<pid_t> m_pids;
};

// The agent's empty input line on screen, and no turn running (both show "esc to interrupt" while working).
bool idle(const AgentInTmux &agent) {
    return agentInputText(agent.screen()) == "" && agent.paneText().find("esc to interrupt") == std::string::npos;
}

long occurrences(const std::vector<std::string> &texts, const std::string &text) {
    return std::count(texts.begin(), texts.end(), text);
}

// Beside a busy loop on every core, three prompts (one of them twice) for the agent whose record is
// `record`: each answered delivered, and in the record once more than before at that moment.
void deliverEachUnderLoad(const AgentInTmux &agent, const std::string &record) {
    BusyCores busy;
    for (const std::string text : {"first under load", "second under load", "first under load"}) {
        SCOPED_TRACE(text);
        const auto before = occurrences(agent.userTexts(), text);
        // Idle, so the prompt is not queued behind the turn before (that answer would be "not confirmed yet").
        ASSERT_TRUE(waitFor([&] { return idle(agent); }, 60s)) << agent.paneText();
        EXPECT_EQ(agent.deliver(text, record), std::nullopt) << agent.paneText();
        EXPECT_EQ(occurrences(agent.userTexts(), text), before + 1) << agent.paneText();
    }
}

} // namespace

// Beside a busy loop on every core, a prompt answered delivered is in the agent's own record at that
// moment, and every prompt is there exactly once (none typed twice, none lost behind a wrong answer).
TEST_F(PromptDeliveryE2E, BesideABusyLoopOnEveryCoreEveryDeliveredPromptIsInTheRecordOnce) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    AgentInTmux claude(AgentKind::claude);
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    ASSERT_TRUE(claude.serveModel({.script = QStringLiteral("tool")}));
    ASSERT_TRUE(claude.start({"--session-id", id})) << claude.paneText();
    deliverEachUnderLoad(claude, claudeTranscript(claude.home, claude.proj, id));
}

TEST_F(PromptDeliveryE2E, BesideABusyLoopOnEveryCoreEveryDeliveredCodexPromptIsInTheRolloutOnce) {
    if (test::agentExecutable(QStringLiteral("codex")).isEmpty())
        GTEST_SKIP() << "Codex is not installed (scripts/install-agents.sh)";
    AgentInTmux codex(AgentKind::codex);
    ASSERT_TRUE(codex.serveModel({.script = QStringLiteral("tool")}));
    ASSERT_TRUE(codex.start()) << codex.paneText();
    // Codex writes its rollout from the first prompt on.
    EXPECT_EQ(codex.deliver("start the thread"), std::nullopt) << codex.paneText();
    std::string rollout;
    ASSERT_TRUE(waitFor(
        [&] {
            rollout = codexRollout(codex.home);
            return !rollout.empty() && contains(codex.userTexts(), "start the thread");
        },
        60s));
    deliverEachUnderLoad(codex, rollout);
}

// A prompt typed while the agent is busy with a turn is queued: the answer is true either way. Said
// delivered, it is in the record at that moment; said not confirmed yet, it shows up there once the
// turn ends. Never "not sent", and each is there exactly once.
TEST_F(PromptDeliveryE2E, APromptQueuedBehindABusyTurnGetsATrueAnswer) {
    for (const AgentKind kind : {AgentKind::claude, AgentKind::codex}) {
        const bool claude = kind == AgentKind::claude;
        const QString name = claude ? QStringLiteral("claude") : QStringLiteral("codex");
        SCOPED_TRACE(name.toStdString());
        if (test::agentExecutable(name).isEmpty()) continue;
        AgentInTmux agent(kind);
        ASSERT_TRUE(agent.serveModel({.script = QStringLiteral("tool"), .delay = 20}));
        const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        ASSERT_TRUE(claude ? agent.start({"--session-id", id}) : agent.start()) << agent.paneText();

        EXPECT_EQ(agent.deliver("a long task"), std::nullopt) << agent.paneText();
        ASSERT_TRUE(waitFor([&] { return contains(agent.userTexts(), "a long task"); }, 60s)) << agent.paneText();
        const std::string record = claude ? claudeTranscript(agent.home, agent.proj, id) : codexRollout(agent.home);
        ASSERT_FALSE(record.empty());
        const auto answer = agent.deliver("queued behind it", record);
        if (answer) {
            EXPECT_EQ(answer->rfind(kNotConfirmedYet, 0), 0u) << *answer;
            EXPECT_EQ(occurrences(agent.userTexts(), "queued behind it"), 0);
            EXPECT_TRUE(waitFor([&] { return contains(agent.userTexts(), "queued behind it"); }, 60s))
                << agent.paneText();
        } else {
            // Delivered on the record's queue entry: taken into the turn, or sent after it.
            EXPECT_TRUE(waitFor([&] { return contains(agent.userTexts(), "queued behind it"); }, 60s))
                << agent.paneText();
        }
        EXPECT_EQ(occurrences(agent.userTexts(), "queued behind it"), 1) << agent.paneText();
    }
}

// Claude Code's shell mode ("!" pressed on its empty line) runs whatever the line holds: nothing is
// typed into it, and the answer says why.
TEST_F(PromptDeliveryE2E, NothingIsTypedIntoClaudeCodesShellMode) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    AgentInTmux claude(AgentKind::claude);
    ASSERT_TRUE(claude.start()) << claude.paneText();
    const auto line = [&] { return agentInputLine(claude.screen()); };

    ASSERT_TRUE(claude.server.tmux({"send-keys", "-t", "claude", "-l", "!"}).succeeded());
    ASSERT_TRUE(waitFor([&] { return line() && line()->mode == InputMode::shell; }, 60s)) << claude.paneText();
    const std::string ran = claude.proj.toStdString() + "/shell-mode-ran";
    const auto answer = claude.deliver("touch " + ran);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("shell mode"), std::string::npos) << *answer;
    const auto after = line();
    ASSERT_TRUE(after) << claude.paneText();
    EXPECT_EQ(after->mode, InputMode::shell);
    EXPECT_EQ(after->text, "") << claude.paneText();
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(ran)));
}

// A long prompt of two paragraphs, which Claude Code shows as a paste placeholder and records in its
// paste wrapper, is confirmed from the record as delivered.
TEST_F(PromptDeliveryE2E, ClaudeCodeConfirmsALongTwoParagraphPromptFromItsRecord) {
    if (test::agentExecutable(QStringLiteral("claude")).isEmpty())
        GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    AgentInTmux claude(AgentKind::claude);
    ASSERT_TRUE(claude.start()) << claude.paneText();
    // The transcript exists once the first prompt is in it.
    EXPECT_EQ(claude.deliver("hello"), std::nullopt) << claude.paneText();
    ASSERT_TRUE(waitFor([&] { return contains(claude.userTexts(), "hello"); }, 60s)) << claude.paneText();
    const std::string transcript = claudeTranscript(claude.home);
    ASSERT_FALSE(transcript.empty());
    // Each turn fails at the closed model port; the next prompt is typed once the line is free.
    ASSERT_TRUE(waitFor([&] { return agentInputText(claude.screen()) == ""; }, 60s));

    std::string first, second;
    for (int i = 0; first.size() < 3000; ++i) first += "alpha" + std::to_string(i) + " ";
    for (int i = 0; second.size() < 3000; ++i) second += "beta\t" + std::to_string(i) + " ";
    const std::string text = first + "\n\n" + second;
    EXPECT_EQ(claude.deliver(text, transcript), std::nullopt) << claude.paneText();
    // Queued behind the first turn (retried at the closed model port), or taken at once: either way
    // Claude Code writes it in its paste wrapper, which the verdict read through.
    QFile record(QString::fromStdString(transcript));
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    EXPECT_TRUE(record.readAll().contains("<pasted_content id=")) << "no longer wrapped as a paste";
}

// A prompt holding a word the agent offers to complete (Claude Code's ":smile" emoji, Codex's "@"
// file picker), sent to an agent between turns: Escape closes the list, and the Enter sends the prompt
// as written, not the completion.
TEST_F(PromptDeliveryE2E, AWordTheAgentWouldCompleteIsSentAsWritten) {
    struct Case {
        AgentKind agent;
        const char *executable;
        const char *text;
    } cases[] = {
        {AgentKind::claude, "claude", "say :smile"},
        {AgentKind::codex, "codex", "look at @READ"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (test::agentExecutable(QString::fromLatin1(c.executable)).isEmpty()) continue;
        AgentInTmux agent(c.agent);
        ASSERT_TRUE(agent.start()) << agent.paneText();
        EXPECT_EQ(agent.deliver(c.text), std::nullopt) << agent.paneText();
        EXPECT_TRUE(waitFor([&] { return contains(agent.userTexts(), c.text); }, 60s)) << agent.paneText();
        EXPECT_TRUE(waitFor([&] { return agentInputText(agent.screen()) == ""; }, 60s)) << agent.paneText();
    }
}

// Codex draws an empty line of a short prompt as an empty row of its input line: the prompt of
// several paragraphs is read whole there, and sent.
TEST_F(PromptDeliveryE2E, CodexSendsAShortPromptOfSeveralParagraphs) {
    if (test::agentExecutable(QStringLiteral("codex")).isEmpty())
        GTEST_SKIP() << "Codex is not installed (scripts/install-agents.sh)";
    AgentInTmux codex(AgentKind::codex);
    ASSERT_TRUE(codex.start()) << codex.paneText();
    const std::string text = "first paragraph\n\nsecond paragraph\n\n\nthird";
    EXPECT_EQ(codex.deliver(text), std::nullopt) << codex.paneText();
    EXPECT_TRUE(waitFor([&] { return contains(codex.userTexts(), text); }, 60s)) << codex.paneText();
}

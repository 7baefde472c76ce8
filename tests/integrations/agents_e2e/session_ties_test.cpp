// Two real agents of one kind in one folder, interactive in panes of a private tmux server, without
// the app's hooks: each is listed as a session of its own, tied to its own conversation, and a prompt
// sent from each session lands in that session's conversation, never in the other agent's pane.
// Claude Code's model is the scripted server (its turns end, so it takes /clear at once); Codex's is a
// closed loopback port (it records the user's prompt before it calls the model, which is all that is
// needed); OpenCode's too, run with and without the app's plugin, which alone tells which session is
// each OpenCode process's. Skipped when the agents are not installed (WENLOW_AGENTS_DIR).

#include "../tmux_fixture.h"
#include "integrations/installers.h"
#include "integrations/process_terminal.h"
#include "integrations/prompt_sender.h"
#include "monitoring/claude_session_source.h"
#include "monitoring/codex_session_source.h"
#include "monitoring/opencode_session_source.h"
#include "monitoring/process_discovery.h"
#include "monitoring/session_monitor.h"
#include "monitoring/sqlite_database.h"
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
#include <QScopeGuard>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <unistd.h>

using namespace wenlow;
using wenlow::test::TempHome;
using wenlow::test::TmuxServer;
using namespace std::chrono;

namespace {

using test::waitFor;

// The user texts of one Claude Code transcript or Codex rollout.
std::vector<std::string> userTexts(const QString &path) {
    std::vector<std::string> texts;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return texts;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("type").toString() == "user") { // Claude Code
            const QJsonValue content = o.value("message").toObject().value("content");
            if (content.isString()) texts.push_back(content.toString().toStdString());
            for (const QJsonValue &part : content.toArray())
                if (part.toObject().value("type").toString() == "text")
                    texts.push_back(part.toObject().value("text").toString().toStdString());
        }
        const QJsonObject payload = o.value("payload").toObject(); // Codex
        if (payload.value("type").toString() == "message" && payload.value("role").toString() == "user")
            for (const QJsonValue &part : payload.value("content").toArray())
                texts.push_back(part.toObject().value("text").toString().toStdString());
    }
    return texts;
}

bool has(const std::vector<std::string> &texts, const std::string &text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Every file below `folder` whose user texts hold `text`.
QStringList filesHolding(const QString &folder, const std::string &text) {
    QStringList out;
    QDirIterator it(folder, {"*.jsonl"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (has(userTexts(path), text)) out << path;
    }
    return out;
}

class SessionTiesE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TmuxServer::available()) GTEST_SKIP() << "tmux missing";
        m_savedTmux = qgetenv("TMUX");
        m_savedTmpdir = qgetenv("TMUX_TMPDIR");
        // The product's default tmux server is the test's, found the way tmux finds it.
        qunsetenv("TMUX");
        qputenv("TMUX_TMPDIR", QByteArray::fromStdString(server.tmuxTmpDir()));
        proj = test::makeGitProject(home.file("proj"));
    }
    void TearDown() override {
        if (m_savedTmux.isNull()) qunsetenv("TMUX"); else qputenv("TMUX", m_savedTmux);
        if (m_savedTmpdir.isNull()) qunsetenv("TMUX_TMPDIR"); else qputenv("TMUX_TMPDIR", m_savedTmpdir);
    }

    // The sessions of the test's own agents, as one monitor pass lists them (other agents may run on
    // the machine).
    std::vector<Session> list(SessionMonitor::SourceMap &sources, const std::set<int32_t> &pids) {
        std::vector<LiveProcess> ours;
        for (const LiveProcess &p : scanLiveAgentProcesses())
            if (pids.count(p.pid)) ours.push_back(p);
        return SessionMonitor::collectSessions(ours, sources, 5.0, PriceTable{}, "/nonexistent/workspace");
    }
    static std::optional<Session> ofProcess(const std::vector<Session> &sessions, int32_t pid) {
        for (const Session &s : sessions)
            if (s.pid == pid) return s;
        return std::nullopt;
    }
    // The session of `pid` once a listing ties it to its conversation; none if no listing does within
    // the deadline. Claude Code draws its input line before a worker thread has written its entry in
    // ~/.claude/sessions (on a busy machine, long before): until then the process is rightly listed
    // with its conversation not known and takes no prompt.
    std::optional<Session> tiedSession(SessionMonitor::SourceMap &sources, const std::set<int32_t> &pids,
                                       int32_t pid) {
        std::optional<Session> s;
        const bool tied = waitFor([&] {
            s = ofProcess(list(sources, pids), pid);
            return s && !s->conversationUnknown;
        }, 60s);
        return tied ? s : std::nullopt;
    }
    // Delivers `text` to the session the way the composer does; answers the sender's answer.
    static std::optional<std::string> send(const Session &session, const std::string &text) {
        PromptSender sender;
        std::optional<std::string> answer = std::string("<no answer>");
        sender.deliver(text, session, [&answer](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
        return answer;
    }

    // Its model answers each prompt with a harmless command and "All done.", so a turn ends and the
    // agent takes its own commands (/clear) at once.
    int32_t startClaude(const std::string &name, const test::FakeModelServer &model,
                        const std::vector<std::string> &args = {}) {
        home.write(".claude.json", test::claudeState(proj));
        auto env = test::claudeModelEnvironment(model.url());
        env.emplace_back("HOME", home.path().toStdString());
        env.emplace_back("PATH", test::pathWithSystemPython().toStdString());
        // Claude Code keeps per-session folders below $TMPDIR: inside the test's home, they go with it.
        QDir().mkpath(home.file("tmp"));
        env.emplace_back("TMPDIR", home.file("tmp").toStdString());
        std::vector<std::string> argv{test::agentExecutable("claude").toStdString()};
        argv.insert(argv.end(), args.begin(), args.end());
        const int32_t pid = server.startSession(name, argv, env, proj.toStdString());
        if (pid <= 0) return 0;
        if (!waitFor([&] { return server.paneText(name).find("\xe2\x9d\xaf") != std::string::npos; }, 60s)) return 0;
        return pid;
    }

    // The pid of the native Codex program (the session as the monitor finds it), 0 on failure.
    int32_t startCodex(const std::string &name, QString modelUrl = {}) {
        if (modelUrl.isEmpty()) modelUrl = QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort());
        home.write(".codex/config.toml", test::codexConfig(modelUrl, proj, "never"));
        const int32_t panePid = server.startSession(name, {test::agentExecutable("codex").toStdString()},
                                                    {{"HOME", home.path().toStdString()}, {"FAKE_API_KEY", "dummy"}},
                                                    proj.toStdString());
        if (panePid <= 0) return 0;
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
        if (!waitFor([&] { return server.paneText(name).find("\xe2\x80\xba") != std::string::npos; }, 60s)) return 0;
        return pid;
    }

    // An OpenCode in its own pane (its pid, 0 on failure), its model on a closed loopback port: a
    // prompt is recorded, then its turn keeps retrying the model. Once its input line is drawn.
    // On a busy machine OpenCode's start now and then stops before its server begins: the server's
    // worker thread waits idle, nothing more is logged and the pane stays blank. That start is not
    // ours to judge and is made once more; a start whose server began and still draws nothing fails.
    int32_t startOpenCode(const std::string &name, const std::vector<std::string> &args = {}) {
        const std::string h = home.path().toStdString();
        std::vector<std::string> argv{test::agentExecutable("opencode").toStdString()};
        argv.insert(argv.end(), args.begin(), args.end());
        for (int attempt = 1;; ++attempt) {
            const int serversBefore = openCodeServerStarts();
            const int32_t pid = server.startSession(name, argv,
                                                    {{"HOME", h},
                                                     {"XDG_CONFIG_HOME", h + "/.config"},
                                                     {"XDG_DATA_HOME", h + "/.local/share"},
                                                     {"XDG_CACHE_HOME", h + "/.cache"},
                                                     {"XDG_STATE_HOME", h + "/.local/state"},
                                                     {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                                                     {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                                                     {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"}},
                                                    proj.toStdString());
            if (pid <= 0) return 0;
            m_openCodes.push_back(pid);
            // An OpenCode that ends takes its tmux session along, and its pane would read as blank:
            // kept, it shows OpenCode's last words.
            server.tmux({"set-option", "-t", name, "remain-on-exit", "on"});
            // A conversation opened at start shows its messages, not the empty input line's hint.
            const std::string drawn = args.empty() ? "Ask anything" : "ctrl+p commands";
            if (waitFor([&] { return server.paneText(name).find(drawn) != std::string::npos; }, 60s)) return pid;
            const bool serverNeverBegan = openCodeServerStarts() == serversBefore &&
                                          openCodeState(pid).rfind("it runs", 0) == 0 &&
                                          server.paneText(name).find_first_not_of(" \n") == std::string::npos;
            if (attempt == 1 && serverNeverBegan) {
                std::cerr << "OpenCode " << name << "'s server never began within a minute (" << openCodeState(pid)
                          << "); starting it again\n";
                server.tmux({"kill-session", "-t", name});
                ::kill(pid, SIGKILL);
                continue;
            }
            ADD_FAILURE() << "OpenCode " << name << " drew no input line within a minute (attempt " << attempt
                          << "): " << openCodeState(pid) << "\nits pane:\n" << server.paneText(name)
                          << "\nOpenCode's errors:\n" << openCodeErrors();
            return 0;
        }
    }
    // How many OpenCode servers began in the test's home, as OpenCode's log tells.
    int openCodeServerStarts() const {
        int starts = 0;
        QDirIterator it(home.file(".local/share/opencode/log"), {"*.log"}, QDir::Files);
        while (it.hasNext()) {
            QFile log(it.next());
            if (log.open(QIODevice::ReadOnly)) starts += int(log.readAll().count("message=\"creating instance\""));
        }
        return starts;
    }
    // Whether an OpenCode process still runs, and how much processor time it had: a start that is
    // slow on a busy machine apart from one that ended or waits on something.
    static std::string openCodeState(int32_t pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return "it has ended";
        const QByteArray text = stat.readAll();
        // pid (comm) state ppid ... utime stime: the 12th and 13th fields after the command's name.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13) return "it runs";
        if (fields[0] == "Z") return "it has ended";
        const double seconds = double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
        return "it runs, state " + fields[0].toStdString() + ", " + std::to_string(seconds) + " s of processor time";
    }
    // The errors OpenCode logged in the test's home, but for the model it cannot reach (by design).
    std::string openCodeErrors() const {
        std::string errors;
        QDirIterator it(home.file(".local/share/opencode/log"), {"*.log"}, QDir::Files);
        while (it.hasNext()) {
            QFile log(it.next());
            if (!log.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray &line : log.readAll().split('\n'))
                if (line.contains("level=ERROR") && !line.contains("Cannot connect to API") && !line.contains("AI_RetryError"))
                    errors += line.left(400).toStdString() + "\n";
        }
        return errors;
    }
    void configureOpenCode(bool withPlugin) {
        home.write(
            ".config/opencode/opencode.json",
            QJsonDocument(test::openCodeConfig(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort())))
                .toJson());
        if (withPlugin) ensureOpenCodeApprovals();
    }
    std::shared_ptr<OpenCodeSessionSource> openCodeSource() const {
        return std::make_shared<OpenCodeSessionSource>(Clock::system(), home.path().toStdString(),
                                                       home.file(".wenlow").toStdString());
    }
    // The ids of OpenCode's sessions whose user texts hold `text`.
    std::vector<std::string> openCodeSessionsHolding(const std::string &text) const {
        std::vector<std::string> ids;
        const auto db = SqliteDatabase::openReadOnly(home.file(".local/share/opencode/opencode.db").toStdString());
        if (!db) return ids;
        const auto rows =
            db->fetchAll("SELECT DISTINCT session_id FROM part WHERE json_extract(data, '$.text') = ?", {text});
        if (rows)
            for (const SqliteRow &row : *rows)
                ids.push_back(row.text("session_id").value_or(""));
        return ids;
    }
    // Delivers through OpenCode's plugin and waits for its answer.
    static std::optional<std::string> sendAndWait(const Session &session, const std::string &text) {
        PromptSender sender(std::vector<std::unique_ptr<TerminalBackend>>{});
        std::optional<std::string> answer = std::string("<no answer>");
        sender.deliver(text, session, [&answer](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
        QThreadPool::globalInstance()->waitForDone();
        return answer;
    }

    TempHome home;
    TmuxServer server;
    QString proj;
    QByteArray m_savedTmux, m_savedTmpdir;
    std::vector<int32_t> m_openCodes;

public:
    ~SessionTiesE2E() override {
        // Once the tmux server is gone, OpenCode finishes writing; then the read-only files it leaves
        // in its cache are made removable with the home.
        server.tmux({"kill-server"});
        for (const int32_t pid : m_openCodes)
            waitFor([pid] { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }, 60s);
        if (!m_openCodes.empty())
            QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("u+w"), home.path()});
    }
};

} // namespace

// Two Claude Code in one folder: each listed apart from its start, each prompt lands in the
// conversation of the session it was sent from, after /clear the session that cleared shows its
// fresh conversation at once and still takes prompts, and /resume brings its first one back.
TEST_F(SessionTiesE2E, TwoClaudeCodeInOneFolderEachKeepItsOwnConversation) {
    if (test::agentExecutable("claude").isEmpty()) GTEST_SKIP() << "Claude Code is not installed";
    const test::FakeModelServer model(home.path(), {.script = "shell", .command = "true"});
    ASSERT_GT(model.port(), 0);
    const int32_t a = startClaude("a", model);
    ASSERT_GT(a, 0) << server.paneText("a");
    const int32_t b = startClaude("b", model);
    ASSERT_GT(b, 0) << server.paneText("b");
    SessionMonitor::SourceMap sources;
    sources[AgentKind::claude] =
        std::make_shared<ClaudeSessionSource>(Clock::system(), home.path().toStdString(), home.file(".wenlow").toStdString());
    const QString projects = home.file(".claude/projects");

    // Before any prompt: two sessions, each of its own process, each tied to its conversation.
    std::vector<Session> sessions;
    ASSERT_TRUE(waitFor([&] {
        sessions = list(sources, {a, b});
        return sessions.size() == 2 && ofProcess(sessions, a) && ofProcess(sessions, b) &&
               !sessions[0].conversationUnknown && !sessions[1].conversationUnknown;
    }, 60s)) << sessions.size();
    EXPECT_NE(sessions[0].id, sessions[1].id);

    // A prompt from each session's page lands in that session's own conversation.
    for (const auto &[pid, text] : {std::pair{a, std::string("first for A")}, std::pair{b, std::string("first for B")}}) {
        const std::optional<Session> s = tiedSession(sources, {a, b}, pid);
        ASSERT_TRUE(s) << "its conversation stays unknown";
        EXPECT_EQ(send(*s, text), std::nullopt);
        ASSERT_TRUE(waitFor([&] { return !filesHolding(projects, text).isEmpty(); }, 60s)) << server.paneText(pid == a ? "a" : "b");
        const QStringList holding = filesHolding(projects, text);
        ASSERT_EQ(holding.size(), 1);
        EXPECT_EQ("claude:" + QFileInfo(holding.first()).completeBaseName().toStdString(), s->id)
            << "the prompt landed in the conversation of the session it was sent from";
    }
    sessions = list(sources, {a, b});
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto &[pid, text] : {std::pair{a, std::string("first for A")}, std::pair{b, std::string("first for B")}}) {
        const std::optional<Session> s = ofProcess(sessions, pid);
        ASSERT_TRUE(s);
        ASSERT_EQ(filesHolding(projects, text).size(), 1);
        EXPECT_EQ(s->id, "claude:" + QFileInfo(filesHolding(projects, text).first()).completeBaseName().toStdString());
    }
    const std::string bId = ofProcess(sessions, b)->id;
    const std::string aBefore = ofProcess(sessions, a)->id;

    // /clear in A once its turn has ended: A shows its fresh conversation at once; B keeps its own.
    ASSERT_TRUE(waitFor([&] { return server.paneText("a").find("All done.") != std::string::npos; }, 60s))
        << server.paneText("a");
    server.tmux({"send-keys", "-t", "a", "/clear", "Enter"});
    ASSERT_TRUE(waitFor([&] {
        sessions = list(sources, {a, b});
        const auto s = ofProcess(sessions, a);
        return s && s->id != aBefore;
    }, 60s)) << server.paneText("a");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(ofProcess(sessions, b)->id, bId);
    const Session cleared = *ofProcess(sessions, a);
    EXPECT_EQ(send(cleared, "after clear for A"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !filesHolding(projects, "after clear for A").isEmpty(); }, 60s)) << server.paneText("a");
    EXPECT_EQ("claude:" + QFileInfo(filesHolding(projects, "after clear for A").first()).completeBaseName().toStdString(),
              cleared.id);

    // /resume of A's first conversation: A shows it again at once (the screen was cleared, so the
    // answer on it is the new turn's).
    ASSERT_TRUE(waitFor([&] { return server.paneText("a").find("All done.") != std::string::npos; }, 60s))
        << server.paneText("a");
    server.tmux({"send-keys", "-t", "a", "-l", "/resume " + aBefore.substr(7)});
    ASSERT_TRUE(waitFor([&] { return server.paneText("a").find(aBefore.substr(7)) != std::string::npos; }, 60s));
    server.tmux({"send-keys", "-t", "a", "Enter"});
    ASSERT_TRUE(waitFor([&] {
        sessions = list(sources, {a, b});
        const auto s = ofProcess(sessions, a);
        return s && s->id == aBefore;
    }, 60s)) << server.paneText("a");
    EXPECT_EQ(ofProcess(sessions, b)->id, bId);
}

// A second Claude Code that resumes a conversation open in another terminal: both are listed, each
// says the other holds its conversation too, and neither takes a prompt until the user picks its
// terminal; then the prompt is typed into that terminal alone.
TEST_F(SessionTiesE2E, TwoClaudeCodeOnOneConversationAreBothListedAndTakeNoPromptUntilPicked) {
    if (test::agentExecutable("claude").isEmpty()) GTEST_SKIP() << "Claude Code is not installed";
    const test::FakeModelServer model(home.path(), {.script = "shell", .command = "true"});
    ASSERT_GT(model.port(), 0);
    const int32_t a = startClaude("a", model);
    ASSERT_GT(a, 0) << server.paneText("a");
    SessionMonitor::SourceMap sources;
    sources[AgentKind::claude] = std::make_shared<ClaudeSessionSource>(Clock::system(), home.path().toStdString(),
                                                                       home.file(".wenlow").toStdString());
    const QString projects = home.file(".claude/projects");
    const std::optional<Session> first = tiedSession(sources, {a}, a);
    ASSERT_TRUE(first) << "its conversation stays unknown";
    EXPECT_EQ(send(*first, "first for A"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return filesHolding(projects, "first for A").size() == 1; }, 60s))
        << server.paneText("a");
    const std::string conversation =
        QFileInfo(filesHolding(projects, "first for A").first()).completeBaseName().toStdString();
    ASSERT_TRUE(waitFor([&] { return server.paneText("a").find("All done.") != std::string::npos; }, 60s))
        << server.paneText("a");

    const int32_t b = startClaude("b", model, {"--resume", conversation});
    ASSERT_GT(b, 0) << server.paneText("b");
    std::vector<Session> sessions;
    ASSERT_TRUE(waitFor(
        [&] {
            sessions = list(sources, {a, b});
            const auto sa = ofProcess(sessions, a), sb = ofProcess(sessions, b);
            return sessions.size() == 2 && sa && sb && !sa->sharedWith.empty() && !sb->sharedWith.empty();
        },
        60s))
        << sessions.size();
    const Session sa = *ofProcess(sessions, a), sb = *ofProcess(sessions, b);
    EXPECT_EQ(sa.id, "claude:" + conversation) << "the first process keeps the conversation's id";
    EXPECT_EQ(sb.id, "claude:" + conversation + "@" + std::to_string(b));
    EXPECT_EQ(sa.sharedWith, std::vector<std::string>{sb.terminal});
    EXPECT_EQ(sb.sharedWith, std::vector<std::string>{sa.terminal});
    for (const Session &s : {sa, sb}) {
        const std::optional<std::string> refused = send(s, "for nobody yet");
        ASSERT_NE(refused, std::nullopt);
        EXPECT_NE(refused->find("holds this conversation too"), std::string::npos) << *refused;
    }
    // The user picks B's terminal: the prompt is typed there, and A's pane never shows it.
    Session picked = sb;
    picked.terminalPicked = true;
    EXPECT_EQ(send(picked, "picked for B"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !filesHolding(projects, "picked for B").isEmpty(); }, 60s))
        << server.paneText("b");
    EXPECT_NE(server.paneText("b").find("picked for B"), std::string::npos);
    EXPECT_EQ(server.paneText("a").find("picked for B"), std::string::npos);
    EXPECT_TRUE(filesHolding(projects, "for nobody yet").isEmpty());
}

// The Claude Code started first joins the other's conversation later (/resume): the one that held the
// conversation first keeps its id, the one that joined is listed beside it.
TEST_F(SessionTiesE2E, AClaudeCodeThatJoinsAConversationLaterNeverTakesItsId) {
    if (test::agentExecutable("claude").isEmpty()) GTEST_SKIP() << "Claude Code is not installed";
    const test::FakeModelServer model(home.path(), {.script = "shell", .command = "true"});
    ASSERT_GT(model.port(), 0);
    SessionMonitor::SourceMap sources;
    sources[AgentKind::claude] = std::make_shared<ClaudeSessionSource>(Clock::system(), home.path().toStdString(),
                                                                       home.file(".wenlow").toStdString());
    const QString projects = home.file(".claude/projects");
    const int32_t early = startClaude("early", model);
    ASSERT_GT(early, 0) << server.paneText("early");
    const std::optional<Session> own = tiedSession(sources, {early}, early);
    ASSERT_TRUE(own);
    EXPECT_EQ(send(*own, "its own conversation"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return server.paneText("early").find("All done.") != std::string::npos; }, 60s))
        << server.paneText("early");

    const int32_t late = startClaude("late", model);
    ASSERT_GT(late, 0) << server.paneText("late");
    const std::optional<Session> held = tiedSession(sources, {early, late}, late);
    ASSERT_TRUE(held);
    EXPECT_EQ(send(*held, "the shared one"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return filesHolding(projects, "the shared one").size() == 1; }, 60s))
        << server.paneText("late");
    const std::string conversation =
        QFileInfo(filesHolding(projects, "the shared one").first()).completeBaseName().toStdString();
    ASSERT_TRUE(waitFor([&] { return server.paneText("late").find("All done.") != std::string::npos; }, 60s))
        << server.paneText("late");

    // The first started picks the other's conversation in its own /resume list.
    server.tmux({"send-keys", "-t", "early", "-l", "/resume"});
    ASSERT_TRUE(waitFor([&] { return server.paneText("early").find("/resume") != std::string::npos; }, 60s));
    server.tmux({"send-keys", "-t", "early", "Enter"});
    ASSERT_TRUE(waitFor([&] { return server.paneText("early").find("Resume session") != std::string::npos; }, 60s))
        << server.paneText("early");
    server.tmux({"send-keys", "-t", "early", "-l", "the shared one"});
    ASSERT_TRUE(waitFor([&] {
        const std::string pane = server.paneText("early");
        return pane.find("its own conversation", pane.find("Resume session")) == std::string::npos;
    }, 60s)) << server.paneText("early");
    // Enter again while the list is still there: a key right after typing may be taken as part of it.
    int turns = 0;
    ASSERT_TRUE(waitFor([&] {
        if (turns++ % 10 == 0) server.tmux({"send-keys", "-t", "early", "Enter"});
        return server.paneText("early").find("Resume session") == std::string::npos;
    }, 60s, 200ms)) << server.paneText("early");

    std::vector<Session> sessions;
    ASSERT_TRUE(waitFor([&] {
        sessions = list(sources, {early, late});
        const auto se = ofProcess(sessions, early), sl = ofProcess(sessions, late);
        return sessions.size() == 2 && se && sl && !se->sharedWith.empty() && !sl->sharedWith.empty();
    }, 60s)) << server.paneText("early");
    EXPECT_EQ(ofProcess(sessions, late)->id, "claude:" + conversation) << "it held the conversation first";
    EXPECT_EQ(ofProcess(sessions, early)->id, "claude:" + conversation + "@" + std::to_string(early));
}

// `claude -p` run by the user in a Claude Code's shell mode ("!"): both are sessions, neither takes
// the other's place, and the nested run, which reads no terminal, is typed nothing.
TEST_F(SessionTiesE2E, AClaudeCodeRunFromAnotherOnesShellIsASessionBesideIt) {
    if (test::agentExecutable("claude").isEmpty()) GTEST_SKIP() << "Claude Code is not installed";
    const test::FakeModelServer model(home.path(), {.script = "shell", .command = "true"});
    const QString release = home.file("release");
    QDir().mkpath(home.file("held"));
    const test::FakeModelServer held(home.file("held"), {.script = "shell", .holdFile = release, .command = "true"});
    ASSERT_GT(model.port(), 0);
    ASSERT_GT(held.port(), 0);
    auto releaseHeld = qScopeGuard([&] { QFile(release).open(QIODevice::WriteOnly); });
    const int32_t outer = startClaude("outer", model);
    ASSERT_GT(outer, 0) << server.paneText("outer");
    SessionMonitor::SourceMap sources;
    sources[AgentKind::claude] =
        std::make_shared<ClaudeSessionSource>(Clock::system(), home.path().toStdString(), home.file(".wenlow").toStdString());
    const QString projects = home.file(".claude/projects");

    std::optional<Session> own = tiedSession(sources, {outer}, outer);
    ASSERT_TRUE(own) << "its conversation stays unknown";
    EXPECT_EQ(send(*own, "outer prompt"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return server.paneText("outer").find("All done.") != std::string::npos; }, 60s))
        << server.paneText("outer");
    own = ofProcess(list(sources, {outer}), outer);
    ASSERT_TRUE(own);
    ASSERT_EQ(filesHolding(projects, "outer prompt").size(), 1);
    const std::string outerId = "claude:" + QFileInfo(filesHolding(projects, "outer prompt").first()).completeBaseName().toStdString();
    EXPECT_EQ(own->id, outerId);

    // Shell mode, then the nested run, whose model holds its answer.
    server.tmux({"send-keys", "-t", "outer", "!"});
    ASSERT_TRUE(waitFor([&] { return server.paneText("outer").find("shell mode") != std::string::npos ||
                                     server.paneText("outer").find("! ") != std::string::npos; }, 60s))
        << server.paneText("outer");
    const std::string command = "ANTHROPIC_BASE_URL=" + held.url().toStdString() + " '" +
                                test::agentExecutable("claude").toStdString() + "' -p 'nested prompt'";
    server.tmux({"send-keys", "-t", "outer", "-l", command});
    ASSERT_TRUE(waitFor([&] { return server.paneText("outer").find("nested prompt") != std::string::npos; }, 60s));
    server.tmux({"send-keys", "-t", "outer", "Enter"});
    ASSERT_TRUE(waitFor([&] { return QFile::exists(release + ".held"); }, 90s)) << server.paneText("outer");

    // The nested run: a Claude Code whose parent is the shell the outer one started.
    const auto parentOf = [](int32_t pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return 0;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 1 ? fields[1].toInt() : 0;
    };
    int32_t nested = 0;
    for (const LiveProcess &p : scanLiveAgentProcesses())
        if (p.cli == AgentKind::claude && p.pid != outer && parentOf(parentOf(p.pid)) == outer) nested = p.pid;
    ASSERT_GT(nested, 0);
    // It runs in a session of its own, which the tmux server's end does not reach.
    auto endNested = qScopeGuard([&] {
        ::kill(nested, SIGKILL);
        waitFor([&] { return !processRunsAgent(nested, AgentKind::claude); }, 60s);
    });
    std::vector<Session> sessions;
    ASSERT_TRUE(waitFor([&] {
        sessions = list(sources, {outer, nested});
        return sessions.size() == 2 && ofProcess(sessions, nested) &&
               !filesHolding(projects, "nested prompt").isEmpty();
    }, 60s));
    EXPECT_EQ(ofProcess(sessions, outer)->id, outerId) << "the user's own session keeps its place";
    const Session nestedSession = *ofProcess(sessions, nested);
    EXPECT_EQ(nestedSession.id,
              "claude:" + QFileInfo(filesHolding(projects, "nested prompt").first()).completeBaseName().toStdString());
    EXPECT_NE(nestedSession.id, outerId);
    // It reads no terminal: what would be typed for it would reach the outer Claude Code. The user
    // is told why (it still runs).
    const std::optional<std::string> refused = send(nestedSession, "not for the outer one");
    ASSERT_NE(refused, std::nullopt);
    EXPECT_NE(refused->find("print mode"), std::string::npos) << *refused;
    EXPECT_TRUE(filesHolding(projects, "not for the outer one").isEmpty());
}

// With the approval hooks installed, each of two Claude Code in one folder has its own session map,
// named after it and naming its own session.
TEST_F(SessionTiesE2E, WithTheHooksEachClaudeCodeHasItsOwnSessionMap) {
    if (test::agentExecutable("claude").isEmpty()) GTEST_SKIP() << "Claude Code is not installed";
    installClaudeApprovals();
    const test::FakeModelServer model(home.path(), {.script = "shell", .command = "true"});
    ASSERT_GT(model.port(), 0);
    const int32_t a = startClaude("a", model);
    ASSERT_GT(a, 0) << server.paneText("a");
    const int32_t b = startClaude("b", model);
    ASSERT_GT(b, 0) << server.paneText("b");
    SessionMonitor::SourceMap sources;
    sources[AgentKind::claude] =
        std::make_shared<ClaudeSessionSource>(Clock::system(), home.path().toStdString(), home.file(".wenlow").toStdString());
    for (const auto &[pid, text] : {std::pair{a, std::string("hooked A")}, std::pair{b, std::string("hooked B")}}) {
        const std::optional<Session> s = tiedSession(sources, {a, b}, pid);
        ASSERT_TRUE(s) << "its conversation stays unknown";
        EXPECT_EQ(send(*s, text), std::nullopt);
    }
    const auto mapOf = [&](int32_t pid) {
        return QJsonDocument::fromJson(TempHome::read(home.file(QString(".wenlow/session-map/claude-%1.json").arg(pid)))).object();
    };
    for (const auto &[pid, text] : {std::pair{a, std::string("hooked A")}, std::pair{b, std::string("hooked B")}}) {
        QStringList holding;
        ASSERT_TRUE(waitFor(
            [&] {
                holding = filesHolding(home.file(".claude/projects"), text);
                return holding.size() == 1 &&
                       mapOf(pid).value("session_id").toString() == QFileInfo(holding.first()).completeBaseName();
            },
            60s))
            << text << "\nholding: " << holding.join(", ").toStdString()
            << "\nmap: " << QJsonDocument(mapOf(pid)).toJson(QJsonDocument::Compact).toStdString() << "\npane:\n"
            << server.paneText(pid == a ? "a" : "b");
        EXPECT_EQ(mapOf(pid).value("pid").toInt(), pid);
        EXPECT_EQ(ofProcess(list(sources, {a, b}), pid)->id, "claude:" + QFileInfo(holding.first()).completeBaseName().toStdString());
    }
}

// Two Codex in one folder, only the second prompted: the first holds no rollout and is a session of
// its own without a conversation, never the second's thread; its first prompt starts its own thread.
TEST_F(SessionTiesE2E, TwoCodexInOneFolderOneUnpromptedAreListedApart) {
    if (test::agentExecutable("codex").isEmpty()) GTEST_SKIP() << "Codex is not installed";
    // Turns that end: a Codex whose model cannot be reached may let its rollout go while it waits
    // to reconnect, and then holds nothing that names its conversation.
    const test::FakeModelServer model(home.path(), {.script = "shell", .command = "true"});
    const int32_t first = startCodex("first", model.url());
    ASSERT_GT(first, 0) << server.paneText("first");
    const int32_t second = startCodex("second", model.url());
    ASSERT_GT(second, 0) << server.paneText("second");
    SessionMonitor::SourceMap sources;
    sources[AgentKind::codex] =
        std::make_shared<CodexSessionSource>(Clock::system(), home.path().toStdString(), home.file(".wenlow").toStdString());
    const QString rollouts = home.file(".codex/sessions");

    std::optional<Session> s = ofProcess(list(sources, {first, second}), second);
    ASSERT_TRUE(s);
    EXPECT_EQ(send(*s, "for the second"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !filesHolding(rollouts, "for the second").isEmpty(); }, 60s))
        << server.paneText("second");
    const QString secondRollout = filesHolding(rollouts, "for the second").first();

    std::vector<Session> sessions;
    ASSERT_TRUE(waitFor([&] {
        sessions = list(sources, {first, second});
        const auto own = ofProcess(sessions, second);
        return sessions.size() == 2 && own && own->id.rfind("codex:process-", 0) != 0;
    }, 60s));
    const Session unprompted = *ofProcess(sessions, first);
    EXPECT_EQ(unprompted.id, "codex:process-" + std::to_string(first));
    EXPECT_FALSE(unprompted.conversationUnknown) << "it holds no rollout: it has no conversation yet";
    EXPECT_TRUE(unprompted.thread.empty());
    EXPECT_TRUE(secondRollout.contains(QString::fromStdString(ofProcess(sessions, second)->id.substr(6))));

    // The unprompted one's first prompt lands in a thread of its own, not in the second's.
    EXPECT_EQ(send(unprompted, "for the first"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !filesHolding(rollouts, "for the first").isEmpty(); }, 60s))
        << server.paneText("first");
    EXPECT_NE(filesHolding(rollouts, "for the first").first(), secondRollout);
    EXPECT_FALSE(has(userTexts(secondRollout), "for the first"));
    ASSERT_TRUE(waitFor([&] {
        const auto own = ofProcess(list(sources, {first, second}), first);
        return own && own->id.rfind("codex:process-", 0) != 0;
    }, 60s)) << "the files the first Codex holds:\n" << [&] {
        std::string held;
        for (const QFileInfo &fd : QDir(QStringLiteral("/proc/%1/fd").arg(first)).entryInfoList(QDir::System | QDir::Files))
            if (fd.symLinkTarget().contains(QStringLiteral("rollout"))) held += fd.symLinkTarget().toStdString() + "\n";
        return held;
    }() << server.paneText("first");
    sessions = list(sources, {first, second});
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(ofProcess(sessions, first)->id, ofProcess(sessions, second)->id);
    EXPECT_TRUE(filesHolding(rollouts, "for the first")
                    .first()
                    .contains(QString::fromStdString(ofProcess(sessions, first)->id.substr(6))));
}

// Two OpenCode in one folder with the plugin: each is listed from its start, as its own session
// without a conversation; a first prompt from each session's page starts a conversation in that
// process, shown in its own terminal; later prompts land in the session they were sent from; and a
// session's id sent to the other process is refused there, never run by it.
TEST_F(SessionTiesE2E, TwoOpenCodeInOneFolderWithThePluginEachTakeTheirOwnPrompts) {
    if (test::agentExecutable("opencode").isEmpty()) GTEST_SKIP() << "OpenCode is not installed";
    configureOpenCode(/*withPlugin=*/true);
    ASSERT_TRUE(QFileInfo::exists(home.file(".config/opencode/plugin/wenlow.js")));
    const int32_t a = startOpenCode("a");
    ASSERT_GT(a, 0) << server.paneText("a");
    const int32_t b = startOpenCode("b");
    ASSERT_GT(b, 0) << server.paneText("b");
    SessionMonitor::SourceMap sources;
    sources[AgentKind::opencode] = openCodeSource();

    // Before any prompt: both listed, each a session of its own process that takes a first prompt.
    std::vector<Session> sessions;
    ASSERT_TRUE(waitFor(
        [&] {
            sessions = list(sources, {a, b});
            return sessions.size() == 2 && ofProcess(sessions, a) && ofProcess(sessions, b) &&
                   !ofProcess(sessions, a)->conversationUnknown && !ofProcess(sessions, b)->conversationUnknown;
        },
        60s))
        << sessions.size();
    for (const int32_t pid : {a, b}) {
        EXPECT_EQ(ofProcess(sessions, pid)->id, "opencode:process-" + std::to_string(pid));
        EXPECT_EQ(ofProcess(sessions, pid)->sub, "No conversation yet");
    }

    std::map<int32_t, std::string> own;
    for (const auto &[pid, pane, other] : {std::tuple{a, "a", "b"}, std::tuple{b, "b", "a"}}) {
        const std::string text = std::string("first for ") + pane;
        const std::optional<Session> s = ofProcess(list(sources, {a, b}), pid);
        ASSERT_TRUE(s);
        EXPECT_EQ(sendAndWait(*s, text), std::nullopt) << server.paneText(pane);
        ASSERT_TRUE(waitFor([&] { return openCodeSessionsHolding(text).size() == 1; }, 60s)) << server.paneText(pane);
        own[pid] = "opencode:" + openCodeSessionsHolding(text).front();
        EXPECT_TRUE(waitFor([&] { return server.paneText(pane).find(text) != std::string::npos; }, 60s))
            << "its own terminal shows it\n"
            << server.paneText(pane);
        EXPECT_EQ(server.paneText(other).find(text), std::string::npos) << server.paneText(other);
        ASSERT_TRUE(waitFor(
            [&] {
                const auto now = ofProcess(list(sources, {a, b}), pid);
                return now && now->id == own[pid];
            },
            60s));
    }
    EXPECT_NE(own[a], own[b]);
    sessions = list(sources, {a, b});
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(ofProcess(sessions, a)->id, own[a]) << "not the folder's newest session, which is B's";
    EXPECT_EQ(ofProcess(sessions, b)->id, own[b]);

    // A later prompt to A's listed session lands in it, and A's terminal shows it.
    EXPECT_EQ(sendAndWait(*ofProcess(sessions, a), "second for a"), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !openCodeSessionsHolding("second for a").empty(); }, 60s)) << server.paneText("a");
    EXPECT_EQ(openCodeSessionsHolding("second for a"), std::vector<std::string>{own[a].substr(9)});
    EXPECT_TRUE(waitFor([&] { return server.paneText("a").find("second for a") != std::string::npos; }, 60s));

    // A's session sent to B's process: B refuses it, and it is run by nobody.
    Session crossed = *ofProcess(sessions, a);
    crossed.pid = b;
    const std::optional<std::string> refused = sendAndWait(crossed, "crossed over");
    ASSERT_TRUE(refused);
    // B's terminal shows B's own conversation, not A's.
    EXPECT_NE(refused->find("shows another conversation"), std::string::npos) << *refused;
    std::this_thread::sleep_for(2s); // a prompt taken would be recorded by now
    EXPECT_TRUE(openCodeSessionsHolding("crossed over").empty());
}

// OpenCode's /new and its session list change the conversation its terminal shows without a word
// to the server: the session follows the terminal at once, a prompt lands in the conversation shown
// there, and one sent from the session as it was listed before the switch is refused, never run
// unseen in the conversation the terminal left.
TEST_F(SessionTiesE2E, AfterOpenCodesNewOrASwitchAPromptLandsInTheConversationTheTerminalShows) {
    if (test::agentExecutable("opencode").isEmpty()) GTEST_SKIP() << "OpenCode is not installed";
    configureOpenCode(/*withPlugin=*/true);
    ASSERT_TRUE(QFileInfo::exists(home.file(".config/opencode/wenlow-view.js")));
    const int32_t pid = startOpenCode("oc");
    ASSERT_GT(pid, 0) << server.paneText("oc");
    SessionMonitor::SourceMap sources;
    sources[AgentKind::opencode] = openCodeSource();
    const auto listed = [&] { return ofProcess(list(sources, {pid}), pid); };
    // The session once it is listed under `id`.
    const auto listedAs = [&](const std::string &id) {
        std::optional<Session> s;
        waitFor([&] {
            s = listed();
            return s && s->id == id;
        }, 60s);
        return s && s->id == id ? s : std::nullopt;
    };
    const auto landedIn = [&](const std::string &text) {
        waitFor([&] { return !openCodeSessionsHolding(text).empty(); }, 60s);
        return openCodeSessionsHolding(text);
    };

    std::optional<Session> s = listedAs("opencode:process-" + std::to_string(pid));
    ASSERT_TRUE(s);
    EXPECT_EQ(sendAndWait(*s, "in the first one"), std::nullopt) << server.paneText("oc");
    const std::vector<std::string> first = landedIn("in the first one");
    ASSERT_EQ(first.size(), 1u) << server.paneText("oc");
    const std::optional<Session> beforeNew = listedAs("opencode:" + first[0]);
    ASSERT_TRUE(beforeNew);

    // /new: the terminal shows a conversation not started yet, and so does the session.
    server.tmux({"send-keys", "-t", "oc", "-l", "/new"});
    ASSERT_TRUE(waitFor([&] { return server.paneText("oc").find("/new") != std::string::npos; }, 60s));
    server.tmux({"send-keys", "-t", "oc", "Enter"});
    s = listedAs("opencode:process-" + std::to_string(pid));
    ASSERT_TRUE(s) << server.paneText("oc");
    const std::optional<std::string> refused = sendAndWait(*beforeNew, "to the one left");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("shows another conversation"), std::string::npos) << *refused;
    EXPECT_EQ(sendAndWait(*s, "in the second one"), std::nullopt) << server.paneText("oc");
    const std::vector<std::string> second = landedIn("in the second one");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_TRUE(waitFor([&] { return server.paneText("oc").find("in the second one") != std::string::npos; }, 60s))
        << server.paneText("oc");
    const std::optional<Session> beforeSwitch = listedAs("opencode:" + second[0]);
    ASSERT_TRUE(beforeSwitch);

    // Back to the first conversation through the session list, found by its title.
    const auto db = SqliteDatabase::openReadOnly(home.file(".local/share/opencode/opencode.db").toStdString());
    ASSERT_TRUE(db);
    const auto titleOf = [&](const std::string &id) {
        const auto row = db->fetchOne("SELECT title FROM session WHERE id = ?", {id});
        return row && *row ? (*row)->text("title").value_or("") : std::string();
    };
    const std::string title = titleOf(first[0]), otherTitle = titleOf(second[0]);
    ASSERT_FALSE(title.empty());
    ASSERT_NE(title, otherTitle);
    server.tmux({"send-keys", "-t", "oc", "-l", "/sessions"});
    ASSERT_TRUE(waitFor([&] { return server.paneText("oc").find("/sessions") != std::string::npos; }, 60s));
    server.tmux({"send-keys", "-t", "oc", "Enter"});
    ASSERT_TRUE(waitFor([&] { return server.paneText("oc").find("Search") != std::string::npos; }, 60s))
        << server.paneText("oc");
    server.tmux({"send-keys", "-t", "oc", "-l", title});
    // Once the list holds the first conversation alone (its title in the search field and the list).
    ASSERT_TRUE(waitFor([&] {
        const std::string pane = server.paneText("oc");
        const std::size_t at = pane.find(title);
        return pane.find(otherTitle) == std::string::npos && at != std::string::npos &&
               pane.find(title, at + 1) != std::string::npos;
    }, 60s)) << server.paneText("oc");
    server.tmux({"send-keys", "-t", "oc", "Enter"});
    s = listedAs("opencode:" + first[0]);
    ASSERT_TRUE(s) << server.paneText("oc");
    const std::optional<std::string> refusedAgain = sendAndWait(*beforeSwitch, "to the second again");
    ASSERT_TRUE(refusedAgain);
    EXPECT_NE(refusedAgain->find("shows another conversation"), std::string::npos) << *refusedAgain;
    EXPECT_EQ(sendAndWait(*s, "back in the first"), std::nullopt) << server.paneText("oc");
    EXPECT_EQ(landedIn("back in the first"), std::vector<std::string>{first[0]});
    EXPECT_TRUE(waitFor([&] { return server.paneText("oc").find("back in the first") != std::string::npos; }, 60s))
        << server.paneText("oc");
    EXPECT_TRUE(openCodeSessionsHolding("to the one left").empty());
    EXPECT_TRUE(openCodeSessionsHolding("to the second again").empty());
}

// A second OpenCode opened on a conversation another one holds: both are listed on it, each saying
// the other holds it too, and once the user picks a terminal ("Send here") a prompt is taken by that
// process, for either of the two.
TEST_F(SessionTiesE2E, TwoOpenCodeOnOneConversationEachTakeAPromptOncePicked) {
    if (test::agentExecutable("opencode").isEmpty()) GTEST_SKIP() << "OpenCode is not installed";
    configureOpenCode(/*withPlugin=*/true);
    const int32_t a = startOpenCode("a");
    ASSERT_GT(a, 0) << server.paneText("a");
    SessionMonitor::SourceMap sources;
    sources[AgentKind::opencode] = openCodeSource();
    std::optional<Session> s;
    ASSERT_TRUE(waitFor([&] { return (s = ofProcess(list(sources, {a}), a)).has_value(); }, 60s));
    EXPECT_EQ(sendAndWait(*s, "started in a"), std::nullopt) << server.paneText("a");
    ASSERT_TRUE(waitFor([&] { return openCodeSessionsHolding("started in a").size() == 1; }, 60s)) << server.paneText("a");
    const std::string conversation = openCodeSessionsHolding("started in a").front();

    const int32_t b = startOpenCode("b", {"--session", conversation});
    ASSERT_GT(b, 0) << server.paneText("b");
    std::vector<Session> sessions;
    ASSERT_TRUE(waitFor([&] {
        sessions = list(sources, {a, b});
        const auto sa = ofProcess(sessions, a), sb = ofProcess(sessions, b);
        return sa && sb && sa->id.rfind("opencode:" + conversation, 0) == 0 &&
               sb->id.rfind("opencode:" + conversation, 0) == 0 && !sa->sharedWith.empty() && !sb->sharedWith.empty();
    }, 60s)) << server.paneText("b");
    EXPECT_NE(ofProcess(sessions, a)->id, ofProcess(sessions, b)->id) << "each process is a row of its own";
    // Not picked yet: neither takes it.
    const std::optional<std::string> unpicked = sendAndWait(*ofProcess(sessions, b), "not picked");
    ASSERT_TRUE(unpicked);
    EXPECT_NE(unpicked->find("nothing was sent"), std::string::npos) << *unpicked;

    for (const auto &[pid, text] : {std::pair{b, std::string("sent here to b")}, std::pair{a, std::string("sent here to a")}}) {
        Session picked = *ofProcess(sessions, pid);
        picked.terminalPicked = true;
        EXPECT_EQ(sendAndWait(picked, text), std::nullopt) << server.paneText(pid == a ? "a" : "b");
        ASSERT_TRUE(waitFor([&] { return !openCodeSessionsHolding(text).empty(); }, 60s));
        EXPECT_EQ(openCodeSessionsHolding(text), std::vector<std::string>{conversation});
        EXPECT_TRUE(waitFor([&] { return server.paneText(pid == a ? "a" : "b").find(text) != std::string::npos; }, 60s))
            << "the terminal picked shows it\n" << server.paneText(pid == a ? "a" : "b");
    }
    EXPECT_TRUE(openCodeSessionsHolding("not picked").empty());
}

// Without the plugin nothing tells which session is an OpenCode process's: it is listed with its
// conversation not known, even once it has one, and nothing is sent to it.
TEST_F(SessionTiesE2E, WithoutThePluginAnOpenCodesConversationIsNotKnownAndNothingIsSent) {
    if (test::agentExecutable("opencode").isEmpty()) GTEST_SKIP() << "OpenCode is not installed";
    configureOpenCode(/*withPlugin=*/false);
    const int32_t pid = startOpenCode("oc");
    ASSERT_GT(pid, 0) << server.paneText("oc");
    SessionMonitor::SourceMap sources;
    sources[AgentKind::opencode] = openCodeSource();
    server.tmux({"send-keys", "-t", "oc", "-l", "typed in the terminal"});
    server.tmux({"send-keys", "-t", "oc", "Enter"});
    ASSERT_TRUE(waitFor([&] { return !openCodeSessionsHolding("typed in the terminal").empty(); }, 60s))
        << server.paneText("oc");

    const std::vector<Session> sessions = list(sources, {pid});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, "opencode:process-" + std::to_string(pid));
    EXPECT_TRUE(sessions[0].conversationUnknown);
    EXPECT_EQ(sessions[0].sub, "Conversation not known yet");
    const std::optional<std::string> answer = sendAndWait(sessions[0], "not sent");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("nothing was sent"), std::string::npos) << *answer;
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(openCodeSessionsHolding("not sent").empty());
    EXPECT_EQ(server.paneText("oc").find("not sent"), std::string::npos);
}

// After Codex's /new its terminal shows a fresh conversation while the process still holds the old
// thread's rollout open (Codex unloads a thread a while later): a prompt sent from the session lands
// in the new conversation, is confirmed from the new thread's rollout, and the session follows it;
// the old thread gains nothing.
TEST_F(SessionTiesE2E, AfterCodexsNewAPromptLandsInTheNewConversationAndIsConfirmed) {
    if (test::agentExecutable("codex").isEmpty()) GTEST_SKIP() << "Codex is not installed";
    // Its turns end, so /new is taken at once.
    const test::FakeModelServer model(home.path(), {.script = "shell", .command = "true"});
    const int32_t pid = startCodex("c", model.url());
    ASSERT_GT(pid, 0) << server.paneText("c");
    SessionMonitor::SourceMap sources;
    sources[AgentKind::codex] =
        std::make_shared<CodexSessionSource>(Clock::system(), home.path().toStdString(), home.file(".wenlow").toStdString());
    const QString rollouts = home.file(".codex/sessions");

    std::optional<Session> s = ofProcess(list(sources, {pid}), pid);
    ASSERT_TRUE(s);
    EXPECT_EQ(send(*s, "in the old one"), std::nullopt) << server.paneText("c");
    ASSERT_TRUE(waitFor([&] { return !filesHolding(rollouts, "in the old one").isEmpty(); }, 60s)) << server.paneText("c");
    const QString oldRollout = filesHolding(rollouts, "in the old one").first();
    ASSERT_TRUE(waitFor([&] {
        s = ofProcess(list(sources, {pid}), pid);
        return s && oldRollout.contains(QString::fromStdString(s->id.substr(6)));
    }, 60s));
    ASSERT_TRUE(waitFor([&] { return server.paneText("c").find("All done") != std::string::npos; }, 60s))
        << server.paneText("c");

    server.tmux({"send-keys", "-t", "c", "-l", "/new"});
    ASSERT_TRUE(waitFor([&] { return server.paneText("c").find("/new") != std::string::npos; }, 60s));
    server.tmux({"send-keys", "-t", "c", "Enter"});
    // In a Git project it asks where the new conversation runs: the current folder.
    ASSERT_TRUE(waitFor([&] { return server.paneText("c").find("Use current Git worktree") != std::string::npos; }, 60s))
        << server.paneText("c");
    server.tmux({"send-keys", "-t", "c", "Enter"});
    ASSERT_TRUE(waitFor([&] {
        const std::string pane = server.paneText("c");
        return pane.find("All done") == std::string::npos && pane.find("Use current Git worktree") == std::string::npos;
    }, 60s)) << server.paneText("c");

    // Before its first prompt the new conversation has no rollout: the row no longer shows the old one
    // (the writer lock Codex takes for the new thread tells).
    ASSERT_TRUE(waitFor([&] {
        s = ofProcess(list(sources, {pid}), pid);
        return s && s->id == "codex:process-" + std::to_string(pid);
    }, 60s)) << (s ? s->id : std::string("none"));
    EXPECT_EQ(s->sub, "No conversation yet");
    EXPECT_FALSE(s->conversationUnknown);
    // ... while Codex still holds the old rollout, not only once it lets it go.
    bool oldStillHeld = false;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryInfoList(QDir::System | QDir::Files))
        oldStillHeld = oldStillHeld || fd.symLinkTarget() == QFileInfo(oldRollout).canonicalFilePath();
    EXPECT_TRUE(oldStillHeld);
    EXPECT_EQ(send(*s, "in the new one"), std::nullopt) << server.paneText("c");
    ASSERT_TRUE(waitFor([&] { return !filesHolding(rollouts, "in the new one").isEmpty(); }, 60s)) << server.paneText("c");
    const QString newRollout = filesHolding(rollouts, "in the new one").first();
    EXPECT_NE(newRollout, oldRollout);
    EXPECT_FALSE(has(userTexts(oldRollout), "in the new one"));
    EXPECT_TRUE(waitFor([&] {
        s = ofProcess(list(sources, {pid}), pid);
        return s && s->id.rfind("codex:process-", 0) != 0 && newRollout.contains(QString::fromStdString(s->id.substr(6)));
    }, 60s)) << (s ? s->id : std::string("none"));
}

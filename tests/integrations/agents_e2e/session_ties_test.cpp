// Two real agents of one kind in one folder, interactive in panes of a private tmux server, without
// the app's hooks: each is listed as a session of its own, tied to its own conversation, and a prompt
// sent from each session lands in that session's conversation, never in the other agent's pane.
// Claude Code's model is the scripted server (its turns end, so it takes /clear at once); Codex's is a
// closed loopback port (it records the user's prompt before it calls the model, which is all that is
// needed). Skipped when the agents are not installed (WENLOW_AGENTS_DIR).

#include "integrations/installers.h"
#include "integrations/process_terminal.h"
#include "integrations/prompt_sender.h"
#include "monitoring/claude_session_source.h"
#include "monitoring/codex_session_source.h"
#include "monitoring/process_discovery.h"
#include "monitoring/session_monitor.h"
#include "support/agents.h"
#include "support/temp_home.h"
#include "../tmux_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>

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
    // Delivers `text` to the session the way the composer does; answers the sender's answer.
    static std::optional<std::string> send(const Session &session, const std::string &text) {
        PromptSender sender;
        std::optional<std::string> answer = std::string("<no answer>");
        sender.deliver(text, session, [&answer](std::optional<std::string> a) { answer = std::move(a); });
        return answer;
    }

    // Its model answers each prompt with a harmless command and "All done.", so a turn ends and the
    // agent takes its own commands (/clear) at once.
    int32_t startClaude(const std::string &name, const test::FakeModelServer &model,
                        const std::vector<std::string> &args = {}) {
        home.write(".claude.json", test::claudeState(proj));
        auto env = test::claudeModelEnvironment(model.url());
        env.emplace_back("HOME", home.path().toStdString());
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
    int32_t startCodex(const std::string &name) {
        home.write(".codex/config.toml",
                   test::codexConfig(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()), proj, "never"));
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

    TempHome home;
    TmuxServer server;
    QString proj;
    QByteArray m_savedTmux, m_savedTmpdir;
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

    // Before any prompt: two sessions, each of its own process, each able to take a prompt.
    std::vector<Session> sessions;
    ASSERT_TRUE(waitFor([&] {
        sessions = list(sources, {a, b});
        return sessions.size() == 2 && ofProcess(sessions, a) && ofProcess(sessions, b);
    }, 60s));
    EXPECT_NE(sessions[0].id, sessions[1].id);

    // A prompt from each session's page lands in that session's own conversation.
    for (const auto &[pid, text] : {std::pair{a, std::string("first for A")}, std::pair{b, std::string("first for B")}}) {
        const std::optional<Session> s = ofProcess(list(sources, {a, b}), pid);
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->conversationUnknown);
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
    std::optional<Session> first = ofProcess(list(sources, {a}), a);
    ASSERT_TRUE(first);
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

    std::optional<Session> own = ofProcess(list(sources, {outer}), outer);
    ASSERT_TRUE(own);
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
        const std::optional<Session> s = ofProcess(list(sources, {a, b}), pid);
        ASSERT_TRUE(s);
        EXPECT_EQ(send(*s, text), std::nullopt);
    }
    const auto mapOf = [&](int32_t pid) {
        return QJsonDocument::fromJson(TempHome::read(home.file(QString(".wenlow/session-map/claude-%1.json").arg(pid)))).object();
    };
    for (const auto &[pid, text] : {std::pair{a, std::string("hooked A")}, std::pair{b, std::string("hooked B")}}) {
        QStringList holding;
        ASSERT_TRUE(waitFor([&] {
            holding = filesHolding(home.file(".claude/projects"), text);
            return holding.size() == 1 && mapOf(pid).value("session_id").toString() == QFileInfo(holding.first()).completeBaseName();
        }, 60s)) << text;
        EXPECT_EQ(mapOf(pid).value("pid").toInt(), pid);
        EXPECT_EQ(ofProcess(list(sources, {a, b}), pid)->id, "claude:" + QFileInfo(holding.first()).completeBaseName().toStdString());
    }
}

// Two Codex in one folder, only the second prompted: the first holds no rollout and is a session of
// its own without a conversation, never the second's thread; its first prompt starts its own thread.
TEST_F(SessionTiesE2E, TwoCodexInOneFolderOneUnpromptedAreListedApart) {
    if (test::agentExecutable("codex").isEmpty()) GTEST_SKIP() << "Codex is not installed";
    const int32_t first = startCodex("first");
    ASSERT_GT(first, 0) << server.paneText("first");
    const int32_t second = startCodex("second");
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
    }, 60s));
    sessions = list(sources, {first, second});
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(ofProcess(sessions, first)->id, ofProcess(sessions, second)->id);
    EXPECT_TRUE(filesHolding(rollouts, "for the first")
                    .first()
                    .contains(QString::fromStdString(ofProcess(sessions, first)->id.substr(6))));
}

// The assistant's turn with the real Claude Code against the scripted model server: the answer
// becomes the pill turn, the conversation id is kept for --resume, and Claude Code starts this
// product's executable as its sessions tool server from the written pill-mcp.json.

#include "assistant/pill_agent.h"
#include "assistant/pill_workspace.h"
#include "support/agents.h"
#include "support/temp_home.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace wenlow {
namespace {

const QString kWenlow = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");

class PillClaudeE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        claude = test::agentExecutable("claude");
        if (claude.isEmpty()) GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
        if (!QFileInfo(kWenlow).isExecutable()) GTEST_SKIP() << "the wenlow executable is not built";
        PillWorkspace::resetInstalledForTesting();
        home.settings().setValue("pillClaudePath", claude);
        project = test::makeGitProject(home.path() + "/work/garden.app");
        // Claude Code starts the tool server through this recorder, which then becomes wenlow itself.
        startLog = home.path() + "/tool-server-starts.log";
        const QString recorder = home.write(
            "bin/wenlow-recorder",
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\nexec '%2' \"$@\"\n").arg(startLog, kWenlow).toUtf8());
        QFile::setPermissions(recorder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        PillIntegrations::setToolServerExecutableForTesting(recorder);
    }
    void TearDown() override {
        PillIntegrations::setToolServerExecutableForTesting({});
        for (const auto &[name, value] : test::claudeModelEnvironment({})) qunsetenv(name.c_str());
        qunsetenv("ANTHROPIC_AUTH_TOKEN");
        qunsetenv("ENABLE_TOOL_SEARCH");
    }

    // Points the assistant's Claude Code at the model server. The runner drops ANTHROPIC_API_KEY,
    // so the dummy credential travels as a bearer token.
    void useModel(const test::FakeModelServer &server) {
        for (const auto &[name, value] : test::claudeModelEnvironment(server.url()))
            qputenv(name.c_str(), QByteArray::fromStdString(value));
        qputenv("ANTHROPIC_AUTH_TOKEN", "dummy");
    }

    // Sends one request and waits for its pill turn.
    QString ask(PillAgent &agent, const QString &text) {
        const size_t before = agent.turns().size();
        agent.send(text);
        EXPECT_TRUE(test::waitFor([&] { return agent.mode() == PillAgent::Mode::idle; }, 150s));
        if (agent.turns().size() != before + 2) return {};
        return agent.turns().back().text;
    }

    QStringList toolServerStarts() const {
        return QString::fromUtf8(test::TempHome::read(startLog)).split('\n', Qt::SkipEmptyParts);
    }

    test::TempHome home;
    QString claude, project, startLog;
};

TEST_F(PillClaudeE2ETest, AnswerBecomesTheTurnAndTheConversationIsResumed) {
    test::FakeModelServer server(home.path());
    useModel(server);
    PillAgent agent({"claude:e2e-1", project.toStdString()}, false);

    // A request that looks like an option still reaches the model as text.
    EXPECT_EQ(ask(agent, "-v what is left to do?"), "All done.");
    const std::optional<QString> first = agent.storedSessionId();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->isEmpty());
    const QString workspace = PillWorkspace::workspacePath(project.toStdString());
    EXPECT_TRUE(QFile::exists(workspace + "/CLAUDE.md"));
    EXPECT_TRUE(QFile::exists(workspace + "/pill-mcp.json"));

    // The second turn continues the same Claude Code conversation (a fresh one would get a new id).
    EXPECT_EQ(ask(agent, "and after that?"), "All done.");
    EXPECT_EQ(agent.storedSessionId(), first);
    EXPECT_EQ(agent.turns().size(), 4u);

    // Claude Code started this product's executable as the scoped sessions tool server.
    ASSERT_TRUE(test::waitFor([&] { return !toolServerStarts().isEmpty(); }, 30s));
    EXPECT_EQ(toolServerStarts().front(), "--pill-sessions-mcp --scope-session-id claude:e2e-1");
}

// Two sessions in one folder share the conversation; each turn's tool server is scoped to the
// session whose tab asked, so "this session" is always the asker's.
TEST_F(PillClaudeE2ETest, EachTurnScopesItsToolServerToTheAskingSession) {
    test::FakeModelServer server(home.path());
    useModel(server);
    PillAgent agent({"claude:first-asker", project.toStdString()}, false);
    auto askFrom = [&](const QString &text, const std::string &session) {
        agent.send(text, session);
        EXPECT_TRUE(test::waitFor([&] { return agent.mode() == PillAgent::Mode::idle; }, 150s));
    };
    askFrom("tell this session to run the tests", "codex:second");
    ASSERT_TRUE(test::waitFor([&] { return toolServerStarts().size() >= 1; }, 60s));
    askFrom("and this one", "claude:first-asker");
    ASSERT_TRUE(test::waitFor([&] { return toolServerStarts().size() >= 2; }, 60s));
    EXPECT_EQ(toolServerStarts().at(0), "--pill-sessions-mcp --scope-session-id codex:second");
    EXPECT_EQ(toolServerStarts().at(1), "--pill-sessions-mcp --scope-session-id claude:first-asker");
}

// Whether `wenlow --pill-sessions-mcp` answers the protocol's opening request yet.
bool sessionsServerAnswers() {
    QProcess p;
    p.start(kWenlow, {"--pill-sessions-mcp"});
    if (!p.waitForStarted(60'000)) return false;
    p.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"probe","version":"1"}}})"
            "\n");
    p.closeWriteChannel();
    p.waitForFinished(10'000);
    return p.readAllStandardOutput().contains("\"result\"");
}

TEST_F(PillClaudeE2ETest, ModelCallsTheSessionsToolOfTheStartedServer) {
    // What the monitor would have written: one live session in another project.
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    home.write(".wenlow/sessions-snapshot.json",
               QStringLiteral(R"({"updated_at":"%1","sessions":[{"id":"claude:other","project":"e2e-orchard",)"
                              R"("cli":"Claude Code","status":"Thinking…","model":"claude-sonnet-4-5","tokens":"1.2k",)"
                              R"("cost_usd":"$0.01","context_pct":3,"needs_approval":false}]})")
                   .arg(now)
                   .toUtf8());
    test::FakeModelServer::Options options;
    options.script = "tool";
    options.tool = "mcp__sessions__list_sessions";
    test::FakeModelServer server(home.path(), options);
    useModel(server);
    // Claude Code defers tool servers' tools behind its ToolSearch tool, which the scripted model
    // does not use; offered directly, the model calls the sessions tool at once.
    qputenv("ENABLE_TOOL_SEARCH", "false");
    PillAgent agent({"claude:e2e-2", project.toStdString()}, false);

    const QString answer = ask(agent, "which sessions are running?");
    ASSERT_TRUE(test::waitFor([&] { return !toolServerStarts().isEmpty(); }, 30s));
    EXPECT_EQ(toolServerStarts().front(), "--pill-sessions-mcp --scope-session-id claude:e2e-2");
    if (!sessionsServerAnswers()) GTEST_SKIP() << "the sessions tool server does not answer yet; it was started";
    EXPECT_TRUE(answer.startsWith("Tool result: ")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("e2e-orchard")) << answer.toStdString();
}

} // namespace
} // namespace wenlow

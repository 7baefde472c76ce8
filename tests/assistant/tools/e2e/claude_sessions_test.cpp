// The real Claude Code, run by the assistant's runner against the scripted model server, calls the
// sessions tools of this executable; the prompt it relays reaches a real Claude Code session in a tmux
// pane through the bridge and the application's prompt sender.
#include "../../../integrations/tmux_fixture.h"
#include "../tool_process.h"
#include "assistant/bridge_server.h"
#include "assistant/pill_runner.h"
#include "assistant/pill_workspace.h"
#include "integrations/prompt_sender.h"
#include "platform/instance_lock.h"
#include "platform/time_util.h"
#include "support/agents.h"
#include "support/temp_home.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace wenlow::test {
namespace {

// tests/support/fake_model_server.py calling one tool with the given arguments.
class ToolModel {
public:
    ToolModel(const QString &folder, const QString &tool, const QJsonObject &args) {
        const QString portFile = folder + "/port-" + tool;
        m_child = std::make_unique<ChildProcess>(
            "python3", QStringList{WENLOW_SOURCE_DIR "/tests/support/fake_model_server.py", "--port-file", portFile,
                                   "--script", "tool", "--tool", tool, "--tool-args",
                                   QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact))});
        waitFor([&] { return QFile::exists(portFile); }, 30s);
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly)) m_port = f.readAll().trimmed().toInt();
    }
    int port() const { return m_port; }

private:
    std::unique_ptr<ChildProcess> m_child;
    int m_port = 0;
};

std::vector<std::string> claudeUserTexts(const TempHome &home) {
    std::vector<std::string> texts;
    QDirIterator it(home.file(".claude/projects"), {"*.jsonl"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("type").toString() != "user") continue;
            const QJsonValue content = o.value("message").toObject().value("content");
            if (content.isString()) texts.push_back(content.toString().toStdString());
            for (const QJsonValue &part : content.toArray())
                if (part.toObject().value("type").toString() == "text")
                    texts.push_back(part.toObject().value("text").toString().toStdString());
        }
    }
    return texts;
}

// One assistant turn through the runner; the answer text, or a description of the failure.
QString runTurn(const QString &workspace, const std::string &scope) {
    PillRunner runner;
    std::optional<PillRunOutcome> outcome;
    PillRunRequest request;
    request.prompt = "Do it.";
    request.workspaceDirectory = workspace;
    request.scopeSessionId = scope;
    request.timeout = 120s;
    runner.run(request, [&](const PillRunOutcome &o) { outcome = o; });
    if (!waitFor([&] { return outcome.has_value(); }, 150s)) return "<no outcome>";
    if (const auto *r = std::get_if<PillRunResult>(&*outcome)) return r->text;
    return "<failed> " + std::get<PillRunnerError>(*outcome).description();
}

TEST(ClaudeSessionsTools, ClaudeCodeListsSessionsAndRelaysAPromptIntoAnotherClaudeCode) {
    const QString claude = agentExecutable("claude");
    if (claude.isEmpty()) GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    if (!TmuxServer::available()) GTEST_SKIP() << "tmux missing";
    TempHome home;
    const QString proj = makeGitProject(home.file("proj"));
    const QByteArray savedTmux = qgetenv("TMUX"), savedTmpdir = qgetenv("TMUX_TMPDIR");
    TmuxServer server;
    ::unsetenv("TMUX");
    ::setenv("TMUX_TMPDIR", server.tmuxTmpDir().c_str(), 1);

    // The session the prompt goes to: Claude Code in a tmux pane (its model unreachable: it records
    // the prompt before it asks).
    home.write(".claude.json", claudeState(proj));
    auto targetEnv = claudeModelEnvironment(QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()));
    targetEnv.emplace_back("HOME", home.path().toStdString());
    const int32_t pid = server.startSession("claude", {claude.toStdString()}, targetEnv, proj.toStdString());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return server.paneText("claude").find("\xe2\x9d\xaf") != std::string::npos; }, 60s))
        << server.paneText("claude");

    // The application's side: the snapshot names the session; the bridge hands prompts to the sender.
    const QJsonObject session{{"id", "e2e-target"},  {"project", "proj"}, {"cli", "Claude Code"},
                              {"status", "Idle"},    {"model", "m"},      {"tokens", "0"},
                              {"cost_usd", "$0.00"}, {"context_pct", 0},  {"needs_approval", false}};
    home.write(".wenlow/sessions-snapshot.json",
               QJsonDocument(QJsonObject{{"updated_at",
                                          QString::fromStdString(formatIso8601(std::chrono::system_clock::now() + 3s))},
                                         {"sessions", QJsonArray{session}}})
                   .toJson(QJsonDocument::Compact));
    // The application runs: it holds its instance lock (an outdated snapshot then only gets a warning).
    InstanceLock appLock;
    ASSERT_TRUE(appLock.tryAcquire(home.file(QStringLiteral(".wenlow/wenlow.lock"))));
    PromptSender sender;
    PillBridgeServer bridge(home.file(".wenlow/pill-bridge.sock"));
    bridge.setOnSendPrompt([&](const std::string &id, const std::string &text) -> std::optional<std::string> {
        if (id != "e2e-target") return std::string("session is no longer live");
        Session s;
        s.id = id;
        s.agent = AgentKind::claude;
        s.pid = pid;
        std::optional<std::string> answer = std::string("no answer");
        sender.deliver(text, s, [&answer](DeliveryOutcome a_) { auto a = a_.answer(); answer = std::move(a); });
        return answer;
    });
    bridge.start();
    ASSERT_GE(bridge.listenFD(), 0);

    // The assistant's runner: Claude Code with this executable as its sessions tool server.
    home.settings().setValue("pillClaudePath", claude);
    PillIntegrations::setToolServerExecutableForTesting(wenlowBinary());
    ASSERT_TRUE(PillWorkspace::install(proj.toStdString()));
    const QString workspace = PillWorkspace::workspacePath(proj.toStdString());
    for (const char *name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "DISABLE_TELEMETRY",
                             "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER"})
        ::unsetenv(name);
    ::setenv("ANTHROPIC_AUTH_TOKEN", "dummy", 1); // the runner drops ANTHROPIC_API_KEY
    ::setenv("DISABLE_TELEMETRY", "1", 1);
    ::setenv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", 1);
    ::setenv("DISABLE_AUTOUPDATER", "1", 1);
    // This Claude Code offers tool-server tools through its own tool search, which the scripted model
    // does not use; the runner itself makes it connect the servers before the first request.
    ::setenv("ENABLE_TOOL_SEARCH", "false", 1);

    {
        ToolModel model(home.path(), "mcp__sessions__list_sessions", {});
        ASSERT_GT(model.port(), 0);
        ::setenv("ANTHROPIC_BASE_URL", qPrintable(QStringLiteral("http://127.0.0.1:%1").arg(model.port())), 1);
        const QString answer = runTurn(workspace, "e2e-target");
        EXPECT_TRUE(answer.startsWith("Tool result: Live sessions (1):\n- proj | Claude Code | Idle"))
            << answer.toStdString();
    }
    const std::string prompt = "relayed by the assistant";
    {
        ToolModel model(home.path(), "mcp__sessions__send_prompt", {{"prompt", QString::fromStdString(prompt)}});
        ASSERT_GT(model.port(), 0);
        ::setenv("ANTHROPIC_BASE_URL", qPrintable(QStringLiteral("http://127.0.0.1:%1").arg(model.port())), 1);
        const QString answer = runTurn(workspace, "e2e-target");
        EXPECT_TRUE(answer.startsWith("Tool result: Prompt delivered to proj")) << answer.toStdString();
    }
    EXPECT_TRUE(waitFor(
        [&] {
            const auto texts = claudeUserTexts(home);
            return std::find(texts.begin(), texts.end(), prompt) != texts.end();
        },
        60s))
        << server.paneText("claude");

    bridge.stop();
    PillIntegrations::setToolServerExecutableForTesting({});
    for (const char *name :
         {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "DISABLE_TELEMETRY", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
          "DISABLE_AUTOUPDATER", "MCP_CONNECTION_NONBLOCKING", "ENABLE_TOOL_SEARCH"})
        ::unsetenv(name);
    if (savedTmux.isNull())
        qunsetenv("TMUX");
    else
        qputenv("TMUX", savedTmux);
    if (savedTmpdir.isNull())
        qunsetenv("TMUX_TMPDIR");
    else
        qputenv("TMUX_TMPDIR", savedTmpdir);
}

} // namespace
} // namespace wenlow::test

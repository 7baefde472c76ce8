// The status line installed into the real Claude Code (pinned by scripts/install-agents.sh), running
// interactively in a pane of a private tmux server against a scripted model on loopback that sends a
// subscriber's plan-usage headers: Claude Code runs our script through the quoted command (the home
// folder has a space and a quote in its name), the script chains the user's earlier status line, and
// the usage file it writes is the session's document, which the usage monitor reads.
// Skipped when Claude Code or tmux is missing.

#include "integrations/status_line.h"
#include "monitoring/usage_monitor.h"
#include "platform/paths.h"
#include "support/agents.h"
#include "support/temp_home.h"
#include "../tmux_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <iostream>

using namespace wenlow;
using wenlow::test::TempHome;
using wenlow::test::TmuxServer;
using namespace std::chrono;

namespace {

QJsonObject readObject(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// The scripted model with the plan-usage headers; its port, 0 when it did not start.
int startRateLimitedModel(const QString &folder, std::unique_ptr<test::ChildProcess> &child) {
    const QString portFile = folder + "/model.port";
    child = std::make_unique<test::ChildProcess>(
        "python3", QStringList{WENLOW_SOURCE_DIR "/tests/integrations/agents_e2e/rate_limited_model_server.py",
                               "--port-file", portFile},
        QProcessEnvironment::systemEnvironment(), QProcess::ForwardedErrorChannel);
    test::waitFor([&] { return QFileInfo(portFile).size() > 0; }, 60s, 50ms);
    QFile f(portFile);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : 0;
}

} // namespace

TEST(StatusLineE2E, ClaudeCodeRunsTheInstalledScriptWhichWritesTheUsageFile) {
    const QString claude = test::agentExecutable("claude");
    if (claude.isEmpty()) GTEST_SKIP() << "Claude Code is not installed (scripts/install-agents.sh)";
    if (!TmuxServer::available()) GTEST_SKIP() << "tmux missing";

    TempHome temp;
    const QString home = temp.file("the user's home");
    const QString proj = test::makeGitProject(temp.file("proj"));
    ASSERT_TRUE(QDir().mkpath(home + "/.claude"));
    paths::setHomeDirOverride(home);
    QFile state(home + "/.claude.json");
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write(test::claudeState(proj));
    state.close();
    // The user's own status line, which ours must keep showing.
    QFile settings(home + "/.claude/settings.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"statusLine": {"type": "command", "command": "cat >/dev/null; printf 'USER-%s-LINE' \"it's\""}})");
    settings.close();
    ASSERT_TRUE(ensureStatusLineInstalled());

    std::unique_ptr<test::ChildProcess> model;
    const int port = startRateLimitedModel(temp.path(), model);
    ASSERT_GT(port, 0);
    TmuxServer server;
    auto env = test::claudeModelEnvironment(QStringLiteral("http://127.0.0.1:%1").arg(port));
    env.emplace_back("HOME", home.toStdString());
    ASSERT_GT(server.startSession("claude", {claude.toStdString()}, env, proj.toStdString()), 0);

    const QString usageFile = home + "/.claude/wenlow/usage.json";
    // Claude Code draws its status line once it is ready for typing: the user's line, through our script.
    EXPECT_TRUE(test::waitFor([&] { return server.paneText("claude").find("USER-it's-LINE") != std::string::npos; }, 60s))
        << server.paneText("claude");
    EXPECT_TRUE(test::waitFor([&] { return QFileInfo::exists(usageFile); }, 30s));

    // One turn with the model, so the plan-usage headers have been seen; the line is drawn again.
    server.tmux({"send-keys", "-t", "claude", "-l", "say hello"});
    std::this_thread::sleep_for(500ms);
    server.tmux({"send-keys", "-t", "claude", "Enter"});
    const bool afterTurn = test::waitFor(
        [&] {
            return readObject(usageFile).value("cost").toObject().value("total_cost_usd").toDouble() > 0;
        },
        90s);
    EXPECT_TRUE(afterTurn) << server.paneText("claude");

    const QJsonObject doc = readObject(usageFile);
    EXPECT_EQ(doc.value("cwd").toString(), proj);
    EXPECT_FALSE(doc.value("session_id").toString().isEmpty());
    EXPECT_TRUE(QDir(home + "/.claude/wenlow").entryList({"usage.json.tmp*"}, QDir::Files).isEmpty());

    UsageMonitor monitor(usageFile);
    monitor.read();
    if (doc.value("rate_limits").isObject()) {
        ASSERT_TRUE(monitor.claudeUsage());
        EXPECT_EQ(monitor.claudeUsage()->fiveHour->usedPct, 42);
        EXPECT_EQ(monitor.claudeUsage()->sevenDay->usedPct, 18);
    } else {
        // This Claude Code version hands "rate_limits" to the status line only for a signed-in
        // subscriber, which a loopback model cannot stand in for: the monitor then keeps none.
        std::cout << "note: Claude Code gave the status line no \"rate_limits\"\n";
        EXPECT_FALSE(monitor.claudeUsage());
    }
    server.tmux({"kill-server"});
}

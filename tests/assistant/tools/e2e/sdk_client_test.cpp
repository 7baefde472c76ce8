// Both tool servers judged by the official MCP TypeScript SDK client (pinned by
// scripts/install-agents.sh), which checks every message against the protocol's schemas.
#include "../tool_process.h"
#include "platform/instance_lock.h"
#include "platform/time_util.h"
#include "support/agents.h"
#include "support/temp_home.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace wenlow::test {
namespace {

// Returns the SDK package directory, taken from WENLOW_AGENTS_DIR or else build/agents in the
// source tree; it returns an empty string when the CommonJS client entry point is missing there,
// which the test reads as not installed.
QString sdkDirectory() {
    QString dir = qEnvironmentVariable("WENLOW_AGENTS_DIR");
    if (dir.isEmpty()) dir = QStringLiteral(WENLOW_SOURCE_DIR "/build/agents");
    dir += QStringLiteral("/node_modules/@modelcontextprotocol/sdk");
    return QFileInfo::exists(dir + QStringLiteral("/dist/cjs/client/index.js")) ? dir : QString();
}

TEST(McpSdkClient, BothServersSpeakTheProtocolAsTheSdkChecksIt) {
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString sdk = sdkDirectory();
    // Skips instead of failing, so a machine without Node.js or the installed SDK still passes the
    // suite.
    if (node.isEmpty() || sdk.isEmpty())
        GTEST_SKIP() << "Node.js or the MCP SDK (scripts/install-agents.sh) is not installed";
    TempHome home;
    // One session with every member filled in, so the sessions server has a listing to return.
    const QJsonObject session{{"id", "s1"},          {"project", "wenlow"}, {"cli", "Claude Code"},
                              {"status", "Idle"},    {"model", "m"},        {"tokens", "1k"},
                              {"cost_usd", "$0.01"}, {"context_pct", 1},    {"needs_approval", false}};
    // Stamped with the current time so the snapshot is fresh when the script reads it.
    const QJsonObject root{{"updated_at", QString::fromStdString(formatIso8601(std::chrono::system_clock::now()))},
                           {"sessions", QJsonArray{session}}};
    home.write(QStringLiteral(".wenlow/sessions-snapshot.json"), QJsonDocument(root).toJson(QJsonDocument::Compact));
    // The application runs: it holds its instance lock (an outdated snapshot then only gets a warning).
    InstanceLock appLock;
    ASSERT_TRUE(appLock.tryAcquire(home.file(QStringLiteral(".wenlow/wenlow.lock"))));
    // Gives the calendar server one calendar directory with a display name to report.
    home.write(QStringLiteral(".calendars/personal/displayname"), "Personal");

    RunOptions options;
    // A generous limit for starting Node.js and running the whole script.
    options.timeout = 300s;
    // Merges the error channel into the output, so the failure messages below show everything the
    // script printed.
    options.mergeChannels = true;
    const ProcessResult run = runProcess(
        node, {QStringLiteral(WENLOW_SOURCE_DIR "/tests/assistant/tools/e2e/mcp_sdk_client.cjs"), sdk, wenlowBinary()},
        options);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString();
    // Exit code 0 alone is not enough: the script's closing line must also be there.
    EXPECT_TRUE(run.out.contains("all checks passed\n")) << run.out.toStdString();
}

} // namespace
} // namespace wenlow::test

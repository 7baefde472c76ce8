// Conformance with outside MCP clients: the official Inspector's command line speaks to both servers.
#include "platform/instance_lock.h"
#include "platform/time_util.h"
#include "support/agents.h"
#include "support/temp_home.h"
#include "tool_process.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace wenlow::test {
namespace {

ProcessResult inspector(const QStringList &args) {
    const QString cli = agentExecutable(QStringLiteral("mcp-inspector"));
    RunOptions options;
    options.timeout = 120s;
    return runProcess(cli, QStringList{QStringLiteral("--cli"), wenlowBinary()} + args, options);
}

// Parses a tools/list reply and collects each tool's name in the order the server lists it. Output
// that is not JSON gives an empty object, so the list comes back empty and the comparison fails
// instead of crashing.
QStringList toolNames(const QByteArray &listOutput) {
    QStringList names;
    for (const QJsonValue &t : QJsonDocument::fromJson(listOutput).object().value(QStringLiteral("tools")).toArray())
        names << t.toObject().value(QStringLiteral("name")).toString();
    return names;
}

TEST(InspectorConformance, ListsBothServersToolsAndCallsListSessions) {
    // An empty path means the Inspector was not found, so the test is skipped rather than failed.
    if (agentExecutable(QStringLiteral("mcp-inspector")).isEmpty())
        GTEST_SKIP() << "the MCP Inspector is not installed (scripts/install-agents.sh)";
    TempHome home;
    // One session is written to the snapshot. The list_sessions call below expects its project,
    // cli and status fields to be rendered as "wenlow | Claude Code | Idle".
    const QJsonObject session{{"id", "s1"},          {"project", "wenlow"}, {"cli", "Claude Code"},
                              {"status", "Idle"},    {"model", "m"},        {"tokens", "1k"},
                              {"cost_usd", "$0.01"}, {"context_pct", 1},    {"needs_approval", false}};
    // updated_at is set to the current time, so the snapshot counts as fresh when the servers read
    // it.
    const QJsonObject root{{"updated_at", QString::fromStdString(formatIso8601(std::chrono::system_clock::now()))},
                           {"sessions", QJsonArray{session}}};
    home.write(QStringLiteral(".wenlow/sessions-snapshot.json"), QJsonDocument(root).toJson(QJsonDocument::Compact));
    // The application runs: it holds its instance lock (an outdated snapshot then only gets a warning).
    InstanceLock appLock;
    // The test holds the same lock file the application would. The servers then treat the
    // application as running.
    ASSERT_TRUE(appLock.tryAcquire(home.file(QStringLiteral(".wenlow/wenlow.lock"))));

    const ProcessResult sessionsList = inspector({"--pill-sessions-mcp", "--method", "tools/list", "--strict"});
    ASSERT_EQ(sessionsList.exitCode, 0) << sessionsList.out.toStdString() << sessionsList.err.toStdString();
    // QStringList equality is order-sensitive, so the servers must list the tools in exactly this
    // order.
    EXPECT_EQ(toolNames(sessionsList.out), (QStringList{"list_sessions", "session_status", "send_prompt"}));

    const ProcessResult calendarList = inspector({"--pill-calendar-mcp", "--method", "tools/list", "--strict"});
    ASSERT_EQ(calendarList.exitCode, 0) << calendarList.out.toStdString() << calendarList.err.toStdString();
    EXPECT_EQ(toolNames(calendarList.out),
              (QStringList{"list_events", "create_event", "update_event", "delete_event"}));

    // list_sessions is called without --tool-args, so the tool runs with no arguments.
    const ProcessResult call =
        inspector({"--pill-sessions-mcp", "--method", "tools/call", "--tool-name", "list_sessions"});
    ASSERT_EQ(call.exitCode, 0) << call.out.toStdString() << call.err.toStdString();
    const QJsonObject result = QJsonDocument::fromJson(call.out).object();
    EXPECT_FALSE(result.value(QStringLiteral("isError")).toBool());
    // The text must start with the count "(1)" for the one snapshot session, followed by that
    // session's line.
    EXPECT_TRUE(result.value(QStringLiteral("content"))
                    .toArray()
                    .at(0)
                    .toObject()
                    .value(QStringLiteral("text"))
                    .toString()
                    .startsWith(QStringLiteral("Live sessions (1):\n- wenlow | Claude Code | Idle")));
}

} // namespace
} // namespace wenlow::test

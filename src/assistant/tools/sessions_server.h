#pragma once
// The sessions tool server ("wenlow-sessions"): lists the live coding sessions from the snapshot
// file the session monitor rewrites after every refresh, tells one session's status, and relays a
// prompt into a session through the application's bridge socket.

#include "assistant/tools/bridge_client.h"
#include "assistant/tools/mcp_protocol.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wenlow::tools {

using SessionsClock = std::chrono::system_clock;

struct LoadedSnapshot {
    std::vector<QJsonObject> sessions;
    bool stale = false;
    bool demo = false;                                  // a demo run's sample sessions
    std::optional<SessionsClock::time_point> updatedAt; // when readable
};

struct SessionsContext {
    QString snapshotPath;           // ~/.wenlow/sessions-snapshot.json
    std::optional<QString> scopeId; // the session this assistant belongs to, when it has one
    std::function<SessionsClock::time_point()> now = [] { return SessionsClock::now(); };
    // Sends a prompt to a session id: what became of it.
    std::function<BridgeAnswer(const std::string &sessionId, const std::string &text)> sendPrompt;
    // Whether the application runs (holds its instance lock); unset: not known, taken as running.
    std::function<bool()> appRunning;
};

// Older than this, or this far ahead of the clock, the snapshot may no longer describe the sessions.
inline constexpr std::chrono::seconds kSnapshotMaxAge{20};
inline constexpr std::chrono::seconds kSnapshotMaxAhead{5};

QJsonArray sessionsToolDefinitions();
ToolResult sessionsCallTool(const QString &name, const QJsonObject &arguments, const SessionsContext &context);

// None when the file is missing, unreadable, not JSON, or its `sessions` is not an array of objects.
std::optional<LoadedSnapshot> loadSessionsSnapshot(const QString &path, SessionsClock::time_point now);

// The argument after the first "--scope-session-id"; none when absent or last.
std::optional<QString> scopeSessionIdArgument(int argc, char **argv);

// A prompt as it may be typed into a terminal (withoutTerminalControls): tabs and line breaks
// kept, escape sequences removed whole.
QString sanitizedPrompt(const QString &prompt);

// The context of the real process: the snapshot in the home folder, the bridge socket, the wall clock.
SessionsContext processSessionsContext(int argc, char **argv);
ToolServer sessionsToolServer(SessionsContext context);

} // namespace wenlow::tools

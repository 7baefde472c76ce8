#pragma once
// A permission request held by the approval server, and the two pure helpers that shape it for the
// action card: the one-line summary of a tool input and the kind of action a tool name stands for.

#include "model/model.h"

#include <QJsonObject>

#include <cstdint>
#include <string>
#include <string_view>

namespace wenlow {

struct PendingApproval {
    std::string id;          // new UUID, upper-case canonical text; the server's key for the waiting hook
    AgentKind source = AgentKind::claude;
    std::string sessionKey;  // "<agent word>:<session_id>", e.g. "codex:019a…" (empty id keeps the colon)
    std::string tool;        // "Tool" when the request named none
    std::string detail;      // approvalDetail(tool, tool_input)
    std::string cwd;         // empty when the request carried none
    // The agent process that asked, when its hook named it: a decision for an agent that has ended
    // reaches nobody. 0 and "" when unknown.
    int32_t agentPid = 0;
    std::string agentStart;
};

// The summary shown on the action card: the first non-empty text among "command", "file_path",
// "filePath", "description", "pattern", "url" (its first line; "…" added when more lines follow),
// else the "patterns" texts joined by " · ", else the tool name. At most 120 user-perceived
// characters, a longer text ending in "…".
std::string approvalDetail(const std::string &tool, const QJsonObject &toolInput);

// edit / read / plan / command from a tool name, compared lower-cased.
ActionKind actionKindForTool(std::string_view toolName);

} // namespace wenlow

#pragma once
// The Python hook scripts the installers write into Claude Code's and Codex's folders. Each agent runs
// its script for a hook event; the script keeps the pid→session map and forwards permission requests
// to the approvals socket, blocking until the user decides in the overlay.

#include <string>

namespace wenlow {

// The integration version these texts belong to; installers replace scripts of an older version.
inline constexpr int kHookScriptVersion = 4;

// File names the installers use (~/.claude/hooks/…, ~/.codex/hooks/…).
inline constexpr const char *kClaudeHookFileName = "wenlow-hook.py";
inline constexpr const char *kCodexHookFileName = "wenlow-codex-hook.py";

// The exact script texts (UTF-8, trailing newline).
const std::string &claudeHookScript();
const std::string &codexHookScript();

} // namespace wenlow

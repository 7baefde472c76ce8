#pragma once
// Puts the approval integration into Claude Code, Codex and OpenCode and takes it out again, and
// remembers in the settings which integrations are installed at which version, so an outdated
// script is replaced once. Everything runs on the caller's thread.
//
// Other tools' files (settings.json, hooks.json, config.toml) are edited in place: only our own
// entries are added or removed, a symlinked file stays a symlink, the file keeps its mode, and a
// file we cannot parse is never overwritten.

#include "platform/regular_file.h"

#include <QJsonObject>
#include <QString>

#include <stdexcept>
#include <string>

namespace wenlow {

// Other tools' configuration files (Claude Code's settings, Codex's config) are read up to this size.
inline constexpr std::size_t kMaxConfigBytes = 8 * 1024 * 1024;
// Why such a file could not be read, in a few words for the log and the installer's report.
QString regularFileProblem(RegularFileError error);

// The version of the hook scripts and the plugin that this build installs; an installation whose
// stored version is lower is installed again.
inline constexpr int kApprovalsScriptVersion = 8;

// Settings keys.
inline constexpr auto kApprovalsInstalledClaudeKey = "approvalsInstalledClaude";
inline constexpr auto kApprovalsInstalledOpenCodeKey = "approvalsInstalledOpenCode";
inline constexpr auto kApprovalsInstalledCodexKey = "approvalsInstalledCodex";
inline constexpr auto kApprovalsScriptVersionClaudeKey = "approvalsScriptVersionClaude";
inline constexpr auto kApprovalsScriptVersionOpenCodeKey = "approvalsScriptVersionOpenCode";
inline constexpr auto kApprovalsScriptVersionCodexKey = "approvalsScriptVersionCodex";
inline constexpr auto kLegacyApprovalsInstalledKey = "approvalsInstalled";

// What the install steps throw; the ensure functions catch it and log it.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Install when needed. True only when an integration that was not installed before got installed;
// false when nothing was needed, the agent's folder is missing, an outdated one was replaced, or on
// failure (logged). Never throw.
bool ensureClaudeApprovals();
bool ensureOpenCodeApprovals();
bool ensureCodexApprovals();

// Unconditional installs; throw InstallError at the first failing step.
void installClaudeApprovals();
void installCodexApprovals();

// What an uninstall did. Not removed: a file still names our script (or the plugin is still in
// place) because it could not be changed; the script, the flag and the version stay as they were,
// so the agent never runs a hook command whose script is gone.
struct UninstallResult {
    bool removed = true;
    QString blockedBy; // the file that could not be changed, when not removed
    explicit operator bool() const { return removed; }
};

// Remove our entries first, then our script or plugin, then clear the installed flag; a file we
// cannot change stops at the first step (logged) and leaves everything installed.
UninstallResult uninstallClaudeApprovals();
UninstallResult uninstallOpenCodeApprovals();
UninstallResult uninstallCodexApprovals();

bool anyApprovalsInstalled();
// Whether any agent's folder (~/.claude, OpenCode's config folder, ~/.codex) is there to install into.
bool anyAgentFolder();
// Carries the flag of an earlier release over to the per-agent flags; runs at most once per process.
void migrateLegacyApprovalsFlag();
// Tests run the migration again in a fresh temporary home.
void resetLegacyMigrationForTesting();

// ~/.claude/settings.json as an object; a missing or unparsable file gives an empty object.
QJsonObject readClaudeSettings();

// Pretty-printed, sorted keys, "/" unescaped; written to a temporary sibling and renamed onto the
// file (onto the symlink's target when the file is a symlink), keeping the file's mode.
void writeJSONAtomically(const QJsonObject &object, const QString &path);

// Switches on Codex's hooks feature in ~/.codex/config.toml. True when the file now has it (or
// mentions "codex_hooks" already, or does not exist); false when the file could not be edited
// safely, in which case it is left as it was.
bool enableCodexHooksFeature();

// The config.toml edit itself, on text.
struct CodexFeatureEdit {
    enum class Result { Unchanged, Edited, Unsafe };
    Result result = Result::Unchanged;
    std::string text; // the new text when Edited
};
CodexFeatureEdit addCodexHooksFeature(const std::string &toml);

} // namespace wenlow

#pragma once
// The assistant's private workspace per project folder (~/.wenlow/pill/<key>/ with the persona
// CLAUDE.md and the tool configuration pill-mcp.json), the lookup of the `claude` executable and the
// switches that choose the tool servers. Thread-safe unless noted.

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace wenlow {

// The project key of a working folder: every "/" and "." becomes "-", then "-" and eight hex digits
// of a hash of the whole folder, so folders that differ only by those characters ("/a/b.c" and
// "/a/b/c") get keys of their own. Of a folder path longer than 200 bytes only its last 200 (from a
// character boundary) are kept, so the key stays a valid file name. An empty folder gives "".
std::string pillPathSlug(const std::string &cwd);

// The settings key under which a project's Claude Code conversation id is kept; none for the empty
// key (a session without a known folder has nothing to resume).
std::optional<QString> pillSessionIdKey(const std::string &projectKey);

namespace PillWorkspace {

// The persona Claude Code reads as the workspace's project instructions.
extern const char *const kPersona;

// ~/.wenlow/pill
QString rootPath();
// ~/.wenlow/pill/<key>; empty for an empty working folder.
QString workspacePath(const std::string &cwd);

// Makes the workspace folder (0700, like the folders around it) and writes CLAUDE.md the first time
// in this process, or again when it has gone missing. False (after a log line) when it cannot, or
// when the working folder is empty.
bool install(const std::string &cwd);

// Whether `path` is a folder of ours itself, not a link to one (checked again right before a run).
bool isOwnFolder(const QString &path);

// Tests start with no workspace counted as written.
void resetInstalledForTesting();

} // namespace PillWorkspace

// The `claude` executable: the `pillClaudePath` setting when not empty (unchecked), else the cached
// hit, else the usual install places, else `command -v claude` in the user's login shell. A hit is
// cached; a miss is not. May block while the login shell runs: keep it off the main thread.
std::optional<QString> locateClaudeBinary();
// The same lookup on a worker thread; `done` runs on the main thread, where `context` lives, unless
// `context` is gone by then.
void locateClaudeBinaryAsync(QObject *context, std::function<void(std::optional<QString>)> done);
// Forgets the cached hit (a launch from it failed).
void clearCachedClaudePath();

namespace PillIntegrations {

// One reading of the three switches, used for both the allowed tools and the configuration file
// of a run so the two always agree.
struct Switches {
    bool sessions = false;
    bool calendar = false;
    bool github = false;
    std::string githubToken; // set when `github` is
    // GitHub is switched on, but the keyring gave no answer (locked, its prompt unanswered in time)
    // or refused: the run goes without GitHub, and says so.
    bool githubKeyringUnavailable = false;
    bool any() const { return sessions || calendar || github; }
};

// How long a run waits for the keyring to give the GitHub token (it may be asking the user to
// unlock it) before it goes without GitHub.
inline constexpr std::chrono::milliseconds kKeyringWait{3000};

// pillSessionsEnabled (absent: on), pillCalendarEnabled (absent: off), pillGithubEnabled (absent:
// off) together with a non-empty token in the keyring; the keyring is read only when that key is on,
// waiting at most kKeyringWait, and no longer once `cancel` (when given) turns true.
Switches readSwitches(const std::atomic<bool> *cancel = nullptr);

// "mcp__sessions,mcp__calendar,mcp__github", each present when its switch is on.
std::string allowedTools(const Switches &switches);

// The endpoint of GitHub's hosted tool server.
extern const char *const kGithubEndpoint;

// The executable named as the stdio tool servers' command: this process's own (/proc/self/exe).
QString toolServerExecutable();
// Tests name another executable; empty restores the default.
void setToolServerExecutableForTesting(const QString &path);

// Writes <workspace>/pill-mcp.json (compact, sorted keys, "/" as "\/") for the switches; answers
// its path, or none when no switch is on or the write failed (logged).
std::optional<QString> writeMCPConfig(const QString &workspace, const std::string &scopeSessionId,
                                      const Switches &switches);

} // namespace PillIntegrations
} // namespace wenlow

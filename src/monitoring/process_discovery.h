#pragma once
// Finds the running coding-agent processes (Claude Code, Codex, OpenCode) from /proc alone.

#include "model/model.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wenlow {

// One running agent process.
struct LiveProcess {
    int32_t pid = 0;
    AgentKind cli = AgentKind::claude; // never cursor
    std::string cwd;                   // absolute, never empty
    bool operator==(const LiveProcess &) const = default;
};

struct LiveProcessHash {
    size_t operator()(const LiveProcess &p) const noexcept;
};

// Every agent process with a readable executable, a recognised command line and a working folder,
// in /proc's order, each at most once; a copy of its parent agent (the same executable and
// arguments: a helper the agent forked and that has not yet run its program) is left out. Never
// fails: empty when nothing qualifies.
std::vector<LiveProcess> scanLiveAgentProcesses();
// The same over another proc root (tests hand in a fake tree).
std::vector<LiveProcess> scanLiveAgentProcesses(const std::string &procRoot);

// Every process id (> 0) in /proc's order; empty on failure.
std::vector<int32_t> listAllProcessIDs(const std::string &procRoot = "/proc");

// The executable path followed by the argument vector (argv[0] first); none when unreadable.
std::optional<std::vector<std::string>> processArguments(int32_t pid, const std::string &procRoot = "/proc");

// The resolved executable path without a " (deleted)" suffix; none when unreadable.
std::optional<std::string> processExecutablePath(int32_t pid, const std::string &procRoot = "/proc");

// When the process started, in clock ticks after boot (the 22nd field of its stat): with the id it
// names one process, since an id is reused only by a process started later. None when unreadable.
std::optional<uint64_t> processStartTime(int32_t pid, const std::string &procRoot = "/proc");

// The name of the terminal device a tty_nr of /proc/P/stat stands for, as `tty` prints it without
// "/dev/": "pts/3" for a pseudo-terminal, "tty2" for a virtual console; none for 0 (no terminal)
// and for devices without a known name.
std::optional<std::string> terminalNameForDevice(uint64_t ttyNr);

// The name of the process's controlling terminal (see terminalNameForDevice); none without one.
std::optional<std::string> processTerminalName(int32_t pid, const std::string &procRoot = "/proc");

// Calls `visit` with the target of each descriptor the process holds, as the kernel names it
// ("/path", "/path (deleted)", "socket:[…]"), and the descriptor's entry in the process's fd folder
// (`fdFolder` open, `entry` its name), for a stat that follows it. At most 4096 are looked at, so a
// huge descriptor table cannot hold up a pass. False when the descriptors could not be listed.
bool forEachHeldDescriptor(int32_t pid,
                           const std::function<void(std::string_view target, int fdFolder, const char *entry)> &visit);

// The working folder; none when unreadable or empty.
std::optional<std::string> processWorkingFolder(int32_t pid, const std::string &procRoot = "/proc");

// The agent a command line runs (executable path first, arguments after, joined by spaces).
std::optional<AgentKind> classifyAgentCommand(std::string_view commandLine);

// The agent of a process from its executable and argument vector: the command line first, then,
// when that does not classify, the argument vector alone (a launcher symlink named after the agent
// that resolves to a versioned file shows the agent's name only in argv[0]).
std::optional<AgentKind> classifyAgentProcess(const std::string &executable,
                                              const std::optional<std::vector<std::string>> &arguments);

} // namespace wenlow

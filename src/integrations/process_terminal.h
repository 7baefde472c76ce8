#pragma once
// What the prompt sender needs to know about an agent process (its controlling terminal and whether
// it still runs the agent), and a small child-process runner that can feed the
// child's standard input, which the terminal backends use to hand a prompt to tmux or osascript.

#include "model/model.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wenlow {

// The "/dev/..." path of the process's controlling terminal, from tty_nr in /proc/P/stat; none
// when the process is gone or has no terminal.
std::optional<std::string> ttyPath(int32_t pid);

// True when the process has a controlling terminal but another process group has its
// foreground: the agent was suspended (Ctrl-Z) or sent to the background, and what is typed
// there would reach the shell or whatever program now reads the terminal. False without a
// terminal, and for a process that is gone.
bool terminalForegroundIsElsewhere(int32_t pid);

// The name of a program other than `pid` that holds the foreground of pid's terminal within the
// agent's own process group, such as the editor an agent opens for its input (Ctrl+G); none when
// there is no such program.
std::optional<std::string> programBesideInForeground(int32_t pid);

// True when the process is stopped (state T: Ctrl-Z in its terminal or a stop signal; t: held by
// a tracer). False for a running process and for one that is gone.
bool processIsStopped(int32_t pid);

// Maps a tty_nr device number to its device path: pseudo-terminals to "/dev/pts/N", virtual
// consoles to "/dev/ttyN"; none for 0 and for devices without a known name.
std::optional<std::string> ttyPathForDevice(uint64_t ttyNr);

// True when the process exists and its executable and arguments still classify as `agent` (the
// same test the session monitor uses to find it). A process id can be
// reused once the agent ends, and nothing must be typed into whatever took its place.
bool processRunsAgent(int32_t pid, AgentKind agent);

// Why a running agent process takes no typed prompt: Claude Code in print mode ("claude -p") and
// "codex exec" take their one prompt from the command line and read no terminal, so what would be
// typed "into" them reaches whatever holds the terminal they were started from. None for an
// interactive agent, and for a process that is gone.
std::optional<std::string> headlessRunReason(int32_t pid, AgentKind agent);
// The same from an argument vector (argv[0] first).
std::optional<std::string> headlessRunReason(const std::vector<std::string> &argv, AgentKind agent);

// One reading of an agent's process (its arguments and /proc/P/stat, each read once), from which
// every question of a delivery is answered, so all of them judge the same moment.
struct AgentProcess {
    int32_t pid = 0;
    bool runsAgent = false;                    // processRunsAgent
    std::optional<std::string> headlessReason; // headlessRunReason
    bool foregroundElsewhere = false;          // terminalForegroundIsElsewhere
    bool stopped = false;                      // processIsStopped
    std::optional<std::string> tty;            // ttyPath
};
AgentProcess readAgentProcess(int32_t pid, AgentKind agent);

struct ChildResult {
    bool started = false;
    bool timedOut = false;
    int exitStatus = -1; // -1 when killed by a signal or not started
    std::string output;  // standard output, untrimmed
    std::string errors;  // standard error, untrimmed

    bool succeeded() const { return started && !timedOut && exitStatus == 0; }
};

// Runs `path` with `args` (no shell), writes `input` to its standard input and closes it, and
// collects both outputs. No descriptor of ours reaches the child; a child still running after
// `timeLimit` is killed with its process group.
ChildResult runChild(const std::string &path, const std::vector<std::string> &args, const std::string &input,
                     std::chrono::milliseconds timeLimit);

} // namespace wenlow

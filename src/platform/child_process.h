#pragma once
// Starts outside programs directly (no shell) with a clean slate: every signal back to its default
// disposition and none blocked (the application ignores SIGPIPE, which children would otherwise
// inherit), no descriptor of ours besides the three standard ones, and its own process group.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace wenlow {

struct ChildProcessOptions {
    // Written to the child's standard input, which is then closed; without it the child reads
    // /dev/null.
    std::optional<std::string> input;
    // Standard error is collected like standard output; otherwise it goes to /dev/null.
    bool captureErrors = false;
    // Bytes kept per output; the rest is read and dropped, so a flooding child cannot exhaust memory.
    size_t maxOutput = 1024 * 1024;
    std::chrono::milliseconds timeLimit{10'000};
};

struct ChildProcessResult {
    bool started = false;
    bool timedOut = false; // the child was killed, with its process group, at the time limit
    int exitStatus = -1;   // -1 when killed by a signal, timed out or not started
    int pid = -1;          // the child's id, long reaped by the time this is returned
    std::string output;    // standard output, untrimmed; what arrived before a time out stays
    std::string errors;    // standard error when captured
};

// Runs the executable at `path` with `args` (without the program name) and waits for it, reading
// its outputs while feeding its input, for at most `options.timeLimit`. A child still running then
// (or still holding its outputs open, or its helpers) is killed with its process group and reaped.
ChildProcessResult runChildProcess(const std::string &path, const std::vector<std::string> &args,
                                   const ChildProcessOptions &options = {});

// Starts the executable at `path` with `args` in a session of its own and returns at once with its
// id, or -1 when it could not be started. Standard input and output are /dev/null, standard error
// is ours. A background thread reaps the child when it ends, so no zombie remains.
int startDetachedChildProcess(const std::string &path, const std::vector<std::string> &args);

} // namespace wenlow

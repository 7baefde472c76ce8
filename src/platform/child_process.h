#pragma once
// Starts outside programs directly (no shell) with a clean slate: every signal back to its default
// disposition and none blocked (the application ignores SIGPIPE, which children would otherwise
// inherit), no descriptor of ours besides the three standard ones, and its own process group.

#include <atomic>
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
    // The child's working folder; one that does not exist fails the start. Without it, ours.
    std::optional<std::string> workingDirectory;
    // The child's whole environment as "NAME=value" entries; without it, ours.
    std::optional<std::vector<std::string>> environment;
    // Above zero: at the time limit (or a cancel) the process group gets SIGTERM first and SIGKILL
    // only when the child is still there this much later, so it can end cleanly.
    std::chrono::milliseconds terminateGrace{0};
    // Set from another thread to stop the child as at the time limit (checked every 50 ms).
    const std::atomic<bool> *cancel = nullptr;
};

struct ChildProcessResult {
    bool started = false;
    bool timedOut = false; // the child was killed, with its process group, at the time limit
    bool cancelled = false; // stopped because `cancel` was set
    int exitStatus = -1;   // -1 when killed by a signal, timed out or not started
    int termSignal = 0;    // the signal that ended the child, when one did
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

// A child that ends with us: its standard input is one end of a connected socket pair whose other
// end, `input`, only this process holds (close-on-exec, so no other child inherits it). The child
// reads end of file there once we are gone, however we end. It runs in a session of its own (the
// terminal's interrupt and hang-up do not reach it), with standard output /dev/null and standard
// error ours; a background thread reaps it. Write to `input` with send() and MSG_NOSIGNAL.
struct TiedChildProcess {
    int pid = -1;   // -1 when it could not be started
    int input = -1; // ours to close
};
TiedChildProcess startTiedChildProcess(const std::string &path, const std::vector<std::string> &args);

} // namespace wenlow

#pragma once
// Runs an outside program to completion and returns what it printed on standard output.
// Callers run it on the main thread, so a child that hangs is killed after a time limit.

#include <chrono>
#include <string>
#include <vector>

namespace wenlow {

inline constexpr std::chrono::milliseconds kRunCommandTimeLimit{10'000};

// Runs the executable at `path` with `args` (without the program name). Standard input is
// /dev/null, standard error is discarded and no descriptor of ours leaks into the child. The
// result is standard output decoded as UTF-8 and trimmed of white space at both ends; empty when
// the program cannot start, prints nothing, prints bytes that are not UTF-8, or is still running
// after `timeLimit` (it is then killed together with its process group). The exit status is not
// looked at.
std::string runCommand(const std::string &path, const std::vector<std::string> &args,
                       std::chrono::milliseconds timeLimit = kRunCommandTimeLimit);

} // namespace wenlow

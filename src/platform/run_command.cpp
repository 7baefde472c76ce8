#include "platform/run_command.h"

#include "platform/child_process.h"
#include "platform/text.h"

#include <QString>

namespace wenlow {

std::string runCommand(const std::string &path, const std::vector<std::string> &args,
                       std::chrono::milliseconds timeLimit) {
    ChildProcessOptions options;
    // Output beyond this is read and dropped, so a flooding child cannot exhaust memory.
    options.maxOutput = 16 * 1024 * 1024;
    options.timeLimit = timeLimit;
    const ChildProcessResult r = runChildProcess(path, args, options);
    if (!r.started || r.timedOut || !isValidUtf8(r.output)) return {};
    return QString::fromStdString(r.output).trimmed().toStdString();
}

} // namespace wenlow

#pragma once
// The executable's command line: which run mode it asks for, and the texts of --help, --version and
// a usage error. Plain C++: the executable decides before it loads anything.

#include <functional>
#include <optional>
#include <string>

namespace wenlow {

enum class RunMode {
    Application,    // the desktop application (Qt's own options passed on to it)
    CalendarServer, // --pill-calendar-mcp
    SessionsServer, // --pill-sessions-mcp
    Help,           // print helpText() on standard output, exit 0
    Version,        // print versionText() on standard output, exit 0
    UsageError,     // print `error` and usageText() on standard error, exit 2
};

struct CommandLine {
    RunMode mode = RunMode::Application;
    std::string error; // UsageError: one line naming the argument at fault
};

// A tool-server switch anywhere wins (the calendar's first): the assistant's configuration names the
// switches, and the server reads its own further arguments; an option a tool server does not take,
// or --scope-session-id without its value, is a fault. Otherwise the arguments are read in order;
// the first that is help, version or a fault decides.
CommandLine parseCommandLine(int argc, const char *const *argv, bool portuguese);

std::string helpText(bool portuguese);
std::string versionText();
std::string usageText(bool portuguese);

// Whether the user's messages language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG: the first set) is Portuguese.
bool prefersPortuguese(const std::function<std::optional<std::string>(const char *)> &env);

} // namespace wenlow

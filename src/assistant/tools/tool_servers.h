#pragma once
// The executable's two tool-server run modes. Each runs before any Qt application object exists,
// talks on standard input and output only, and ends the process with status 0 when its input ends.

namespace wenlow {
[[noreturn]] void runCalendarMCPServer(int argc, char **argv);
[[noreturn]] void runSessionsMCPServer(int argc, char **argv);
} // namespace wenlow

#pragma once
// The assistant's tool servers: each talks on standard input and output and ends the process
// with status 0 when standard input ends. They never return.

namespace wenlow {
[[noreturn]] void runCalendarMCPServer(int argc, char **argv);
[[noreturn]] void runSessionsMCPServer(int argc, char **argv);
} // namespace wenlow

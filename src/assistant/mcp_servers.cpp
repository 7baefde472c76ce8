#include "assistant/mcp_servers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace wenlow {
namespace {
// Until the tools exist, a server consumes its input and answers nothing.
[[noreturn]] void drainAndExit() {
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    std::fflush(stdout);
    std::_Exit(0);
}
} // namespace

void runCalendarMCPServer(int, char **) { drainAndExit(); }
void runSessionsMCPServer(int, char **) { drainAndExit(); }
} // namespace wenlow

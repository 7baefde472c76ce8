#include "assistant/tools/tool_servers.h"

#include "assistant/tools/calendar_server.h"
#include "assistant/tools/mcp_protocol.h"
#include "assistant/tools/sessions_server.h"

#include <QString>

#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace wenlow {
namespace {

[[noreturn]] void serve(const tools::ToolServer &server) {
    tools::runMcpLoop(server, STDIN_FILENO, STDOUT_FILENO);
    // Every answer went out with its own write: nothing is left to flush, and no destructors of
    // statics need to run.
    std::_Exit(0);
}

} // namespace

void runCalendarMCPServer(int, char **) {
    tools::prepareStdioServerProcess();
    serve(tools::calendarToolServer());
}

void runSessionsMCPServer(int argc, char **argv) {
    // An empty scope would match no session and refuse every call; it is a mistake in the caller's
    // configuration, said before standard error goes quiet.
    const std::optional<QString> scope = tools::scopeSessionIdArgument(argc, argv);
    if (scope && scope->isEmpty()) {
        static const char message[] =
            "wenlow: --scope-session-id needs a session id (leave the option out for no scope)\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, sizeof message - 1);
        std::_Exit(2);
    }
    tools::prepareStdioServerProcess();
    serve(tools::sessionsToolServer(tools::processSessionsContext(argc, argv)));
}

} // namespace wenlow

#include "assistant/tools/tool_servers.h"

#include "assistant/tools/calendar_server.h"
#include "assistant/tools/mcp_protocol.h"
#include "assistant/tools/sessions_server.h"

#include <cstdlib>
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
    tools::prepareStdioServerProcess();
    serve(tools::sessionsToolServer(tools::processSessionsContext(argc, argv)));
}

} // namespace wenlow

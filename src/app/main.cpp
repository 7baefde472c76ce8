// The one executable: the menu-bar application, or one of the assistant's tool servers.
// The run mode is decided before anything else is built.

#include "app/application.h"
#include "platform/memory.h"
#include "shell/overlay_renderer.h"
#include "shell/x11_overlay.h"
#include "assistant/tools/tool_servers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    wenlow::configureAllocator(); // before any thread exists
    auto has = [&](const char *flag) {
        return std::any_of(argv, argv + argc, [&](const char *a) { return a && std::strcmp(a, flag) == 0; });
    };
    if (has("--pill-calendar-mcp")) wenlow::runCalendarMCPServer(argc, argv);
    if (has("--pill-sessions-mcp")) wenlow::runSessionsMCPServer(argc, argv);
    // Without a display Qt would abort with a core dump and a page about platform plugins.
    if (const auto problem = wenlow::x11::displayProblem()) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 1;
    }
    wenlow::chooseQuickRenderer(); // before the application object: Qt reads it when the first window is made
    return wenlow::runApplication(argc, argv);
}

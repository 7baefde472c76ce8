// The one executable: the menu-bar application, or one of the assistant's tool servers.
// The run mode is decided before anything else is built.

#include "app/application.h"
#include "app/platform_choice.h"
#include "platform/memory.h"
#include "shell/overlay_renderer.h"
#include "shell/x11_overlay.h"
#include "assistant/tools/tool_servers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    wenlow::configureAllocator(); // before any thread exists
    auto has = [&](const char *flag) {
        return std::any_of(argv, argv + argc, [&](const char *a) { return a && std::strcmp(a, flag) == 0; });
    };
    if (has("--pill-calendar-mcp")) wenlow::runCalendarMCPServer(argc, argv);
    if (has("--pill-sessions-mcp")) wenlow::runSessionsMCPServer(argc, argv);
    // Without a display Qt would abort with a core dump and a page about platform plugins.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto choice = wenlow::choosePlatform(
        arguments,
        [](const char *name) -> std::optional<std::string> {
            const char *v = std::getenv(name);
            return v ? std::optional<std::string>(v) : std::nullopt;
        },
        [] { return wenlow::x11::displayOpens(); });
    if (choice.problem) {
        std::fprintf(stderr, "%s\n", choice.problem->c_str());
        return 1;
    }
    if (choice.notice) std::fprintf(stderr, "%s\n", choice.notice->c_str());
    // The application's own arguments plus the platform: the application object keeps the list.
    static std::vector<std::string> extra = choice.extraArguments;
    static std::vector<char *> args(argv, argv + argc);
    for (std::string &a : extra) args.push_back(a.data());
    int count = int(args.size());
    args.push_back(nullptr);
    wenlow::chooseQuickRenderer(); // before the application object: Qt reads it when the first window is made
    return wenlow::runApplication(count, args.data());
}

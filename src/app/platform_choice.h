#pragma once
// Which window-system platform the application asks Qt for, decided before the application object
// exists. The island needs X11 (its place at the top of the screen, staying above other windows, the
// input region, handing the keyboard back); on a Wayland desktop it runs through XWayland. The choice
// is handed to the application as "-platform xcb", never through the environment, so the shells and
// agents it starts keep the user's own settings.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wenlow {

struct PlatformChoice {
    // Arguments to add to the application's own (empty when the user's choice stands).
    std::vector<std::string> extraArguments;
    // One line to show before starting (the user chose a platform where the island cannot work fully).
    std::optional<std::string> notice;
    // One line to show instead of starting: the application cannot run (exit status 1).
    std::optional<std::string> problem;
};

// `arguments`: the process's arguments after the program name. `env` reads an environment variable
// (none when unset). `displayOpens` says whether the X display named by DISPLAY can be opened.
PlatformChoice choosePlatform(const std::vector<std::string> &arguments,
                              const std::function<std::optional<std::string>(const char *)> &env,
                              const std::function<bool()> &displayOpens);

} // namespace wenlow

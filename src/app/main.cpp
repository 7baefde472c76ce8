// The one executable: the menu-bar application, or one of the assistant's tool servers. The run
// mode is decided before anything else is loaded: the tool servers, started afresh for every
// assistant request, link Qt Core and their own libraries only, and the application (the GUI stack)
// is a library loaded here when it runs.

#include "app/launcher/command_line.h"
#include "assistant/tools/tool_servers.h"
#include "platform/memory.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

std::optional<std::string> environment(const char *name) {
    const char *v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Writes the text and reports whether it all reached the stream (a full disk, a closed pipe).
bool print(std::FILE *stream, const std::string &text) {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

std::string executableFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The build tree keeps the library beside the executable; an installation under its library folder.
int runDesktopLibrary(int argc, char **argv, bool pt) {
    const std::string folder = executableFolder();
    for (const std::string &path :
         {folder + "/libwenlow-desktop.so", folder + "/" WENLOW_DESKTOP_LIBRARY_FOLDER "/libwenlow-desktop.so"}) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        void *library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        using Entry = int (*)(int, char **);
        const auto entry = library ? reinterpret_cast<Entry>(::dlsym(library, "wenlow_desktop_main")) : nullptr;
        if (!entry) {
            const char *why = ::dlerror();
            std::fprintf(stderr, pt ? "wenlow: não foi possível carregar %s: %s\n" : "wenlow: cannot load %s: %s\n",
                         path.c_str(), why ? why : "?");
            return 1;
        }
        return entry(argc, argv);
    }
    std::fprintf(stderr,
                 pt ? "wenlow: libwenlow-desktop.so não está junto de %s; instale o Wenlow de novo\n"
                    : "wenlow: libwenlow-desktop.so is missing from beside %s; install Wenlow again\n",
                 folder.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    wenlow::configureAllocator(); // before any thread exists
    const bool pt = wenlow::prefersPortuguese(environment);
    const wenlow::CommandLine commandLine = wenlow::parseCommandLine(argc, argv, pt);
    switch (commandLine.mode) {
    case wenlow::RunMode::CalendarServer: wenlow::runCalendarMCPServer(argc, argv);
    case wenlow::RunMode::SessionsServer: wenlow::runSessionsMCPServer(argc, argv);
    case wenlow::RunMode::Help: return print(stdout, wenlow::helpText(pt)) ? 0 : 1;
    case wenlow::RunMode::Version: return print(stdout, wenlow::versionText()) ? 0 : 1;
    case wenlow::RunMode::UsageError: print(stderr, commandLine.error + "\n" + wenlow::usageText(pt)); return 2;
    case wenlow::RunMode::Application: break;
    }
    return runDesktopLibrary(argc, argv, pt);
}

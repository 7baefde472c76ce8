#include "shell/keyboard_return.h"

#include "platform/child_process.h"
#include "platform/log.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace wenlow {

namespace {
constexpr const char *kHelper = "wenlow-keyboard-return";

std::string executableFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    const std::string path(buf, size_t(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
} // namespace

std::unique_ptr<KeyboardReturn> KeyboardReturn::start() {
    // The build tree keeps it beside the executable; an installation in the application's library folder.
    const std::string folder = executableFolder();
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return nullptr;
    for (const std::string &path : {folder + "/" + kHelper, folder + "/" WENLOW_HELPER_FOLDER "/" + kHelper})
        if (!folder.empty() && ::access(path.c_str(), X_OK) == 0) return start(path);
    logLine(std::string("KeyboardReturn: ") + kHelper + " is missing from beside " + folder +
            "; the keyboard may stay with no window if Wenlow dies with the panel open");
    return nullptr;
}

std::unique_ptr<KeyboardReturn> KeyboardReturn::start(const std::string &path) {
    const TiedChildProcess child = startTiedChildProcess(path, {});
    if (child.pid < 0) {
        logLine("KeyboardReturn: " + path + " could not be started");
        return nullptr;
    }
    return std::unique_ptr<KeyboardReturn>(new KeyboardReturn(child.pid, child.input));
}

KeyboardReturn::~KeyboardReturn() { ::close(m_input); }

void KeyboardReturn::islandHolds(uint32_t window) {
    char line[32];
    std::snprintf(line, sizeof line, "holds %x\n", unsigned(window));
    send(line);
}

void KeyboardReturn::islandFree() { send("free\n"); }

void KeyboardReturn::send(const std::string &line) {
    if (line == m_last) return;
    m_last = line;
    // A few bytes now and then, which the helper reads at once: never waited for. A helper that has
    // gone (its X server ended) is no fault.
    [[maybe_unused]] const auto n = ::send(m_input, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace wenlow

#pragma once
// A small process of ours (wenlow-keyboard-return) that outlives the application by a moment: when the
// application dies while the island, a window the window manager does not manage, holds the keyboard,
// it hands the keyboard to the window the window manager calls active where the window manager leaves
// it on no window. Told here when the island takes the keyboard and when it gives it back; it learns
// of the application's end from its input closing.

#include <cstdint>
#include <memory>
#include <string>

namespace wenlow {

class KeyboardReturn {
public:
    // Starts the helper found beside the executable (or in the installed library folder); none, with
    // one log line, when it is missing or cannot start. At most one per process.
    static std::unique_ptr<KeyboardReturn> start();
    // Starts the helper at `path`.
    static std::unique_ptr<KeyboardReturn> start(const std::string &path);
    // Closing ends the helper, which does nothing unless the island held the keyboard last.
    ~KeyboardReturn();
    KeyboardReturn(const KeyboardReturn &) = delete;
    KeyboardReturn &operator=(const KeyboardReturn &) = delete;

    void islandHolds(uint32_t window);
    void islandFree();
    int pid() const { return m_pid; }

private:
    KeyboardReturn(int pid, int input) : m_pid(pid), m_input(input) {}
    void send(const std::string &line);

    int m_pid;
    int m_input;
    std::string m_last;
};

} // namespace wenlow

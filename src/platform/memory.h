#pragma once
// Giving freed memory back to the system. glibc keeps what a burst freed (a thousand requests, a huge
// transcript line) in its heaps, one per thread that allocated, so the resident size of a long-running
// process only ever grows; fewer heaps and a trim when much lies free bring it back down.

#include <QObject>

#include <chrono>
#include <cstddef>
#include <functional>

class QTimer;

namespace wenlow {

// Before any thread starts (first thing in main): at most a few malloc heaps, however many threads
// allocate, so memory one thread frees can serve another.
void configureAllocator();

// The same on a pool thread; returns at once.
void releaseFreedMemoryInBackground();

// Bytes the allocator holds that are free (in its heaps, not given back).
std::size_t freeHeapBytes();

// Hands free heap memory back to the system; true when some was.
bool releaseFreedMemory();

// Looks every `interval` and trims when more than `threshold` bytes lie free. Main thread.
class MemoryReclaimer : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kInterval{15000};
    static constexpr std::size_t kThreshold = 8 * 1024 * 1024;

    struct Hooks {
        std::function<std::size_t()> freeBytes = freeHeapBytes;
        std::function<void()> trim = releaseFreedMemoryInBackground;
    };

    explicit MemoryReclaimer(QObject *parent = nullptr);
    MemoryReclaimer(Hooks hooks, std::size_t threshold, QObject *parent = nullptr);

    void start(std::chrono::milliseconds interval = kInterval);
    // One look now.
    void check();
    int trims() const { return m_trims; }

private:
    Hooks m_hooks;
    std::size_t m_threshold;
    QTimer *m_timer = nullptr;
    int m_trims = 0;
    std::size_t m_floor = 0; // free bytes just after the last trim
};

} // namespace wenlow

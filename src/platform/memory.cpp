#include "platform/memory.h"

#include <QThreadPool>
#include <QTimer>

#include <malloc.h>

namespace wenlow {

void configureAllocator() {
#if defined(__GLIBC__)
    // Two heaps: the main thread's and one shared by every other thread.
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

std::size_t freeHeapBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = ::mallinfo2();
    return info.fordblks;
#else
    return 0;
#endif
}

bool releaseFreedMemory() {
#if defined(__GLIBC__)
    return ::malloc_trim(0) != 0;
#else
    return false;
#endif
}

void releaseFreedMemoryInBackground() {
    // A trim walks every heap; off the main thread, so a large one never makes the overlay stutter.
    QThreadPool::globalInstance()->start([] { releaseFreedMemory(); });
}

MemoryReclaimer::MemoryReclaimer(QObject *parent) : MemoryReclaimer(Hooks{}, kThreshold, parent) {}

MemoryReclaimer::MemoryReclaimer(Hooks hooks, std::size_t threshold, QObject *parent)
    : QObject(parent), m_hooks(std::move(hooks)), m_threshold(threshold) {}

void MemoryReclaimer::start(std::chrono::milliseconds interval) {
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &MemoryReclaimer::check);
    }
    m_timer->start(interval);
}

void MemoryReclaimer::check() {
    if (!m_hooks.freeBytes || !m_hooks.trim || m_hooks.freeBytes() <= m_threshold) return;
    m_hooks.trim();
    ++m_trims;
}

} // namespace wenlow

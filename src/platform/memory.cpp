#include "platform/memory.h"

#include <algorithm>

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
    if (!m_hooks.freeBytes || !m_hooks.trim) return;
    // A trim returns pages but leaves their chunks on the free lists, so free bytes barely drop: trim
    // again only once that much more has been freed since the last one.
    const std::size_t free = m_hooks.freeBytes();
    m_floor = std::min(m_floor, free);
    if (free <= m_floor + m_threshold) return;
    m_hooks.trim();
    m_floor = m_hooks.freeBytes();
    ++m_trims;
}

} // namespace wenlow

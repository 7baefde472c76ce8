#pragma once
// One running instance: an flock on ~/.wenlow/wenlow.lock. Only the holder may remove the sockets.

#include <QString>

namespace wenlow {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock at `path` without waiting; false when another process holds it.
    bool tryAcquire(const QString &path);
    bool held() const { return m_fd >= 0; }
    void release();

private:
    int m_fd = -1;
};

// Whether some process holds the single-instance lock at `path` (flock), found without taking it:
// taking it even for a moment could turn away a real instance starting at that moment.
bool instanceLockHeldElsewhere(const QString &path);

} // namespace wenlow

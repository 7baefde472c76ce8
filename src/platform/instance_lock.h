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

} // namespace wenlow

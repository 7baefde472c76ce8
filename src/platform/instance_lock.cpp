#include "platform/instance_lock.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {

InstanceLock::~InstanceLock() { release(); }

bool InstanceLock::tryAcquire(const QString &path) {
    if (m_fd >= 0) return true;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void InstanceLock::release() {
    if (m_fd < 0) return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

bool instanceLockHeldElsewhere(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) return false;
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:123456 0 EOF"; "1: -> FLOCK ..." lines are waiters. Only the
    // inode is compared: the device shown can differ from stat's on layered file systems, and a false
    // match merely counts an instance that is not there.
    const QList<QByteArray> lines = locks.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1] != "FLOCK") continue;
        const QList<QByteArray> id = fields[5].split(':');
        bool ok = false;
        if (id.size() == 3 && id[2].toULongLong(&ok) == static_cast<qulonglong>(st.st_ino) && ok) return true;
    }
    return false;
}

} // namespace wenlow

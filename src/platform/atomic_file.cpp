#include "platform/atomic_file.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow {
namespace {

QString errnoText(const char *what) {
    return QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

AtomicWriteResult writeVia(const QString &target, const QByteArray &data, mode_t mode, bool syncToDisk = true,
                           const std::function<bool()> &stillCurrent = {}) {
    const QByteArray targetPath = QFile::encodeName(target);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const QByteArray tmpPath = targetPath + ".tmp-" + QByteArray::number(::getpid()) + "-" +
                               QByteArray::number(static_cast<qulonglong>(rng()), 36);
    const int fd = ::open(tmpPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return {false, errnoText("open")};
    ::fchmod(fd, mode); // the umask must not loosen or tighten what the caller asked for
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            AtomicWriteResult r{false, errnoText("write")};
            ::close(fd);
            ::unlink(tmpPath.constData());
            return r;
        }
        p += n;
        left -= n;
    }
    // Close whatever fsync said, so a failed flush does not leak the descriptor.
    const bool synced = !syncToDisk || ::fsync(fd) == 0;
    const int syncErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        if (!synced) errno = syncErrno;
        AtomicWriteResult r{false, errnoText(synced ? "close" : "fsync")};
        ::unlink(tmpPath.constData());
        return r;
    }
    if (stillCurrent && !stillCurrent()) {
        ::unlink(tmpPath.constData());
        AtomicWriteResult r{false, QStringLiteral("the file changed meanwhile")};
        r.changedMeanwhile = true;
        return r;
    }
    if (::rename(tmpPath.constData(), targetPath.constData()) != 0) {
        AtomicWriteResult r{false, errnoText("rename")};
        ::unlink(tmpPath.constData());
        return r;
    }
    return {true, {}};
}

} // namespace

AtomicWriteResult writeFileAtomically(const QString &path, const QByteArray &data, mode_t mode, bool syncToDisk) {
    return writeVia(path, data, mode, syncToDisk);
}

AtomicWriteResult replaceFileKeepingMode(const QString &path, const QByteArray &data, mode_t newFileMode) {
    return replaceFileIfCurrent(path, data, {}, newFileMode);
}

AtomicWriteResult replaceFileIfCurrent(const QString &path, const QByteArray &data,
                                       const std::function<bool()> &stillCurrent, mode_t newFileMode) {
    QString target = path;
    const QFileInfo info(path);
    if (info.isSymLink()) {
        target = info.canonicalFilePath();
        if (target.isEmpty()) target = info.symLinkTarget(); // dangling link: write where it points
    }
    mode_t mode = newFileMode;
    struct stat st {};
    if (::stat(QFile::encodeName(target).constData(), &st) == 0) mode = st.st_mode & 07777;
    return writeVia(target, data, mode, true, stillCurrent);
}

} // namespace wenlow

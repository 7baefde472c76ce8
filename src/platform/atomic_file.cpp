#include "platform/atomic_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &) const = default;
};

bool idOf(const QByteArray &path, FileId *id) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

std::atomic<bool> gPretendNoExchange{false};

bool exchange(const QByteArray &a, const QByteArray &b) {
    if (gPretendNoExchange) {
        errno = EINVAL;
        return false;
    }
    return ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE) == 0;
}

// A temporary sibling of `target` whose name does not grow with the target's (a name near the file
// system's limit must stay editable). Hidden, so listings of calendar folders pass over it.
QByteArray temporarySibling(const QByteArray &target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray dir = slash >= 0 ? target.left(slash + 1) : QByteArray();
    // Always the same length: 13 base-36 digits hold any 64-bit number.
    return dir + kTemporaryPrefix + QByteArray::number(static_cast<qulonglong>(rng()), 36).rightJustified(13, '0') +
           kTemporarySuffix;
}

// Moves `from` to `to` only while nothing is at `to`; false with EEXIST when something is. Falls back
// to a hard link where the file system has no such rename.
bool renameNoReplace(const QByteArray &from, const QByteArray &to) {
    if (!gPretendNoExchange &&
        ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (!gPretendNoExchange && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    if (::link(from.constData(), to.constData()) != 0) return false;
    ::unlink(from.constData());
    return true;
}

// A copy taken aside that is not the one a change was made from goes back, unless a still newer copy
// has taken its place meanwhile (that one is newer: the copy aside would be the older of the two).
void putAsideBack(const QByteArray &aside, const QByteArray &target) {
    if (renameNoReplace(aside, target)) return;
    struct stat st {};
    if (errno == EEXIST || ::lstat(target.constData(), &st) == 0) {
        ::unlink(aside.constData());
        return;
    }
    // Neither a rename that does not replace nor a hard link here: the place was empty a moment ago,
    // and the copy must not be lost.
    ::rename(aside.constData(), target.constData());
}

std::function<void(ReplaceStage)> gStageHook;

void stage(ReplaceStage s) {
    if (gStageHook) gStageHook(s);
}

// What a name shows of a file: which file, and which version of it.
struct FileLook {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FileLook &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

bool lookAt(const QByteArray &path, FileLook *look) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) return false;
    *look = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

AtomicWriteResult overlappedWrite() {
    AtomicWriteResult r{false, QStringLiteral("another program rewrote the file at the same moment; its copy was kept")};
    r.overlapped = true;
    return r;
}

AtomicWriteResult changedMeanwhile() {
    AtomicWriteResult r{false, QStringLiteral("the file changed meanwhile")};
    r.changedMeanwhile = true;
    return r;
}

// `tmp` holds another program's copy that our exchange took out of `target`, which should now hold
// ours (`ours`): it goes back only while `target` is still ours, looked at right before each swap.
// A copy another program wrote over ours meanwhile is newer than the one aside and stays; the one
// aside is then dropped (its own program replaced it). Each swap hands back what it displaced: were
// that a copy landed between our look and the swap, it goes straight back. Bounded, so a writer
// that never pauses cannot hold us; the copy left over then stays beside the file rather than be lost.
AtomicWriteResult putBack(const QByteArray &tmp, const QByteArray &target, FileId ours) {
    FileId expected = ours;
    bool overlapped = false;
    for (int round = 0; round < 16; ++round) {
        FileId inPlace;
        if (!idOf(target, &inPlace) || !(inPlace == expected)) {
            // Replaced (or removed) by another program after our copy went in: its act is the newer one.
            ::unlink(tmp.constData());
            return overlappedWrite();
        }
        stage(ReplaceStage::BeforePutBack);
        FileId placed;
        if (!idOf(tmp, &placed) || !exchange(tmp, target)) break;
        FileId displaced;
        if (!idOf(tmp, &displaced)) break;
        if (displaced == expected) {
            ::unlink(tmp.constData());
            return overlapped ? overlappedWrite() : changedMeanwhile();
        }
        overlapped = true;
        expected = placed;
    }
    // Not "changed meanwhile": the file may now hold our copy, and the other program's is kept aside.
    return {false, QStringLiteral("another program wrote the file meanwhile and its copy could not be put back; "
                                  "it was kept as ") +
                       QFile::decodeName(tmp)};
}

// Without the swap: the file in place is taken aside by a rename (which takes exactly the copy that
// was there) and checked there; ours goes in only while nothing new took the place meanwhile. Every
// step is checked, so another program's write is never lost; readers miss the file for that moment.
AtomicWriteResult replaceViaAside(const QByteArray &tmpPath, const QByteArray &targetPath,
                                  const std::function<bool(const QString &)> &isBase) {
    const QByteArray aside = temporarySibling(targetPath);
    if (::rename(targetPath.constData(), aside.constData()) != 0) {
        const int err = errno;
        ::unlink(tmpPath.constData());
        if (err == ENOENT) return changedMeanwhile(); // removed meanwhile
        errno = err;
        return {false, errnoText("rename")};
    }
    if (!isBase(QFile::decodeName(aside))) {
        putAsideBack(aside, targetPath);
        ::unlink(tmpPath.constData());
        return changedMeanwhile();
    }
    if (renameNoReplace(tmpPath, targetPath)) {
        stage(ReplaceStage::AfterRename);
        ::unlink(aside.constData());
        return {true, {}};
    }
    const int err = errno;
    ::unlink(tmpPath.constData());
    if (err == EEXIST) { // another program's newer copy came in meanwhile: it stays
        ::unlink(aside.constData());
        return changedMeanwhile();
    }
    // Nothing could be placed: the copy taken aside goes back as it was.
    putAsideBack(aside, targetPath);
    errno = err;
    return {false, errnoText("link")};
}

AtomicWriteResult writeVia(const QString &target, const QByteArray &data, mode_t mode, bool syncToDisk = true,
                           const std::function<bool(const QString &)> &isBase = {}) {
    const QByteArray targetPath = QFile::encodeName(target);
    const QByteArray tmpPath = temporarySibling(targetPath);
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
    struct stat st {};
    ::fstat(fd, &st);
    const FileId ours{st.st_dev, st.st_ino};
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
    // Everything costly is done: from here on only the check and the rename.
    if (isBase) {
        // The copy checked must be the one in place, and still be right before the rename: its
        // identity, size and times are looked at around the (slower) check and again at the last moment.
        FileLook before, checked, last;
        if (!lookAt(targetPath, &before) || !isBase(target) || !lookAt(targetPath, &checked) || !(checked == before)) {
            ::unlink(tmpPath.constData());
            return changedMeanwhile();
        }
        stage(ReplaceStage::AfterCheck);
        if (!lookAt(targetPath, &last) || !(last == checked)) {
            ::unlink(tmpPath.constData());
            return changedMeanwhile();
        }
        stage(ReplaceStage::BeforeRename);
        // The swap hands back exactly the copy it replaced, however late another program's rename came.
        if (exchange(tmpPath, targetPath)) {
            stage(ReplaceStage::AfterRename);
            if (isBase(QFile::decodeName(tmpPath))) {
                ::unlink(tmpPath.constData());
                return {true, {}};
            }
            return putBack(tmpPath, targetPath, ours);
        }
        if (errno == ENOENT) { // the file was removed meanwhile
            ::unlink(tmpPath.constData());
            return changedMeanwhile();
        }
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            AtomicWriteResult r{false, errnoText("rename")};
            ::unlink(tmpPath.constData());
            return r;
        }
        return replaceViaAside(tmpPath, targetPath, isBase);
    }
    if (::rename(tmpPath.constData(), targetPath.constData()) != 0) {
        AtomicWriteResult r{false, errnoText("rename")};
        ::unlink(tmpPath.constData());
        return r;
    }
    return {true, {}};
}

} // namespace

bool isTemporaryName(const QString &fileName) {
    static const QString prefix = QString::fromLatin1(kTemporaryPrefix), suffix = QString::fromLatin1(kTemporarySuffix);
    if (fileName.startsWith(prefix) && fileName.endsWith(suffix)) return true;
    // Earlier versions named the temporary after the file: "event.ics.tmp-<pid>-<random>".
    static const QRegularExpression older(QStringLiteral("\\.tmp-[0-9]+-[0-9a-z]+$"));
    return older.match(fileName).hasMatch();
}

void pretendNoRenameExchangeForTests(bool pretend) { gPretendNoExchange = pretend; }

void setReplaceStageHookForTests(std::function<void(ReplaceStage)> hook) { gStageHook = std::move(hook); }

AtomicWriteResult removeFileIfCurrent(const QString &path, const std::function<bool(const QString &copy)> &isBase) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray aside = temporarySibling(target);
    // The name itself is taken aside (a link stays a link): exactly the copy that is there now.
    if (::rename(target.constData(), aside.constData()) != 0) {
        if (errno == ENOENT) return changedMeanwhile();
        return {false, errnoText("rename")};
    }
    if (!isBase(QFile::decodeName(aside))) {
        putAsideBack(aside, target);
        return changedMeanwhile();
    }
    ::unlink(aside.constData());
    return {true, {}};
}

AtomicWriteResult writeFileAtomically(const QString &path, const QByteArray &data, mode_t mode, bool syncToDisk) {
    return writeVia(path, data, mode, syncToDisk);
}

AtomicWriteResult replaceFileKeepingMode(const QString &path, const QByteArray &data, mode_t newFileMode) {
    return replaceFileIfCurrent(path, data, {}, newFileMode);
}

AtomicWriteResult replaceFileIfCurrent(const QString &path, const QByteArray &data,
                                       const std::function<bool(const QString &copy)> &isBase, mode_t newFileMode) {
    QString target = path;
    const QFileInfo info(path);
    if (info.isSymLink()) {
        target = info.canonicalFilePath();
        if (target.isEmpty()) target = info.symLinkTarget(); // dangling link: write where it points
    }
    mode_t mode = newFileMode;
    struct stat st {};
    if (::stat(QFile::encodeName(target).constData(), &st) == 0) mode = st.st_mode & 07777;
    return writeVia(target, data, mode, true, isBase);
}

} // namespace wenlow

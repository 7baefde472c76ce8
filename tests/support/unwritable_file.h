#pragma once
// Makes an existing file readable but impossible to replace, the way a file in a read-only folder
// is, also for root (who writes through folder permissions): the file moves into a folder whose path
// is so long that no temporary sibling's name fits beside it under PATH_MAX (a one-letter name still
// does), and a symlink to it takes its place, so every atomic replace of it fails while reading it
// still works. `restore` puts it back.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <algorithm>

namespace wenlow::test {

inline QString unwritableFolderOf(const QString &path) {
    const QFileInfo info(path);
    return info.absolutePath() + QStringLiteral("/.unwritable-") + info.fileName();
}

inline QString unwritableTargetOf(const QString &path) {
    // PATH_MAX is 4096 bytes with the final NUL; a temporary sibling's name takes 25.
    constexpr qsizetype kFolderLength = 4071;
    QString dir = unwritableFolderOf(path);
    while (QFile::encodeName(dir).size() < kFolderLength) {
        const qsizetype room = kFolderLength - QFile::encodeName(dir).size() - 1;
        dir += QLatin1Char('/') + QString(std::clamp<qsizetype>(room, 1, 200), QLatin1Char('d'));
    }
    return dir + QStringLiteral("/u");
}

inline bool makeUnwritable(const QString &path) {
    const QString target = unwritableTargetOf(path);
    return QDir().mkpath(QFileInfo(target).absolutePath()) && QFile::rename(path, target) && QFile::link(target, path);
}

inline bool restoreWritable(const QString &path) {
    const QString target = unwritableTargetOf(path);
    const bool back = QFile::remove(path) && QFile::rename(target, path);
    QDir(unwritableFolderOf(path)).removeRecursively();
    return back;
}

} // namespace wenlow::test

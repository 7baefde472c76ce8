#pragma once
// Makes an existing file readable but impossible to replace, the way a file in a read-only folder
// is, also for root (who writes through folder permissions): the file moves to a name so long
// that no temporary sibling can be made beside it, and a symlink to it takes its place, so every
// atomic replace of it fails while reading it still works. `restore` puts it back.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace wenlow::test {

inline QString unwritableTargetOf(const QString &path) {
    const QFileInfo info(path);
    // 250 characters: the name is legal, name + ".tmp-<pid>-<random>" is not (NAME_MAX is 255).
    return info.absolutePath() + QLatin1Char('/') + QString(250, QLatin1Char('u'));
}

inline bool makeUnwritable(const QString &path) {
    const QString target = unwritableTargetOf(path);
    return QFile::rename(path, target) && QFile::link(target, path);
}

inline bool restoreWritable(const QString &path) {
    const QString target = unwritableTargetOf(path);
    return QFile::remove(path) && QFile::rename(target, path);
}

} // namespace wenlow::test

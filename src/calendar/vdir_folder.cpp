#include "calendar/vdir_folder.h"

#include "platform/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace wenlow::calendar {
namespace {

bool isMetadata(const QString &name) {
    static const QString kNames[] = {QStringLiteral("displayname"), QStringLiteral("color"),
                                     QStringLiteral("description"), QStringLiteral("order")};
    for (const QString &n : kNames)
        if (name == n) return true;
    return false;
}

QString canonical(const QString &path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : c;
}

} // namespace

bool isCalendarFolder(const QString &folder) {
    if (!QFileInfo(folder).isDir()) return false;
    // Stops at the first thing that is not an event, so a large folder costs little.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isDir()) return false;
        const QString name = entry.fileName();
        if (!name.endsWith(QLatin1String(".ics"), Qt::CaseInsensitive) && !isMetadata(name)) return false;
    }
    return true;
}

bool holdsHomeFolder(const QString &folder) {
    const QString home = canonical(paths::homeDir());
    const QString dir = canonical(folder);
    if (home.isEmpty() || dir.isEmpty()) return false;
    return home == dir || dir == QLatin1String("/") || home.startsWith(dir + QLatin1Char('/'));
}

bool isCalendarCollection(const QString &root) {
    if (!QFileInfo(root).isDir() || holdsHomeFolder(root)) return false;
    const QDir dir(root);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (!isCalendarFolder(dir.filePath(name))) return false;
    return true;
}

} // namespace wenlow::calendar

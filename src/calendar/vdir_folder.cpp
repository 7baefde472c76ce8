#include "calendar/vdir_folder.h"

#include "platform/atomic_file.h"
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

// An editor's backup or autosave beside an event: "event.ics~", "#event.ics#", "event.ics.bak".
bool isEditorBackup(const QString &name) {
    if (name.endsWith(u'~') || (name.size() > 2 && name.startsWith(u'#') && name.endsWith(u'#'))) return true;
    for (const char *suffix : {".bak", ".orig", ".swp", ".swo"})
        if (name.endsWith(QLatin1String(suffix), Qt::CaseInsensitive)) return true;
    return false;
}

} // namespace

QString strayEntry(const QString &folder) {
    // Stops at the first thing that is not an event, so a large folder costs little.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isDir()) return entry.filePath();
        const QString name = entry.fileName();
        if (name.endsWith(QLatin1String(".ics"), Qt::CaseInsensitive) || isMetadata(name) || isTemporaryName(name) ||
            isEditorBackup(name))
            continue;
        return entry.filePath();
    }
    return {};
}

bool isCalendarFolder(const QString &folder) { return QFileInfo(folder).isDir() && strayEntry(folder).isEmpty(); }

bool holdsHomeFolder(const QString &folder) {
    const QString home = canonical(paths::homeDir());
    const QString dir = canonical(folder);
    if (home.isEmpty() || dir.isEmpty()) return false;
    return home == dir || dir == QLatin1String("/") || home.startsWith(dir + QLatin1Char('/'));
}

bool isCalendarCollection(const QString &root) {
    return QFileInfo(root).isDir() && !holdsHomeFolder(root) && strayEntryInCollection(root).isEmpty();
}

QString strayEntryInCollection(const QString &root) {
    const QDir dir(root);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (const QString stray = strayEntry(dir.filePath(name)); !stray.isEmpty()) return stray;
    return {};
}

} // namespace wenlow::calendar

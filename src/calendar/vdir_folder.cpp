#include "calendar/vdir_folder.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>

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

namespace {

// The first entry of `folder` that is not an event (its path); with `skipFolders`, folders (a folder
// named like an event file, a link back to the calendar) are passed over and named in `folders`.
QString firstStray(const QString &folder, bool skipFolders, QStringList *folders, int maxFolders) {
    // Stops at the first thing that is not an event, so a large folder costs little; an event file is
    // told by its name alone (each call looks through every calendar), others are looked at closer.
    // Hidden names are other programs' business, as a listing without hidden entries leaves them.
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return {};
    QString stray;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArrayView raw(entry->d_name);
        if (raw.isEmpty() || raw[0] == '.') continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        const bool event = raw.size() > 4 && raw.last(4).compare(".ics", Qt::CaseInsensitive) == 0;
        if (!isDir && event) continue;
        const QString name = QFile::decodeName(entry->d_name);
        if (!isDir && (isMetadata(name) || isTemporaryName(name) || isEditorBackup(name))) continue;
        if (isDir && skipFolders) {
            if (folders && folders->size() < maxFolders) *folders << folder + u'/' + name;
            continue;
        }
        stray = folder + u'/' + name;
        break;
    }
    ::closedir(dir);
    return stray;
}

} // namespace

QString strayEntry(const QString &folder) { return firstStray(folder, false, nullptr, 0); }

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

ReadableCollection readableCollection(const QString &root, int maxSkipped) {
    ReadableCollection r;
    if (!QFileInfo(root).isDir()) return r;
    if (holdsHomeFolder(root)) {
        r.holdsHome = true;
        return r;
    }
    const QDir dir(root);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        r.strayFile = firstStray(dir.filePath(name), true, &r.skippedFolders, maxSkipped);
        if (!r.strayFile.isEmpty()) return r;
    }
    r.readable = true;
    return r;
}

QString strayEntryInCollection(const QString &root) {
    const QDir dir(root);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (const QString stray = strayEntry(dir.filePath(name)); !stray.isEmpty()) return stray;
    return {};
}

} // namespace wenlow::calendar

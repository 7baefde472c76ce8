#include "onboarding/calendar_setup.h"

#include "calendar/calendar_store.h"
#include "calendar/vdir_folder.h"
#include "platform/paths.h"
#include "platform/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace wenlow {
namespace {

const QString kFolderKey = QStringLiteral("calendarFolder");
const QString kDefaultKey = QStringLiteral("calendarDefault");

// The folder refused as the calendar folder, and what stands in the way (nothing to name for the home
// folder, refused as such).
CalendarFolderState notCalendars(const QString &root) {
    return {CalendarFolderProblem::notCalendars, root,
            calendar::holdsHomeFolder(root) ? QString() : calendar::strayEntryInCollection(root)};
}

CalendarFolderState stateOf(const QString &root) {
    const QFileInfo info(root);
    if (!info.isDir()) return {CalendarFolderProblem::noFolder, root};
    // However the folder was set (by hand too), one whose subfolders are not all calendars is not taken.
    if (calendar::holdsHomeFolder(root) || !calendar::isCalendarCollection(root)) return notCalendars(root);
    const calendar::CalendarStore store(root);
    if (store.access() == calendar::CalendarAccess::Full) return {CalendarFolderProblem::none, root};
    return {store.calendars().isEmpty() ? CalendarFolderProblem::noCalendar : CalendarFolderProblem::notWritable, root};
}

// A folder that is itself one calendar rather than a folder of calendars.
bool looksLikeOneCalendar(const QDir &dir) {
    return !dir.entryList({QStringLiteral("*.ics")}, QDir::Files).isEmpty() ||
           QFileInfo::exists(dir.filePath(QStringLiteral("displayname")));
}

constexpr QFile::Permissions kPrivate = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

} // namespace

CalendarFolderState calendarFolderState() { return stateOf(calendar::CalendarStore::configuredRoot()); }

CalendarFolderState createCalendarFolder() {
    QString root = calendar::CalendarStore::configuredRoot();
    // Never a calendar made among the home's folders, nor beside folders that are not calendars.
    const bool moved = calendar::holdsHomeFolder(root) ||
                       (QFileInfo(root).isDir() && !calendar::isCalendarCollection(root));
    if (moved) root = paths::homeDir() + QStringLiteral("/.calendars");
    if (stateOf(root).ok()) {
        if (moved) Settings::shared().setValue(kFolderKey, root);
        return {CalendarFolderProblem::none, root};
    }
    const QFileInfo rootInfo(root);
    if (!rootInfo.exists()) {
        // The calendars are the user's own: the folder is made private.
        if (!QDir().mkpath(rootInfo.absolutePath()) || !QDir().mkdir(root, kPrivate))
            return {CalendarFolderProblem::cannotCreate, root};
    } else if (!rootInfo.isDir()) {
        return {CalendarFolderProblem::cannotCreate, root};
    }
    const QString name = QString::fromLatin1(kCreatedCalendarName);
    const QString calendarPath = QDir(root).filePath(name);
    if (!QFileInfo(calendarPath).isDir() && !QDir().mkdir(calendarPath, kPrivate))
        return {CalendarFolderProblem::cannotCreate, root};
    const QString displayName = QDir(calendarPath).filePath(QStringLiteral("displayname"));
    if (!QFileInfo::exists(displayName)) {
        QFile file(displayName);
        // The name is a nicety for khal and vdirsyncer; the calendar works without it.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) file.write("Personal");
    }
    const CalendarFolderState after = stateOf(root);
    if (!after.ok()) return {CalendarFolderProblem::cannotCreate, root};
    // Other calendars there could not be written: new events go to the one just made.
    Settings &settings = Settings::shared();
    if (moved) {
        settings.setValue(kFolderKey, root);
        settings.remove(kDefaultKey); // it named a folder of the home
    }
    if (settings.stringValue(kDefaultKey).value_or(QString()).isEmpty() &&
        calendar::CalendarStore(root).calendars() != QStringList{name})
        settings.setValue(kDefaultKey, name);
    return after;
}

CalendarFolderState useCalendarFolder(const QString &path) {
    const QString chosen = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (path.trimmed().isEmpty() || !QFileInfo(chosen).isDir()) return {CalendarFolderProblem::noFolder, chosen};
    Settings &settings = Settings::shared();
    const CalendarFolderState direct = stateOf(chosen);
    if (!looksLikeOneCalendar(QDir(chosen))) {
        if (!direct.ok()) return direct;
        // Every folder in it would be listed, and its events changed: only a folder of calendars is.
        if (!calendar::isCalendarCollection(chosen)) return notCalendars(chosen);
        settings.setValue(kFolderKey, chosen);
        return direct;
    }
    // One calendar chosen: its parent is the calendar folder, and new events go to it. The parent's
    // other folders become calendars too, so it must hold nothing else (never the home folder).
    const QFileInfo info(chosen);
    const QString parent = info.absolutePath();
    if (!calendar::isCalendarFolder(chosen))
        return {CalendarFolderProblem::notCalendars, chosen, calendar::strayEntry(chosen)};
    if (!calendar::isCalendarCollection(parent)) return notCalendars(parent);
    if (info.isReadable() && info.isWritable() && info.isExecutable() && stateOf(parent).ok()) {
        settings.setValue(kFolderKey, parent);
        settings.setValue(kDefaultKey, info.fileName());
        return {CalendarFolderProblem::none, parent};
    }
    return direct.ok() ? CalendarFolderState{CalendarFolderProblem::notWritable, chosen} : direct;
}

} // namespace wenlow

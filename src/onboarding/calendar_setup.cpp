#include "onboarding/calendar_setup.h"

#include "calendar/calendar_store.h"
#include "platform/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace wenlow {
namespace {

const QString kFolderKey = QStringLiteral("calendarFolder");
const QString kDefaultKey = QStringLiteral("calendarDefault");

CalendarFolderState stateOf(const QString &root) {
    const QFileInfo info(root);
    if (!info.isDir()) return {CalendarFolderProblem::noFolder, root};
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
    const QString root = calendar::CalendarStore::configuredRoot();
    if (stateOf(root).ok()) return {CalendarFolderProblem::none, root};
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
    if (direct.ok() && !looksLikeOneCalendar(QDir(chosen))) {
        settings.setValue(kFolderKey, chosen);
        return direct;
    }
    // One calendar chosen: its parent is the calendar folder, and new events go to it.
    const QFileInfo info(chosen);
    if (looksLikeOneCalendar(QDir(chosen)) && info.isReadable() && info.isWritable() && info.isExecutable()) {
        const QString parent = info.absolutePath();
        if (stateOf(parent).ok()) {
            settings.setValue(kFolderKey, parent);
            settings.setValue(kDefaultKey, info.fileName());
            return {CalendarFolderProblem::none, parent};
        }
    }
    return direct.ok() ? CalendarFolderState{CalendarFolderProblem::notWritable, chosen} : direct;
}

} // namespace wenlow

#pragma once
// What may be taken for a vdir calendar folder. A folder the user points at is used only when it is
// plainly one: a folder whose every subfolder holds events and nothing else, and never the home
// folder, whose Downloads or Documents would otherwise become calendars anyone's invitations land in.

#include <QString>
#include <QStringList>

namespace wenlow::calendar {

// One calendar: only event files (*.ics), vdir metadata (displayname, color, …), hidden files (a
// sync program's temporary ones), our own temporary files and kept copies, and editors' backups. An
// empty folder is a calendar not yet used.
bool isCalendarFolder(const QString &folder);
// The first entry (its path) that keeps `folder` from being a calendar; empty when none does, or when
// `folder` is no folder at all.
QString strayEntry(const QString &folder);

// The home folder, or a folder above it.
bool holdsHomeFolder(const QString &folder);

// A folder of calendars: not the home folder nor above it, and every visible subfolder a calendar.
bool isCalendarCollection(const QString &root);
// The first entry inside a subfolder of `root` that keeps that subfolder from being a calendar.
QString strayEntryInCollection(const QString &root);

// Whether the events of a folder of calendars may be read. A folder inside a calendar (one named like
// an event file, a link back to the calendar) is no event and no one's document: it is passed over and
// named, and keeps only writes out of its calendar. Any other file that is not an event (a home's
// Documents and Downloads) keeps the whole folder from being read.
struct ReadableCollection {
    bool readable = false;
    bool holdsHome = false;     // the home folder, or above it
    QString strayFile;          // the first file that is not an event, when one is
    QStringList skippedFolders; // folders inside calendars, passed over (the first `maxSkipped`)
};
ReadableCollection readableCollection(const QString &root, int maxSkipped = 5);

} // namespace wenlow::calendar

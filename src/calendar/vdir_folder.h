#pragma once
// What may be taken for a vdir calendar folder. A folder the user points at is used only when it is
// plainly one: a folder whose every subfolder holds events and nothing else, and never the home
// folder, whose Downloads or Documents would otherwise become calendars anyone's invitations land in.

#include <QString>

namespace wenlow::calendar {

// One calendar: only event files (*.ics), vdir metadata (displayname, color, …) and hidden files
// (a sync program's temporary ones). An empty folder is a calendar not yet used.
bool isCalendarFolder(const QString &folder);

// The home folder, or a folder above it.
bool holdsHomeFolder(const QString &folder);

// A folder of calendars: not the home folder nor above it, and every visible subfolder a calendar.
bool isCalendarCollection(const QString &root);

} // namespace wenlow::calendar

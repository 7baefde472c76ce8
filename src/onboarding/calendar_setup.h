#pragma once
// Getting the user a calendar folder Wenlow can use. The calendars are a local vdir folder (one
// subfolder of .ics files per calendar, the layout khal and vdirsyncer use); most new users have
// none, so the calendar switches say what is missing and offer to make one or to pick an existing
// folder. Plain file calls; main thread (they touch one folder and the settings).

#include <QString>

namespace wenlow {

enum class CalendarFolderProblem {
    none,         // the folder holds a calendar we can read and write
    noFolder,     // the calendar folder does not exist
    noCalendar,   // it exists but holds no calendar (no subfolder)
    notWritable,  // it holds calendars, none of which we can write
    cannotCreate, // making the folder or its calendar failed
    notCalendars, // it holds more than calendars (or is the home folder), so it is not taken
};

struct CalendarFolderState {
    CalendarFolderProblem problem = CalendarFolderProblem::none;
    QString folder; // the calendar folder concerned (the configured one, or the one chosen)
    QString stray;  // notCalendars: the entry that stands in the way, when one does
    bool ok() const { return problem == CalendarFolderProblem::none; }
};

// The configured calendar folder and what keeps it from being used (a folder set by hand is checked
// as a chosen one is).
CalendarFolderState calendarFolderState();

// Makes the configured calendar folder (private to the user) with one calendar, "personal", named
// "Personal" in its displayname file, unless it already holds a usable calendar. Nothing that
// exists is changed. A configured home folder, or one holding folders that are not calendars, is left
// alone: ~/.calendars is made and used instead.
CalendarFolderState createCalendarFolder();

// Uses a folder the user chose. A folder of calendars becomes the calendar folder; a single
// calendar (a folder of .ics files, or with a displayname file) makes its parent the calendar
// folder and itself the default calendar. Either is taken only when every subfolder of the calendar
// folder is a calendar and it is not the home folder (notCalendars names the folder refused and the
// entry that stands in the way). Our own kept copies, hidden files and editors' backups do not.
// Settings change only when the folder is usable.
CalendarFolderState useCalendarFolder(const QString &path);

// The name of the calendar createCalendarFolder() makes.
inline constexpr auto kCreatedCalendarName = "personal";

} // namespace wenlow

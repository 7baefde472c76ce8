#pragma once
// Which event files one listing reads. Files already parsed and unchanged cost nothing; the limits
// of a call are spent on the others, those whose dates may touch the asked range first (a quick
// look at their text tells), then those that cannot tell, then the rest nearest the range first.
// Whatever is left unread is counted by calendar, and a later call reads on from there.

#include "calendar/file_cache.h"

#include <QDate>

#include <map>

namespace wenlow::calendar::detail {

struct FolderFile {
    QString path, calendar;
    FileStamp stamp;
};

// What was left unread, by why.
struct Unread {
    std::size_t overListed = 0; // beyond the files one call looks at
    std::size_t overCount = 0;  // beyond the files one call parses
    std::size_t overBytes = 0;  // beyond the text one call parses
    std::size_t tooLarge = 0;   // larger than one event file may be
    std::size_t mayMatter = 0;  // of the files over the limits: those whose dates may touch the range
    std::map<QString, std::size_t> byCalendar;
    void add(std::size_t Unread::*why, const QString &calendar) {
        ++(this->*why);
        ++byCalendar[calendar];
    }
};

// The regular event files of every calendar, at most `maxFiles` in all: a calendar with fewer than
// its equal part keeps all of them, and the others share what it leaves.
std::vector<FolderFile> listFolder(const QString &root, std::size_t maxFiles, Unread &unread);

// Where a file's events lie against a range, from its text alone.
enum class Nearness { Touches, CannotTell, Elsewhere };
struct FileDates {
    Nearness nearness = Nearness::CannotTell;
    qint64 daysAway = 0; // Elsewhere: days between its nearest event and the range
};
// Recurring events always may touch the range. Dates are compared with a margin of two days, as a
// time's zone is not looked up here.
FileDates datesOf(QByteArrayView text, const QDate &from, const QDate &to);

struct ReadPlan {
    std::vector<std::size_t> reuse; // files whose entry is still current
    std::vector<std::size_t> read;  // files to parse, in this order
};

// `from`, `to`: the range's local dates. Files are looked at (read, not parsed) up to
// `limits.maxScanBytes`, the most recently changed first; a file not looked at cannot tell.
ReadPlan planReading(const std::vector<FolderFile> &files, const FileCache &cache, const ExpansionLimits &limits,
                     const QDate &from, const QDate &to, Unread &unread);

struct ReadFile {
    std::size_t file; // its index in the folder's files
    std::shared_ptr<const ParsedFile> entry;
};
// The entries of the planned files in the folder's order, those to read parsed now; `parsed` counts them.
std::vector<ReadFile> readPlanned(const std::vector<FolderFile> &files, const ReadPlan &plan,
                                                           const FileCache &cache, std::size_t &parsed);

} // namespace wenlow::calendar::detail

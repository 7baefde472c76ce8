#pragma once
// What listings keep of event files between calls, and between processes: a file's single events
// placed in time, and what of it a series needs to be expanded. An entry is used only while the
// file's identity, size and change times are as they were when it was read.
//
// The tool server lives for one assistant request, so what it parsed is kept in a file of ours
// (the index): a later process reads it instead of parsing the folder again, and spends its limits
// on the files that are new to it. A change is appended to a journal beside the index (the entries
// parsed anew, the files gone) rather than the index written whole; the journal is folded into the
// index once it grows past an eighth of it.

#include "calendar/expansion.h"

#include "platform/regular_file.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace wenlow::calendar::detail {

// Which file, and which version of it, a name stood for.
struct FileStamp {
    quint64 device = 0, inode = 0;
    qint64 size = 0;
    qint64 modified = 0, changed = 0; // nanoseconds
    bool operator==(const FileStamp &) const = default;
};

// The file a name leads to (links followed); none when it is missing or not a regular file.
std::optional<FileStamp> stampOf(const QString &path);
FileStamp stampOf(const struct ::stat &st);

using calendar::kMaxShownChars;
using calendar::shownText;
// The event as a listing shows it: no notes, title and place cut.
void trimForListing(CalendarEvent &event);

// The file's text without what a listing never shows (descriptions, attachments, attendees,
// alarms, vendor extensions): an invitation of a megabyte parses like one of a few hundred bytes.
QByteArray listingText(const QByteArray &raw);

struct ParsedFile {
    FileStamp stamp;
    qint64 readAt = 0; // realtime nanoseconds
    QString calendar;
    QByteArray seriesText;              // the listing text of a file holding series
    std::vector<CalendarEvent> singles; // trimmed for listing
    std::vector<QString> seriesUids;    // its series, in the order `series()` gives them

    // The file's series, parsed from `seriesText` on first need: an entry taken from the index whose
    // series' expansions are remembered never pays for parsing them. Used under the store's lock.
    const std::vector<SeriesRef> &series() const;
    // The parsed file the series live in; none when it holds no series.
    const std::shared_ptr<const EventFile> &file() const;

    // Set when the file is parsed for a listing, left unset by the index.
    mutable std::shared_ptr<const EventFile> parsedFile;
    mutable std::vector<SeriesRef> parsedSeries;
    mutable bool seriesParsed = false;
    QString path; // for the parsed file's name
    // The entry as the index holds it, and its checksum: written again as it is, never encoded anew.
    mutable QByteArray indexBlob, indexSum;
};

// Reads and parses one file for a listing (its listing text only); an unreadable or malformed one
// gives an empty entry, so it is not parsed again while it stays as it is.
ParsedFile parseForListing(const QString &path, const QString &calendar, const FileStamp &stamp);

// Whether an entry still stands for the file: same stamp, and not written so shortly before it was
// read that a second write in the same clock tick could hide behind an unchanged stamp.
bool stillCurrent(const ParsedFile &entry, const FileStamp &now);
// Tests: readings count as made this much later than they are, so a file a test has just written
// (whose change time cannot be set back) is read as one synced a while ago would be.
void setReadingLaterForTests(qint64 nanos);

// One of our own kept files (the index, the kept answers), read only when it is a regular file of
// this user's with mode 0600 (not a link): one put there by anyone else is never trusted.
RegularFileRead readKeptFile(const QString &path, std::size_t cap);

// Journals beside our kept files: records appended as things change, each framed with its length
// and an eight-byte checksum, the first naming what the journal belongs to.
QByteArray keptChecksum(QByteArrayView bytes);
void appendJournalRecord(QByteArray &out, QByteArrayView record);
struct JournalRead {
    QByteArray bytes;
    std::vector<QByteArrayView> records; // into `bytes`, the header left out
    qint64 wholeBytes = 0;               // up to the end of the last whole record
    bool torn = false;                   // bytes after it: a write cut short, or damage
};
// The journal at `path` when it is ours (as readKeptFile) and starts with `header`, read up to its
// first torn or damaged record.
std::optional<JournalRead> readJournal(const QString &path, const QByteArray &header, std::size_t cap);
enum class Appended { Done, NotOurs, Failed };
// Appends the framed `records` to the journal at `path`, made with `header` when there is none: not
// when it is not ours or starts otherwise. `journalBytes` becomes its size when this process wrote
// all of it, else grows by what was appended.
Appended appendToJournal(const QString &path, const QByteArray &header, const QByteArray &records,
                         qint64 &journalBytes);

struct FileCache {
    QString root;    // the folder of calendars the entries belong to
    QByteArray zone; // the local zone the entries were placed in
    std::map<QString, std::shared_ptr<const ParsedFile>> files;
    // The index file these entries were read from or written to, which its journal must name:
    // empty when there is none yet.
    QByteArray generation;
    qint64 indexBytes = 0, journalBytes = 0;
    bool journalTorn = false; // the journal ends in a record cut short
};

// The index in `path`, with the changes its journal (`path` + ".journal") holds, as it stands for
// `root` and the local `zone`; empty when it is missing, of another version, for another folder or
// zone, or damaged (a damaged entry alone is left out; the journal is read up to a torn tail). Never
// more than `maxEntries` entries.
FileCache loadIndex(const QString &path, const QString &root, const QByteArray &zone, std::size_t maxEntries);
// Replaces the index file atomically with every entry, and drops the journal; false when it could not
// be written.
bool saveIndex(const QString &path, FileCache &cache);
// Records the entries of `put` (as `cache` holds them now) and the files `dropped` in the journal; the
// index is written whole instead when there is none of this generation yet, or the journal has
// grown past a share of it.
bool saveIndexChanges(const QString &path, FileCache &cache, const std::vector<QString> &put,
                      const std::vector<QString> &dropped);

// Records the entries `put` in the journal of the index at `path` without reading the index: only
// while the index is ours, of this version, for `root` and `zone`, its journal whole, and they fit in
// it. False when they were not recorded (the index is then written by the next full reading).
bool appendIndexEntries(const QString &path, const QString &root, const QByteArray &zone,
                        const std::vector<std::shared_ptr<const ParsedFile>> &put);

} // namespace wenlow::calendar::detail

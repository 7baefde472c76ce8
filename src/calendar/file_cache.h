#pragma once
// What listings keep of event files between calls: a file's single events placed in time, and its
// parsed tree while it holds series. An entry is used only while the file's identity, size and change
// times are as they were when it was read.

#include "calendar/expansion.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <optional>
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

struct ParsedFile {
    FileStamp stamp;
    qint64 readAt = 0; // realtime nanoseconds
    std::shared_ptr<const EventFile> file; // kept only while it holds series
    std::vector<CalendarEvent> singles;
    std::vector<SeriesRef> series;
};

// Reads and parses one file for a listing; an unreadable or malformed one gives an empty entry, so
// it is not parsed again while it stays as it is.
ParsedFile parseForListing(const QString &path, const QString &calendar, const FileStamp &stamp);

// Whether an entry still stands for the file: same stamp, and not written so shortly before it was
// read that a second write in the same clock tick could hide behind an unchanged stamp.
bool stillCurrent(const ParsedFile &entry, const FileStamp &now);

struct FileCache {
    QByteArray zone; // the local zone the entries were placed in
    std::map<QString, std::shared_ptr<const ParsedFile>> files;
};

} // namespace wenlow::calendar::detail

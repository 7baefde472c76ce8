#pragma once
// The last complete answer kept in parts, one per event file: what each file put in the range (its
// single events, and how each of its series fared with how much work), so that after a few files
// changed the answer is made again from those files alone, without the index or any other file's
// walk. It is used only while no series' walk was cut short by the call's own end: each series then
// fares as it would alone, and the answer is the union of the files' parts, exactly as a new reading
// gives it.

#include "calendar/expansion.h"
#include "calendar/file_cache.h"
#include "calendar/stream_text.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace wenlow::calendar::detail {

// Short hashes of what a part is looked up by: a file's name, its stamp, an id.
quint64 nameHash(const QString &text);
quint64 stampHash(const FileStamp &stamp);

// How one series of a file fared.
struct SeriesPart {
    SeriesEnd end = SeriesEnd::Listed;
    std::uint64_t steps = 0;
    QString name;                      // refused, costly: as the answer names it
    std::vector<CalendarEvent> events; // listed: its earliest occurrences in range
    QString title;                     // listed: as a listing shows it
    qint64 more = 0;
    bool moreAtLeast = false;
};

struct FilePart {
    quint64 path = 0;
    quint64 stamp = 0;  // 0: the file was written too shortly before it was read, and is read again
    quint32 weight = 0; // what the store keeps of the file, in events
    std::vector<quint64> ids;           // every id and UID the file holds, in range or not
    std::vector<CalendarEvent> singles; // its single events in range, in the file's order
    std::vector<SeriesPart> series;     // in the file's order
};

QByteArray encodePart(const FilePart &part);
// The name and stamp of the part in `record`; false when damaged.
bool partStamp(QByteArrayView record, quint64 &path, quint64 &stamp);
// Whether the part puts anything in the answer (an event, a series counted or named): most files'
// parts do not, and are never decoded whole.
bool partShows(QByteArrayView record);
// The ids of the part in `record`, as a reader left just before them; false when damaged.
template <typename Each> bool partIds(QByteArrayView record, const Each &each);
// A series listed with nothing in range and nothing left out.
inline bool emptySeries(const SeriesPart &s) {
    return s.end == SeriesEnd::Listed && s.events.empty() && s.more == 0 && !s.moreAtLeast;
}
std::optional<FilePart> decodePart(QByteArrayView record);

struct KeptParts {
    QByteArray question, index; // as the kept answers key them
    std::uint64_t steps = 0;    // the work of all series
    std::uint64_t weight = 0;   // what the store keeps, in events
    QByteArray bytes;
    std::vector<QByteArrayView> records; // into `bytes`, in the folder's order
};

// The parts in `path` when it is ours (a regular 0600 file of this user's, not a link), whole and of
// this version; none otherwise.
std::optional<KeptParts> keptParts(const QString &path);
// Replaces the parts in `path` atomically.
bool keepParts(const QString &path, const QByteArray &question, const QByteArray &index, std::uint64_t steps,
               std::uint64_t weight, const std::vector<QByteArrayView> &records);

template <typename Each> bool partIds(QByteArrayView record, const Each &each) {
    // The name, the stamp, the weight and whether it shows come first.
    Reader in(record);
    if (!in.need(8 + 8 + 4 + 1)) return false;
    in.at += 8 + 8 + 4 + 1;
    const quint32 n = in.number<quint32>();
    if (!in.ok || quint64(n) * 8 > quint64(in.end - in.at)) return false;
    for (quint32 i = 0; i < n; ++i) each(in.number<quint64>());
    return true;
}

} // namespace wenlow::calendar::detail

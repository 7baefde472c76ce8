#include "calendar/file_cache.h"

#include "platform/regular_file.h"

#include <QFile>

#include <ctime>
#include <sys/stat.h>

namespace wenlow::calendar::detail {
namespace {

// File times tick coarsely: a file changed this shortly before it was read is read again next time.
constexpr qint64 kRacyNanos = 2'000'000'000;

qint64 nanos(const timespec &t) { return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

qint64 realtimeNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return nanos(ts);
}

} // namespace

std::optional<FileStamp> stampOf(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

ParsedFile parseForListing(const QString &path, const QString &calendar, const FileStamp &stamp) {
    ParsedFile parsed;
    parsed.stamp = stamp;
    parsed.readAt = realtimeNow();
    std::optional<EventFile> file = loadFile(path, calendar);
    if (!file) return parsed; // unreadable or not iCalendar: skipped, never touched
    auto shared = std::make_shared<const EventFile>(std::move(*file));
    FileEvents events = eventsOf(*shared);
    parsed.singles.reserve(events.singles.size());
    for (Found &f : events.singles) parsed.singles.push_back(std::move(f.event));
    parsed.series = std::move(events.series);
    if (!parsed.series.empty()) parsed.file = std::move(shared);
    return parsed;
}

bool stillCurrent(const ParsedFile &entry, const FileStamp &now) {
    return entry.stamp == now && entry.readAt - now.modified > kRacyNanos;
}

} // namespace wenlow::calendar::detail

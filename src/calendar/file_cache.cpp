#include "calendar/file_cache.h"
#include "calendar/stream_text.h"

#include "platform/atomic_file.h"
#include "platform/regular_file.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QIODevice>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow::calendar::detail {
namespace {

// File times tick coarsely: a file changed this shortly before it was read is read again next time.
constexpr qint64 kRacyNanos = 2'000'000'000;

// The index's own format; another version is read as empty and replaced.
constexpr quint32 kIndexMagic = 0x574c4349; // "WLCI"
constexpr quint32 kIndexVersion = 5;
// Our own file, but read with a cap all the same: a damaged one must not take the memory.
constexpr std::size_t kMaxIndexBytes = std::size_t(1) << 30;

// The least an event takes in the index: its id's length, two absent texts, two times and two flags.
constexpr quint64 kMinEventBytes = 4 + 1 + 1 + 8 + 8 + 1 + 1;

QByteArray entryChecksum(const QByteArray &blob) { return QCryptographicHash::hash(blob, QCryptographicHash::Sha1); }

qint64 nanos(const timespec &t) { return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::atomic<qint64> gReadingLater{0};

qint64 realtimeNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return nanos(ts) + gReadingLater.load();
}

// Properties a listing never reads, and the components it never looks into.
bool droppedProperty(QByteArrayView name) {
    static const char *const kDropped[] = {"DESCRIPTION", "ATTACH", "ATTENDEE", "COMMENT", "CONTACT"};
    if (name.size() > 2 && (name[0] == 'X' || name[0] == 'x') && name[1] == '-') return true;
    for (const char *d : kDropped)
        if (name.compare(QByteArrayView(d), Qt::CaseInsensitive) == 0) return true;
    return false;
}

} // namespace

std::optional<FileStamp> stampOf(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stampOf(st);
}

FileStamp stampOf(const struct ::stat &st) {
    return FileStamp{quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

} // namespace wenlow::calendar::detail

namespace wenlow::calendar {

QString shownText(const QString &text) {
    if (text.size() <= kMaxShownChars) return text;
    qsizetype cut = kMaxShownChars - 1;
    if (text[cut - 1].isHighSurrogate()) --cut; // never half a character
    return text.left(cut) + QChar(0x2026);
}

} // namespace wenlow::calendar

namespace wenlow::calendar::detail {

void trimForListing(CalendarEvent &event) {
    event.notes.reset();
    if (event.title) event.title = shownText(*event.title);
    if (event.location) event.location = shownText(*event.location);
}

QByteArray listingText(const QByteArray &raw) {
    QByteArray out;
    out.reserve(std::min<qsizetype>(raw.size(), 64 * 1024));
    bool dropping = false; // the property being continued is dropped
    int alarmDepth = 0;    // inside an alarm, everything is dropped
    qsizetype at = 0;
    while (at < raw.size()) {
        qsizetype end = raw.indexOf('\n', at);
        end = end < 0 ? raw.size() : end + 1;
        const QByteArrayView line(raw.constData() + at, end - at);
        at = end;
        if (!line.isEmpty() && (line[0] == ' ' || line[0] == '\t')) {
            if (!dropping && alarmDepth == 0) out.append(line);
            continue;
        }
        qsizetype nameEnd = 0;
        while (nameEnd < line.size() && line[nameEnd] != ':' && line[nameEnd] != ';' && line[nameEnd] != '\r' &&
               line[nameEnd] != '\n')
            ++nameEnd;
        const QByteArrayView name = line.first(nameEnd);
        const QByteArrayView value = line.sliced(std::min(nameEnd + 1, line.size())).trimmed();
        if (name.compare("BEGIN", Qt::CaseInsensitive) == 0 && value.compare("VALARM", Qt::CaseInsensitive) == 0) {
            ++alarmDepth;
            continue;
        }
        if (alarmDepth > 0) {
            if (name.compare("END", Qt::CaseInsensitive) == 0 && value.compare("VALARM", Qt::CaseInsensitive) == 0)
                --alarmDepth;
            continue;
        }
        dropping = droppedProperty(name);
        if (!dropping) out.append(line);
    }
    return out;
}

ParsedFile parseForListing(const QString &path, const QString &calendar, const FileStamp &stamp) {
    ParsedFile parsed;
    parsed.stamp = stamp;
    parsed.readAt = realtimeNow();
    parsed.calendar = calendar;
    RegularFileRead read = readRegularFile(path, kMaxFileBytes);
    if (!read.bytes) return parsed; // unreadable: skipped, never touched
    QByteArray text = listingText(*read.bytes);
    ComponentPtr vcal = parseCalendar(text);
    if (!vcal) return parsed; // not iCalendar
    auto shared = std::make_shared<const EventFile>(EventFile{path, calendar, std::move(vcal), {}});
    FileEvents events = eventsOf(*shared);
    parsed.singles.reserve(events.singles.size());
    for (Found &f : events.singles) {
        trimForListing(f.event);
        parsed.singles.push_back(std::move(f.event));
    }
    parsed.path = path;
    parsed.seriesParsed = true;
    for (const SeriesRef &s : events.series) parsed.seriesUids.push_back(s.uid);
    parsed.parsedSeries = std::move(events.series);
    if (!parsed.parsedSeries.empty()) {
        parsed.parsedFile = std::move(shared);
        parsed.seriesText = std::move(text);
    }
    return parsed;
}

const std::vector<SeriesRef> &ParsedFile::series() const {
    if (!seriesParsed) {
        seriesParsed = true;
        // The text parsed when the entry was made (its checksum held): it parses alike again.
        if (!seriesText.isEmpty())
            if (ComponentPtr vcal = parseCalendar(seriesText)) {
                auto shared = std::make_shared<const EventFile>(EventFile{path, calendar, std::move(vcal), {}});
                parsedSeries = eventsOf(*shared).series;
                parsedFile = std::move(shared);
            }
    }
    return parsedSeries;
}

const std::shared_ptr<const EventFile> &ParsedFile::file() const {
    series();
    return parsedFile;
}

void setReadingLaterForTests(qint64 nanos) { gReadingLater = nanos; }

bool stillCurrent(const ParsedFile &entry, const FileStamp &now) {
    // The change time too: a write that puts the modification time back (cp -p, rsync -t, touch -r)
    // leaves only the change time in the tick of the reading.
    return entry.stamp == now && entry.readAt - std::max(now.modified, now.changed) > kRacyNanos;
}

RegularFileRead readKeptFile(const QString &path, std::size_t cap) {
    // Checked on the descriptor it is read from: a link or another user's file swapped in under the
    // name is not taken, however well formed.
    RegularFileRead r;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        r.error = errno == ENOENT ? RegularFileError::Missing : RegularFileError::Unreadable;
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
        ::close(fd);
        r.error = RegularFileError::NotRegular;
        return r;
    }
    if (std::size_t(st.st_size) > cap) {
        ::close(fd);
        r.error = RegularFileError::TooLarge;
        return r;
    }
    QByteArray bytes;
    bytes.reserve(qsizetype(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            r.error = RegularFileError::Unreadable;
            return r;
        }
        if (n == 0) break;
        if (std::size_t(bytes.size() + n) > cap) {
            ::close(fd);
            r.error = RegularFileError::TooLarge;
            return r;
        }
        bytes.append(buf, n);
    }
    ::close(fd);
    r.bytes = std::move(bytes);
    return r;
}

FileCache loadIndex(const QString &path, const QString &root, const QByteArray &zone, std::size_t maxEntries) {
    FileCache cache;
    cache.root = root;
    cache.zone = zone;
    const RegularFileRead read = readKeptFile(path, kMaxIndexBytes);
    if (!read.bytes) return cache;
    QDataStream in(*read.bytes);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0, version = 0;
    QString indexRoot;
    QByteArray indexZone;
    quint64 count = 0;
    in >> magic >> version;
    if (magic != kIndexMagic || version != kIndexVersion) return cache;
    in >> indexRoot >> indexZone >> count;
    if (in.status() != QDataStream::Ok || indexRoot != root || indexZone != zone || count > maxEntries) return cache;
    std::map<QString, std::shared_ptr<const ParsedFile>> files;
    for (quint64 i = 0; i < count; ++i) {
        // Each entry carries its own checksum: one whose bytes changed (same size or not) is read
        // again from its file, and the others are kept.
        QByteArray blob, sum;
        in >> blob >> sum;
        if (in.status() != QDataStream::Ok) return cache;
        if (sum != entryChecksum(blob)) continue;
        QDataStream entryIn(blob);
        entryIn.setVersion(QDataStream::Qt_6_4);
        QString file;
        auto entry = std::make_shared<ParsedFile>();
        FileStamp &s = entry->stamp;
        quint64 singles = 0;
        entryIn >> file >> entry->calendar >> s.device >> s.inode >> s.size >> s.modified >> s.changed >>
            entry->readAt >> singles;
        // Each event takes some 30 bytes at least: a count beyond what the entry holds is damage,
        // and nothing is reserved for more than it can hold.
        if (entryIn.status() != QDataStream::Ok || singles > quint64(blob.size()) / kMinEventBytes) continue;
        entry->singles.reserve(std::size_t(singles));
        for (quint64 k = 0; k < singles && entryIn.status() == QDataStream::Ok; ++k) {
            CalendarEvent e;
            qint64 start = 0, end = 0;
            entryIn >> e.id;
            e.title = readText(entryIn);
            e.location = readText(entryIn);
            entryIn >> start >> end >> e.allDay >> e.ruleUnread;
            e.start = QDateTime::fromMSecsSinceEpoch(start, Qt::UTC);
            e.end = QDateTime::fromMSecsSinceEpoch(end, Qt::UTC);
            e.calendar = entry->calendar;
            entry->singles.push_back(std::move(e));
        }
        entryIn >> entry->seriesText;
        // Its series are parsed only when a listing needs them (see ParsedFile::series).
        QStringList uids;
        entryIn >> uids;
        if (entryIn.status() != QDataStream::Ok || (uids.isEmpty() != entry->seriesText.isEmpty())) continue;
        entry->seriesUids.assign(uids.begin(), uids.end());
        entry->path = file;
        entry->indexBlob = std::move(blob);
        entry->indexSum = std::move(sum);
        files.emplace(std::move(file), std::move(entry));
    }
    cache.files = std::move(files);
    return cache;
}

bool saveIndex(const QString &path, const FileCache &cache) {
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        out << kIndexMagic << kIndexVersion << cache.root << cache.zone << quint64(cache.files.size());
        for (const auto &[file, entry] : cache.files) {
            if (!entry->indexBlob.isEmpty()) {
                out << entry->indexBlob << entry->indexSum;
                continue;
            }
            QByteArray blob;
            {
                QDataStream entryOut(&blob, QIODevice::WriteOnly);
                entryOut.setVersion(QDataStream::Qt_6_4);
                const FileStamp &s = entry->stamp;
                entryOut << file << entry->calendar << s.device << s.inode << s.size << s.modified << s.changed
                         << entry->readAt << quint64(entry->singles.size());
                for (const CalendarEvent &e : entry->singles) {
                    entryOut << e.id;
                    writeText(entryOut, e.title);
                    writeText(entryOut, e.location);
                    entryOut << e.start.toMSecsSinceEpoch() << e.end.toMSecsSinceEpoch() << e.allDay << e.ruleUnread;
                }
                entryOut << entry->seriesText;
                entryOut << QStringList(entry->seriesUids.begin(), entry->seriesUids.end());
                if (entryOut.status() != QDataStream::Ok) return false;
            }
            entry->indexSum = entryChecksum(blob);
            out << blob << entry->indexSum;
            entry->indexBlob = std::move(blob);
        }
        if (out.status() != QDataStream::Ok) return false;
    }
    return bool(writeFileAtomically(path, bytes, 0600, /*syncToDisk=*/false));
}

} // namespace wenlow::calendar::detail

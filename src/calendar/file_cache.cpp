#include "calendar/file_cache.h"
#include "calendar/stream_text.h"

#include "platform/atomic_file.h"
#include "platform/regular_file.h"

#include <QDataStream>
#include <QFile>
#include <QIODevice>
#include <QRandomGenerator>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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
constexpr quint32 kIndexVersion = 7;
// Our own file, but read with a cap all the same: a damaged one must not take the memory.
constexpr std::size_t kMaxIndexBytes = std::size_t(1) << 30;

// The least an event takes in the index: its id's length, two absent texts, two times and two flags.
constexpr quint64 kMinEventBytes = 4 + 1 + 1 + 8 + 8 + 1 + 1;

// An entry's checksum guards against damage (a torn or altered file), not forgery: the index is read
// only when it is ours alone (see readKeptFile). Eight bytes at a time, as a hundred thousand entries
// are summed by every process that reads the index (SHA-1 took a tenth of a second over them).
QByteArray entryChecksum(QByteArrayView blob) { return keptChecksum(blob); }

// A journal record: its length (4 bytes, big-endian), the record, and its checksum (8 bytes).
constexpr qsizetype kRecordFrame = 4 + 8;

} // namespace

QByteArray keptChecksum(QByteArrayView blob) {
    constexpr quint64 k1 = 0x9e3779b97f4a7c15ull, k2 = 0xc2b2ae3d27d4eb4full;
    quint64 h = k1 ^ quint64(blob.size());
    const auto mix = [&](quint64 w) {
        w *= k2;
        w = (w << 31) | (w >> 33);
        h ^= w * k1;
        h = ((h << 27) | (h >> 37)) * 5 + 0x52dce729;
    };
    qsizetype i = 0;
    for (; i + 8 <= blob.size(); i += 8) {
        quint64 w = 0;
        std::memcpy(&w, blob.data() + i, 8);
        mix(w);
    }
    quint64 tail = 0;
    std::memcpy(&tail, blob.data() + i, std::size_t(blob.size() - i));
    mix(tail);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    QByteArray sum(8, Qt::Uninitialized);
    qToBigEndian(h, sum.data());
    return sum;
}

void appendJournalRecord(QByteArray &out, QByteArrayView record) {
    const quint32 n = quint32(record.size());
    const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(length, 4).append(record).append(keptChecksum(record));
}

namespace {

// The record at `at`, moving `at` past it; none at the end or where the rest is torn or damaged.
std::optional<QByteArrayView> nextRecord(const QByteArray &bytes, qsizetype &at) {
    if (bytes.size() - at < kRecordFrame) return std::nullopt;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData() + at);
    const quint32 n = quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
    if (qint64(n) > qint64(bytes.size() - at - kRecordFrame)) return std::nullopt;
    const QByteArrayView record(bytes.constData() + at + 4, n);
    if (QByteArrayView(bytes.constData() + at + 4 + n, 8) != QByteArrayView(keptChecksum(record))) return std::nullopt;
    at += kRecordFrame + n;
    return record;
}

} // namespace

std::optional<JournalRead> readJournal(const QString &path, const QByteArray &header, std::size_t cap) {
    RegularFileRead read = readKeptFile(path, cap);
    if (!read.bytes) return std::nullopt;
    JournalRead j;
    j.bytes = std::move(*read.bytes);
    qsizetype at = 0;
    const std::optional<QByteArrayView> first = nextRecord(j.bytes, at);
    if (!first || *first != QByteArrayView(header)) return std::nullopt;
    while (const std::optional<QByteArrayView> record = nextRecord(j.bytes, at))
        j.records.push_back(*record);
    j.wholeBytes = at;
    // Bytes past the last whole record (a write cut short, or damage): records appended after them
    // would never be read.
    j.torn = at != j.bytes.size();
    return j;
}

Appended appendToJournal(const QString &path, const QByteArray &header, const QByteArray &records, qint64 &journalBytes) {
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    bool fresh = false;
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        fresh = fd >= 0;
    }
    if (fd < 0) return Appended::NotOurs;
    // Only our own journal, of this file: checked on the descriptor written to.
    struct stat st {};
    bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    if (fresh) {
        ours = ours && ::fchmod(fd, 0600) == 0;
    } else if (ours && (st.st_mode & 07777) == 0600) {
        QByteArray head(header.size() + kRecordFrame, '\0');
        qsizetype at = 0;
        const std::optional<QByteArrayView> first =
            ::pread(fd, head.data(), size_t(head.size()), 0) == head.size() ? nextRecord(head, at) : std::nullopt;
        ours = first && *first == QByteArrayView(header);
    } else {
        ours = false;
    }
    if (!ours) {
        ::close(fd);
        return Appended::NotOurs;
    }
    QByteArray bytes;
    if (fresh) appendJournalRecord(bytes, header);
    bytes.append(records);
    // One write, so a record is never split by another process's; a short one leaves a torn tail
    // that readers skip and the next change folds away.
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += n;
    }
    ::close(fd);
    if (written != bytes.size()) return Appended::Failed;
    journalBytes = fresh ? bytes.size() : journalBytes + bytes.size();
    return Appended::Done;
}

namespace {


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

namespace {

// The first `cap` bytes of one of our kept files (as readKeptFile checks it), and its size.
std::optional<QByteArray> readKeptHead(const QString &path, qsizetype cap, qint64 &size) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
        ::close(fd);
        return std::nullopt;
    }
    size = st.st_size;
    QByteArray bytes(std::min<qsizetype>(cap, qsizetype(st.st_size)), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, std::size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    bytes.truncate(got);
    return bytes;
}

// The journal beside the index: the entries changed since the index was written, appended as they
// change, so a change costs its own entries and not the whole index. It names the index it belongs
// to by the index's generation; one of another generation (left by a crash, or by a process that
// folded it meanwhile) is not read. Each record carries its own checksum: a torn tail ends it.
constexpr quint32 kJournalMagic = 0x574c434a; // "WLCJ"
constexpr quint32 kJournalVersion = 1;
constexpr quint8 kPut = 1, kDrop = 2;
// Folded into the index once it holds this share of the index's bytes, or at least this many.
constexpr qint64 kJournalShare = 8;
constexpr qint64 kMinJournalBytes = qint64(1) << 20;

QString journalPath(const QString &index) { return index + QStringLiteral(".journal"); }

// The entry an index blob holds; none when it is damaged.
std::shared_ptr<ParsedFile> decodeEntry(QByteArray blob, QByteArray sum) {
    if (sum != entryChecksum(blob)) return nullptr;
    Reader in(blob);
    auto entry = std::make_shared<ParsedFile>();
    FileStamp &s = entry->stamp;
    QString file = in.text();
    entry->calendar = in.text();
    s.device = in.number<quint64>();
    s.inode = in.number<quint64>();
    s.size = in.number<qint64>();
    s.modified = in.number<qint64>();
    s.changed = in.number<qint64>();
    entry->readAt = in.number<qint64>();
    const quint64 singles = in.number<quint64>();
    // Each event takes some 30 bytes at least: a count beyond what the entry holds is damage,
    // and nothing is reserved for more than it can hold.
    if (!in.ok || singles > quint64(blob.size()) / kMinEventBytes) return nullptr;
    entry->singles.reserve(std::size_t(singles));
    for (quint64 k = 0; k < singles && in.ok; ++k) {
        CalendarEvent e;
        e.id = in.text();
        e.title = in.optionalText();
        e.location = in.optionalText();
        e.start = QDateTime::fromMSecsSinceEpoch(in.number<qint64>(), Qt::UTC);
        e.end = QDateTime::fromMSecsSinceEpoch(in.number<qint64>(), Qt::UTC);
        e.allDay = in.flag();
        e.ruleUnread = in.flag();
        e.calendar = entry->calendar;
        entry->singles.push_back(std::move(e));
    }
    entry->seriesText = in.bytes();
    // Its series are parsed only when a listing needs them (see ParsedFile::series).
    const quint32 uids = in.number<quint32>();
    if (!in.ok || uids > quint64(blob.size()) / 4) return nullptr;
    entry->seriesUids.reserve(uids);
    for (quint32 k = 0; k < uids && in.ok; ++k)
        entry->seriesUids.push_back(in.text());
    if (!in.ok || in.at != in.end || entry->seriesUids.empty() != entry->seriesText.isEmpty()) return nullptr;
    entry->path = file;
    entry->indexBlob = std::move(blob);
    entry->indexSum = std::move(sum);
    return entry;
}

// Sets the entry's blob and checksum when it has none yet; false when it cannot be encoded.
bool encodeEntry(const QString &file, const ParsedFile &entry) {
    if (!entry.indexBlob.isEmpty()) return true;
    QByteArray blob;
    {
        QDataStream entryOut(&blob, QIODevice::WriteOnly);
        entryOut.setVersion(QDataStream::Qt_6_4);
        const FileStamp &s = entry.stamp;
        entryOut << file << entry.calendar << s.device << s.inode << s.size << s.modified << s.changed << entry.readAt
                 << quint64(entry.singles.size());
        for (const CalendarEvent &e : entry.singles) {
            entryOut << e.id;
            writeText(entryOut, e.title);
            writeText(entryOut, e.location);
            entryOut << e.start.toMSecsSinceEpoch() << e.end.toMSecsSinceEpoch() << e.allDay << e.ruleUnread;
        }
        entryOut << entry.seriesText;
        entryOut << QStringList(entry.seriesUids.begin(), entry.seriesUids.end());
        if (entryOut.status() != QDataStream::Ok) return false;
    }
    entry.indexSum = entryChecksum(blob);
    entry.indexBlob = std::move(blob);
    return true;
}

QByteArray journalHeader(const FileCache &cache) {
    QByteArray header;
    QDataStream out(&header, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << kJournalMagic << kJournalVersion << cache.root << cache.zone << cache.generation;
    return header;
}

// Replays the journal onto `cache`: puts and drops in the order they were made, up to a torn tail.
void replayJournal(const QString &indexPath, FileCache &cache, std::size_t maxEntries) {
    if (cache.generation.isEmpty()) return;
    // Another index's journal is not read: it is folded away at the next change.
    const std::optional<JournalRead> read = readJournal(journalPath(indexPath), journalHeader(cache), kMaxIndexBytes);
    if (!read) return;
    for (const QByteArrayView record : read->records) {
        QDataStream in(record.toByteArray());
        in.setVersion(QDataStream::Qt_6_4);
        quint8 kind = 0;
        in >> kind;
        if (kind == kPut) {
            QByteArray blob, sum;
            in >> blob >> sum;
            if (in.status() != QDataStream::Ok) continue;
            if (std::shared_ptr<ParsedFile> entry = decodeEntry(std::move(blob), std::move(sum))) {
                QString file = entry->path;
                cache.files.insert_or_assign(std::move(file), std::move(entry));
            }
        } else if (kind == kDrop) {
            QString file;
            in >> file;
            if (in.status() == QDataStream::Ok) cache.files.erase(file);
        }
        if (cache.files.size() > maxEntries) {
            cache.files.clear();
            cache.generation.clear(); // written whole at the next change
            return;
        }
    }
    cache.journalBytes = read->wholeBytes;
    cache.journalTorn = read->torn;
}

} // namespace

FileCache loadIndex(const QString &path, const QString &root, const QByteArray &zone, std::size_t maxEntries) {
    FileCache cache;
    cache.root = root;
    cache.zone = zone;
    const RegularFileRead read = readKeptFile(path, kMaxIndexBytes);
    if (!read.bytes) return cache;
    Reader in(*read.bytes);
    if (in.number<quint32>() != kIndexMagic || in.number<quint32>() != kIndexVersion) return cache;
    const QString indexRoot = in.text();
    const QByteArray indexZone = in.bytes(), generation = in.bytes();
    const quint64 count = in.number<quint64>();
    if (!in.ok || indexRoot != root || indexZone != zone || count > maxEntries) return cache;
    std::map<QString, std::shared_ptr<const ParsedFile>> files;
    for (quint64 i = 0; i < count; ++i) {
        // Each entry carries its own checksum: one whose bytes changed (same size or not) is read
        // again from its file, and the others are kept.
        QByteArray blob = in.bytes(), sum = in.bytes();
        if (!in.ok) return cache;
        if (std::shared_ptr<ParsedFile> entry = decodeEntry(std::move(blob), std::move(sum))) {
            QString file = entry->path;
            // Written in the map's order: each goes at the end.
            files.emplace_hint(files.end(), std::move(file), std::move(entry));
        }
    }
    cache.files = std::move(files);
    cache.generation = generation;
    cache.indexBytes = read.bytes->size();
    replayJournal(path, cache, maxEntries);
    return cache;
}

bool saveIndex(const QString &path, FileCache &cache) {
    QByteArray generation(16, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(generation.data()), 4);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        out << kIndexMagic << kIndexVersion << cache.root << cache.zone << generation << quint64(cache.files.size());
        for (const auto &[file, entry] : cache.files) {
            if (!encodeEntry(file, *entry)) return false;
            out << entry->indexBlob << entry->indexSum;
        }
        if (out.status() != QDataStream::Ok) return false;
    }
    if (!writeFileAtomically(path, bytes, 0600, /*syncToDisk=*/false)) return false;
    // The old journal names the old generation: never read again, and gone now.
    ::unlink(QFile::encodeName(journalPath(path)).constData());
    cache.generation = std::move(generation);
    cache.indexBytes = bytes.size();
    cache.journalBytes = 0;
    cache.journalTorn = false;
    return true;
}

bool saveIndexChanges(const QString &path, FileCache &cache, const std::vector<QString> &put,
                      const std::vector<QString> &dropped) {
    if (put.empty() && dropped.empty()) return true;
    if (cache.generation.isEmpty() || cache.journalTorn) return saveIndex(path, cache);
    QByteArray records;
    for (const QString &file : put) {
        const auto found = cache.files.find(file);
        if (found == cache.files.end() || !encodeEntry(file, *found->second)) return saveIndex(path, cache);
        QByteArray record;
        QDataStream out(&record, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        out << kPut << found->second->indexBlob << found->second->indexSum;
        appendJournalRecord(records, record);
    }
    for (const QString &file : dropped) {
        QByteArray record;
        QDataStream out(&record, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        out << kDrop << file;
        appendJournalRecord(records, record);
    }
    if (cache.journalBytes + records.size() > std::max(kMinJournalBytes, cache.indexBytes / kJournalShare))
        return saveIndex(path, cache);

    switch (appendToJournal(journalPath(path), journalHeader(cache), records, cache.journalBytes)) {
    case Appended::Done:
        return true;
    case Appended::NotOurs:
        return saveIndex(path, cache);
    case Appended::Failed:
        cache.journalTorn = true;
        return false;
    }
    return false;
}


bool appendIndexEntries(const QString &path, const QString &root, const QByteArray &zone,
                        const std::vector<std::shared_ptr<const ParsedFile>> &put) {
    if (put.empty()) return true;
    // The index's head names the generation its journal must name.
    qint64 indexBytes = 0;
    const std::optional<QByteArray> head =
        readKeptHead(path, 4 + 4 + 4 + 2 * root.size() + 4 + zone.size() + 4 + 64, indexBytes);
    if (!head) return false;
    Reader in(*head);
    if (in.number<quint32>() != kIndexMagic || in.number<quint32>() != kIndexVersion) return false;
    FileCache cache;
    cache.root = in.text();
    cache.zone = in.bytes();
    cache.generation = in.bytes();
    if (!in.ok || cache.root != root || cache.zone != zone || cache.generation.isEmpty()) return false;
    qint64 journalBytes = 0;
    if (const std::optional<JournalRead> j = readJournal(journalPath(path), journalHeader(cache), kMaxIndexBytes)) {
        // A torn journal is folded into the index by a full reading, never appended to.
        if (j->torn) return false;
        journalBytes = j->wholeBytes;
    }
    QByteArray records;
    for (const std::shared_ptr<const ParsedFile> &entry : put) {
        if (!encodeEntry(entry->path, *entry)) return false;
        QByteArray record;
        QDataStream out(&record, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        out << kPut << entry->indexBlob << entry->indexSum;
        appendJournalRecord(records, record);
    }
    if (journalBytes + records.size() > std::max(kMinJournalBytes, indexBytes / kJournalShare)) return false;
    return appendToJournal(journalPath(path), journalHeader(cache), records, journalBytes) == Appended::Done;
}

} // namespace wenlow::calendar::detail

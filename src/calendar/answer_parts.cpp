/*
 * Turns one file's share of an answer into a byte record and keeps every file's record in one
 * file, so the answer can be rebuilt from them. encodePart writes a record with QDataStream.
 * decodePart reads the same fields in the same order, so any change to one must be matched in the
 * other. partStamp and partShows read only the leading fixed fields, and partIds reads up to the
 * ids. The kept file is a header, then each record behind a 4-byte length, then an 8-byte checksum
 * of all before it. keptParts checks the checksum, magic and version before slicing the records.
 */
#include "calendar/answer_parts.h"
#include "calendar/stream_text.h"

#include "platform/atomic_file.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>

namespace wenlow::calendar::detail {
namespace {

constexpr quint32 kPartsMagic = 0x574c4350; // "WLCP"
constexpr quint32 kPartsVersion = 1;
// 256 << 20 is 268,435,456 bytes: a larger file is not read as parts.
constexpr std::size_t kMaxPartsBytes = std::size_t(256) << 20;
constexpr qsizetype kSumBytes = 8;
// A series listed with nothing in range: its work alone is kept.
constexpr quint8 kEmptySeries = 0x10;

// Takes the first 8 bytes of the checksum as a big-endian number.
quint64 hashOf(QByteArrayView bytes) { return qFromBigEndian<quint64>(keptChecksum(bytes).constData()); }

// A count read from `in`, refused when the rest of the record could not hold that many.
std::optional<std::size_t> countOf(Reader &in, qsizetype least) {
    const quint32 n = in.number<quint32>();
    // This bounds the resize a damaged count could cause. For example, n = 1000 events of at least
    // 29 bytes need 29,000 bytes, so with 500 left the count is refused. The product is taken in
    // qint64, so the largest quint32 times 29 cannot overflow.
    if (!in.ok || qint64(n) * least > qint64(in.end - in.at)) return std::nullopt;
    return std::size_t(n);
}

} // namespace

quint64 nameHash(const QString &text) {
    // Hashes the string's UTF-16 code units as raw bytes in host byte order.
    return hashOf(QByteArrayView(reinterpret_cast<const char *>(text.utf16()), text.size() * qsizetype(sizeof(char16_t))));
}

quint64 stampHash(const FileStamp &s) {
    // All five fields go into the hash, so a kept part matches a file only while its device,
    // inode, size, modification and change times all hash as before.
    const qint64 fixed[] = {qint64(s.device), qint64(s.inode), s.size, s.modified, s.changed};
    const quint64 h = hashOf(QByteArrayView(reinterpret_cast<const char *>(fixed), sizeof fixed));
    return h ? h : 1; // 0 stands for "read again"
}

QByteArray encodePart(const FilePart &p) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    // The flag is written fifth, after 8 + 8 + 4 bytes, where partShows looks for it. It is false
    // when every series is empty and there are no singles.
    const bool shows = !p.singles.empty() ||
                       std::any_of(p.series.begin(), p.series.end(), [](const SeriesPart &s) { return !emptySeries(s); });
    out << p.path << p.stamp << p.weight << shows << quint32(p.ids.size());
    for (const quint64 id : p.ids) out << id;
    out << quint32(p.singles.size());
    for (const CalendarEvent &e : p.singles) writeEvent(out, e);
    out << quint32(p.series.size());
    for (const SeriesPart &s : p.series) {
        // An empty series writes only its tag and steps, 9 bytes, the least decodePart allows per
        // series. A series that did not end Listed writes only its name.
        out << quint8(emptySeries(s) ? kEmptySeries : quint8(s.end)) << quint64(s.steps);
        if (emptySeries(s)) continue;
        if (s.end != SeriesEnd::Listed) {
            out << s.name;
            continue;
        }
        out << s.title << s.more << s.moreAtLeast << quint32(s.events.size());
        for (const CalendarEvent &e : s.events) writeEvent(out, e);
    }
    return bytes;
}

bool partShows(QByteArrayView record) {
    Reader in(record);
    // Skips the path and stamp hashes and the weight to reach the shows flag.
    if (!in.need(8 + 8 + 4)) return false;
    in.at += 8 + 8 + 4;
    return in.flag();
}

bool partStamp(QByteArrayView record, quint64 &path, quint64 &stamp) {
    Reader in(record);
    path = in.number<quint64>();
    stamp = in.number<quint64>();
    return in.ok;
}

std::optional<FilePart> decodePart(QByteArrayView record) {
    Reader in(record);
    FilePart p;
    p.path = in.number<quint64>();
    p.stamp = in.number<quint64>();
    p.weight = in.number<quint32>();
    // The shows flag is read only to step past it.
    in.flag();
    const std::optional<std::size_t> ids = countOf(in, 8);
    if (!ids) return std::nullopt;
    p.ids.resize(*ids);
    for (quint64 &id : p.ids) id = in.number<quint64>();
    // An event takes 29 bytes at least, a series 9.
    const std::optional<std::size_t> singles = countOf(in, 29);
    if (!singles) return std::nullopt;
    p.singles.resize(*singles);
    for (CalendarEvent &e : p.singles) readEvent(in, e);
    const std::optional<std::size_t> series = countOf(in, 9);
    if (!series) return std::nullopt;
    p.series.resize(*series);
    for (SeriesPart &s : p.series) {
        const quint8 end = in.number<quint8>();
        s.steps = in.number<quint64>();
        // A tag is accepted up to OutOfTime's value or as kEmptySeries. An empty series keeps
        // SeriesPart's defaults (Listed, no events, more 0), so emptySeries holds for it again.
        if (!in.ok || (end > quint8(SeriesEnd::OutOfTime) && end != kEmptySeries)) return std::nullopt;
        if (end == kEmptySeries) continue;
        s.end = SeriesEnd(end);
        if (s.end != SeriesEnd::Listed) {
            s.name = in.text();
            continue;
        }
        s.title = in.text();
        s.more = in.number<qint64>();
        s.moreAtLeast = in.flag();
        const std::optional<std::size_t> events = countOf(in, 29);
        if (!events) return std::nullopt;
        s.events.resize(*events);
        for (CalendarEvent &e : s.events) readEvent(in, e);
    }
    // Bytes left over mean a damaged record, as does any failed read.
    if (!in.ok || in.at != in.end) return std::nullopt;
    return p;
}

std::optional<KeptParts> keptParts(const QString &path) {
    RegularFileRead read = readKeptFile(path, kMaxPartsBytes);
    if (!read.bytes || read.bytes->size() < kSumBytes) return std::nullopt;
    KeptParts kept;
    kept.bytes = std::move(*read.bytes);
    const QByteArrayView body(kept.bytes.constData(), kept.bytes.size() - kSumBytes);
    // The last kSumBytes bytes must equal the checksum of everything before them.
    if (keptChecksum(body) != QByteArrayView(kept.bytes.constData() + body.size(), kSumBytes)) return std::nullopt;
    Reader in(body);
    if (in.number<quint32>() != kPartsMagic || in.number<quint32>() != kPartsVersion) return std::nullopt;
    kept.question = in.bytes();
    kept.index = in.bytes();
    kept.steps = in.number<quint64>();
    kept.weight = in.number<quint64>();
    // Each record takes at least its 4-byte length and its two 8-byte hashes.
    const std::optional<std::size_t> count = countOf(in, 4 + 16);
    if (!count) return std::nullopt;
    kept.records.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        const quint32 n = in.number<quint32>();
        if (!in.need(n)) return std::nullopt;
        // The records are views into kept.bytes; they stay valid only while those bytes do.
        kept.records.emplace_back(in.at, qsizetype(n));
        in.at += n;
    }
    if (!in.ok || in.at != in.end) return std::nullopt;
    return kept;
}

bool keepParts(const QString &path, const QByteArray &question, const QByteArray &index, std::uint64_t steps,
               std::uint64_t weight, const std::vector<QByteArrayView> &records) {
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        // The header order here is the order keptParts reads it in.
        out << kPartsMagic << kPartsVersion << question << index << quint64(steps) << quint64(weight)
            << quint32(records.size());
        if (out.status() != QDataStream::Ok) return false;
    }
    // The total size is reserved once: the header, 4 bytes plus the body per record, and the
    // checksum.
    qsizetype total = bytes.size() + kSumBytes;
    for (const QByteArrayView r : records) total += 4 + r.size();
    bytes.reserve(total);
    for (const QByteArrayView r : records) {
        char length[4];
        // The length is big-endian, like the quint32 the QDataStream header writes, so keptParts
        // reads both the same way.
        qToBigEndian(quint32(r.size()), length);
        bytes.append(length, 4).append(r);
    }
    // The checksum covers the header and every record.
    bytes.append(keptChecksum(bytes));
    return bool(writeFileAtomically(path, bytes, 0600, /*syncToDisk=*/false));
}

} // namespace wenlow::calendar::detail

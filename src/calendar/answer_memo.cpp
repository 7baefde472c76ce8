#include "calendar/answer_memo.h"
#include "calendar/stream_text.h"

#include "platform/atomic_file.h"
#include "platform/regular_file.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QIODevice>
#include <QRandomGenerator>

#include <unistd.h>
#include <algorithm>
#include <bit>
#include <vector>

namespace wenlow::calendar::detail {
namespace {

constexpr quint32 kMagic = 0x574c4341; // "WLCA"
constexpr quint32 kVersion = 2;
// Recent questions kept: a day's few ranges, each answer at most a few hundred events.
constexpr int kKeptAnswers = 8;
constexpr std::size_t kMaxAnswersBytes = std::size_t(64) << 20;

QByteArray checksum(const QByteArray &blob) { return QCryptographicHash::hash(blob, QCryptographicHash::Sha1); }

QDataStream &operator<<(QDataStream &out, const CalendarEvent &e) {
    writeEvent(out, e);
    return out;
}

QDataStream &operator>>(QDataStream &in, CalendarEvent &e) {
    qint64 start = 0, end = 0;
    in >> e.id;
    e.title = readText(in);
    e.location = readText(in);
    e.notes = readText(in);
    in >> start >> end >> e.allDay >> e.calendar >> e.ruleUnread;
    e.start = QDateTime::fromMSecsSinceEpoch(start, Qt::UTC);
    e.end = QDateTime::fromMSecsSinceEpoch(end, Qt::UTC);
    return in;
}

QByteArray encode(const AnswerKey &key, const EventList &l) {
    QByteArray blob;
    QDataStream out(&blob, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << key.question << key.files << key.index << quint64(l.events.size());
    for (const CalendarEvent &e : l.events)
        out << e;
    out << quint64(l.listedInPart.size());
    for (const SeriesCount &s : l.listedInPart)
        out << s.title << s.calendar << s.count << s.atLeast;
    out << l.costly << l.outOfTime << l.refused << quint64(l.filesOverListed) << quint64(l.filesOverCount)
        << quint64(l.filesOverBytes) << quint64(l.filesTooLarge) << quint64(l.filesMayMatter)
        << quint64(l.unreadByCalendar.size());
    for (const auto &[calendar, n] : l.unreadByCalendar)
        out << calendar << quint64(n);
    out << l.truncated << l.cutFrom.toMSecsSinceEpoch() << l.cutFrom.isValid();
    return blob;
}

// The answer in `blob` when it is for `key`.
std::optional<EventList> decode(const QByteArray &blob, const AnswerKey &key) {
    QDataStream in(blob);
    in.setVersion(QDataStream::Qt_6_4);
    AnswerKey stored;
    in >> stored.question >> stored.files >> stored.index;
    if (in.status() != QDataStream::Ok || !(stored == key)) return std::nullopt;
    EventList l;
    // Counts are checked against what the blob can hold: damage never reserves without bound.
    const auto count = [&](quint64 least) -> std::optional<std::size_t> {
        quint64 n = 0;
        in >> n;
        if (in.status() != QDataStream::Ok || n > quint64(blob.size()) / least) return std::nullopt;
        return std::size_t(n);
    };
    const std::optional<std::size_t> events = count(8);
    if (!events) return std::nullopt;
    l.events.resize(*events);
    for (CalendarEvent &e : l.events)
        in >> e;
    const std::optional<std::size_t> parts = count(8);
    if (!parts) return std::nullopt;
    l.listedInPart.resize(*parts);
    for (SeriesCount &s : l.listedInPart)
        in >> s.title >> s.calendar >> s.count >> s.atLeast;
    quint64 overListed = 0, overCount = 0, overBytes = 0, tooLarge = 0, mayMatter = 0;
    in >> l.costly >> l.outOfTime >> l.refused >> overListed >> overCount >> overBytes >> tooLarge >> mayMatter;
    l.filesOverListed = overListed;
    l.filesOverCount = overCount;
    l.filesOverBytes = overBytes;
    l.filesTooLarge = tooLarge;
    l.filesMayMatter = mayMatter;
    const std::optional<std::size_t> unread = count(8);
    if (!unread) return std::nullopt;
    l.unreadByCalendar.resize(*unread);
    for (auto &[calendar, n] : l.unreadByCalendar) {
        quint64 v = 0;
        in >> calendar >> v;
        n = v;
    }
    qint64 cut = 0;
    bool cutValid = false;
    in >> l.truncated >> cut >> cutValid;
    if (in.status() != QDataStream::Ok) return std::nullopt;
    if (cutValid) l.cutFrom = QDateTime::fromMSecsSinceEpoch(cut, Qt::UTC);
    return l;
}

QByteArray questionOf(const QByteArray &blob) {
    QDataStream in(blob);
    in.setVersion(QDataStream::Qt_6_4);
    QByteArray question;
    in >> question;
    return question;
}

// A kept blob and the checksum it was stored with.
struct Kept {
    QByteArray blob, sum;
};

// The kept blobs, most recent first, as stored. `Checked`: each whose checksum holds; `Question`: only
// the one for that question, checked (the others are never summed); `AsStored`: all, unchecked, to
// be written back beside a new one (a damaged one stays damaged, and is refused when read).
enum class Take { Checked, Question, AsStored };
// The file of the kept walks carries a generation (`generation` not null), which its journal names.
struct KeptFile {
    quint32 magic, version;
    QByteArray *generation = nullptr;
    qint64 *bytes = nullptr; // its size, when read
};
std::vector<Kept> readKept(const QString &path, const KeptFile &file, int kept, std::size_t cap, Take take,
                           const QByteArray &question = {}) {
    std::vector<Kept> blobs;
    const RegularFileRead read = readKeptFile(path, cap);
    if (!read.bytes) return blobs;
    QDataStream in(*read.bytes);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0, version = 0, count = 0;
    in >> magic >> version;
    if (in.status() != QDataStream::Ok || magic != file.magic || version != file.version) return blobs;
    QByteArray generation;
    if (file.generation) in >> generation;
    in >> count;
    if (in.status() != QDataStream::Ok) return blobs;
    if (file.generation) *file.generation = generation;
    if (file.bytes) *file.bytes = read.bytes->size();
    for (quint32 i = 0; i < count && i < quint32(kept); ++i) {
        Kept k;
        in >> k.blob >> k.sum;
        if (in.status() != QDataStream::Ok) break;
        if (take == Take::Question && questionOf(k.blob) != question) continue;
        if (take == Take::AsStored || k.sum == checksum(k.blob)) blobs.push_back(std::move(k));
    }
    return blobs;
}

// The kept answers, most recent first, as stored (each checked against its checksum).
std::vector<QByteArray> readAll(const QString &path) {
    std::vector<QByteArray> blobs;
    for (Kept &k : readKept(path, {kMagic, kVersion}, kKeptAnswers, kMaxAnswersBytes, Take::Checked))
        blobs.push_back(std::move(k.blob));
    return blobs;
}

// Series expansions: a file of their own, as they are many more bytes than an answer, and a journal
// beside it of the walks changed since it was written, so a change to one file writes that file's
// walks only. The journal names the file's generation: one of another is not read.
constexpr quint32 kExpansionsMagic = 0x574c4345; // "WLCE"
constexpr quint32 kExpansionsVersion = 3;
constexpr quint32 kWalksJournalMagic = 0x574c4346; // "WLCF"
constexpr quint32 kWalksJournalVersion = 1;
constexpr quint8 kPutWalk = 1, kDropWalk = 2;
// Folded into the file once it holds this share of the file's bytes, or at least this many.
constexpr qint64 kWalksJournalShare = 8;
constexpr qint64 kMinWalksJournalBytes = qint64(1) << 20;

QString walksJournal(const QString &path) { return path + QStringLiteral(".journal"); }

QByteArray walksHeader(const QByteArray &generation) {
    QByteArray header;
    QDataStream out(&header, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << kWalksJournalMagic << kWalksJournalVersion << generation;
    return header;
}

void writeMemo(QDataStream &out, const QByteArray &key, const SeriesMemo &m) {
    out << key << m.estimate << m.name << m.shownTitle << quint64(m.tries.size());
    for (const SeriesTry &t : m.tries) {
        out << quint64(t.allowed) << quint64(t.steps) << t.stopped << qint32(t.outcome) << t.more << t.moreAtLeast
            << quint64(t.events.size());
        for (const CalendarEvent &e : t.events)
            out << e;
    }
}

// One series' walks, as writeMemo wrote them; false when damaged (`bytes`: what the reader holds at
// most, to bound counts).
bool readMemo(Reader &in, qsizetype bytes, QByteArray &key, SeriesMemo &m) {
    key = in.bytes();
    m.estimate = std::bit_cast<double>(in.number<quint64>());
    m.name = in.text();
    m.shownTitle = in.text();
    const quint64 tries = in.number<quint64>();
    if (!in.ok || tries > 16) return false;
    m.tries.resize(std::size_t(tries));
    for (SeriesTry &t : m.tries) {
        t.allowed = in.number<quint64>();
        t.steps = in.number<quint64>();
        t.stopped = in.flag();
        const qint32 outcome = in.number<qint32>();
        t.more = in.number<qint64>();
        t.moreAtLeast = in.flag();
        const quint64 events = in.number<quint64>();
        if (!in.ok || outcome < 0 || outcome > qint32(SeriesOutcome::Refused) || events > quint64(bytes) / 8)
            return false;
        t.outcome = SeriesOutcome(outcome);
        t.events.resize(std::size_t(events));
        for (CalendarEvent &e : t.events)
            readEvent(in, e);
    }
    return in.ok;
}
constexpr int kKeptExpansions = 4;
constexpr std::size_t kMaxExpansionsBytes = std::size_t(512) << 20;

bool writeKept(const QString &path, const KeptFile &file, const std::vector<Kept> &blobs) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << file.magic << file.version;
    if (file.generation) out << *file.generation;
    out << quint32(blobs.size());
    for (const Kept &k : blobs)
        out << k.blob << k.sum;
    if (out.status() != QDataStream::Ok) return false;
    if (file.bytes) *file.bytes = bytes.size();
    return bool(writeFileAtomically(path, bytes, 0600, /*syncToDisk=*/false));
}

} // namespace

std::map<QByteArray, SeriesMemo> keptExpansions(const QString &path, const QByteArray &question, KeptWalks *state) {
    KeptWalks local;
    KeptWalks &st = state ? *state : local;
    st = {};
    QByteArray generation;
    qint64 fileBytes = 0;
    const std::vector<Kept> kept =
        readKept(path, {kExpansionsMagic, kExpansionsVersion, &generation, &fileBytes}, kKeptExpansions,
                 kMaxExpansionsBytes, Take::Question, question);
    if (kept.empty()) return {};
    const QByteArray &blob = kept.front().blob;
    Reader in(blob);
    if (in.bytes() != question) return {};
    const quint64 n = in.number<quint64>();
    // A series takes some 40 bytes at least: a count beyond what the blob holds is damage.
    if (!in.ok || n > quint64(blob.size()) / 40) return {};
    std::map<QByteArray, SeriesMemo> memos;
    for (quint64 i = 0; i < n; ++i) {
        QByteArray key;
        SeriesMemo m;
        if (!readMemo(in, blob.size(), key, m)) return {};
        memos.emplace_hint(memos.end(), std::move(key), std::move(m));
    }
    st.generation = generation;
    st.fileBytes = fileBytes;
    st.questionKept = true;
    // What changed since, in the order it changed, up to a torn or damaged record.
    if (const std::optional<JournalRead> j = readJournal(walksJournal(path), walksHeader(generation), kMaxExpansionsBytes)) {
        for (const QByteArrayView record : j->records) {
            Reader r(record);
            const QByteArray recordQuestion = r.bytes();
            const quint8 kind = r.number<quint8>();
            if (!r.ok || recordQuestion != question) continue;
            QByteArray key;
            if (kind == kPutWalk) {
                SeriesMemo m;
                if (readMemo(r, record.size(), key, m)) memos.insert_or_assign(std::move(key), std::move(m));
            } else if (kind == kDropWalk) {
                key = r.bytes();
                if (r.ok) memos.erase(key);
            }
        }
        st.journalBytes = j->wholeBytes;
        st.journalTorn = j->torn;
    }
    return memos;
}

bool keepExpansions(const QString &path, const QByteArray &question, const SeriesMemos &memos, KeptWalks &state) {
    // Only the walks that changed, while the file holds this question and its journal is whole and small.
    if (!state.generation.isEmpty() && state.questionKept && !state.journalTorn) {
        QByteArray records;
        for (const QByteArray &key : memos.changed) {
            const auto m = memos.after.find(key);
            if (m == memos.after.end()) continue;
            QByteArray record;
            QDataStream out(&record, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_4);
            out << question << kPutWalk;
            writeMemo(out, key, m->second);
            appendJournalRecord(records, record);
        }
        for (const auto &[key, m] : memos.before) {
            if (memos.after.count(key)) continue;
            QByteArray record;
            QDataStream out(&record, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_4);
            out << question << kDropWalk << key;
            appendJournalRecord(records, record);
        }
        if (records.isEmpty()) return true;
        qint64 journalBytes = state.journalBytes;
        if (journalBytes + records.size() <= std::max(kMinWalksJournalBytes, state.fileBytes / kWalksJournalShare)) {
            switch (appendToJournal(walksJournal(path), walksHeader(state.generation), records, journalBytes)) {
            case Appended::Done:
                state.journalBytes = journalBytes;
                return true;
            case Appended::Failed:
                state = {};
                return false;
            case Appended::NotOurs:
                break;
            }
        }
    }
    // Written whole: the other questions' walks as stored, with what their journal records changed
    // since carried over to the new journal; this one's anew; and a new generation.
    QByteArray oldGeneration;
    std::vector<Kept> blobs = readKept(path, {kExpansionsMagic, kExpansionsVersion, &oldGeneration, nullptr},
                                       kKeptExpansions, kMaxExpansionsBytes, Take::AsStored);
    std::erase_if(blobs, [&](const Kept &k) { return questionOf(k.blob) == question; });
    QByteArray blob;
    {
        QDataStream out(&blob, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_6_4);
        out << question << quint64(memos.after.size());
        for (const auto &[key, m] : memos.after)
            writeMemo(out, key, m);
        if (out.status() != QDataStream::Ok) return false;
    }
    const QByteArray sum = checksum(blob);
    blobs.insert(blobs.begin(), Kept{std::move(blob), sum});
    if (blobs.size() > std::size_t(kKeptExpansions)) blobs.resize(kKeptExpansions);
    QByteArray generation(16, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(generation.data()), 4);
    QByteArray carried;
    if (!oldGeneration.isEmpty())
        if (const std::optional<JournalRead> j =
                readJournal(walksJournal(path), walksHeader(oldGeneration), kMaxExpansionsBytes))
            for (const QByteArrayView record : j->records) {
                QDataStream r(record.toByteArray());
                r.setVersion(QDataStream::Qt_6_4);
                QByteArray recordQuestion;
                r >> recordQuestion;
                const bool kept = std::any_of(blobs.begin() + 1, blobs.end(),
                                              [&](const Kept &k) { return questionOf(k.blob) == recordQuestion; });
                if (r.status() == QDataStream::Ok && kept) appendJournalRecord(carried, record);
            }
    state = {};
    qint64 fileBytes = 0;
    if (!writeKept(path, {kExpansionsMagic, kExpansionsVersion, &generation, &fileBytes}, blobs)) return false;
    // The old journal names the old generation: replaced by one of the new, or gone.
    if (carried.isEmpty()) {
        ::unlink(QFile::encodeName(walksJournal(path)).constData());
    } else {
        QByteArray journal;
        appendJournalRecord(journal, walksHeader(generation));
        journal.append(carried);
        if (!writeFileAtomically(walksJournal(path), journal, 0600, /*syncToDisk=*/false)) return false;
        state.journalBytes = journal.size();
    }
    state.generation = generation;
    state.fileBytes = fileBytes;
    state.questionKept = true;
    return true;
}

AnswerKey answerKey(const QString &root, const QByteArray &zone, const QDateTime &from, const QDateTime &to,
                    const ExpansionLimits &limits, const std::vector<FolderFile> &files, const Unread &unread) {
    AnswerKey key;
    {
        QDataStream q(&key.question, QIODevice::WriteOnly);
        q.setVersion(QDataStream::Qt_6_4);
        q << root << zone << from.toMSecsSinceEpoch() << to.toMSecsSinceEpoch() << quint64(limits.callSteps)
          << quint64(limits.firstShare) << quint64(limits.seriesSteps) << quint64(limits.maxOccurrences)
          << quint64(limits.maxPerSeries) << limits.maxTextBytes << quint64(limits.maxListedFiles)
          << quint64(limits.maxFiles) << limits.maxReadBytes << limits.maxScanBytes;
    }
    // Each file's name and stamp as they lie in memory, led by the lengths so no two folders hash alike.
    // Summed as the index's entries are (it tells a changed folder from an unchanged one; the answers
    // file is trusted by its owner and mode, not by this sum): SHA-256 over a hundred thousand files
    // cost tens of milliseconds on every question.
    // A megabyte at a time, each part's sum then summed: memory stays small however large the folder.
    constexpr qsizetype kPart = qsizetype(1) << 20;
    QByteArray all, sums;
    all.reserve(kPart + 4096);
    const auto text = [&](const QString &t) {
        all.append(reinterpret_cast<const char *>(t.utf16()), t.size() * qsizetype(sizeof(char16_t)));
    };
    for (const FolderFile &f : files) {
        const qint64 fixed[] = {
            qint64(f.path.size()), qint64(f.calendar.size()), qint64(f.stamp.device), qint64(f.stamp.inode),
            f.stamp.size,          f.stamp.modified,          f.stamp.changed};
        all.append(reinterpret_cast<const char *>(fixed), sizeof fixed);
        text(f.path);
        text(f.calendar);
        if (all.size() >= kPart) {
            sums.append(keptChecksum(all));
            all.resize(0);
        }
    }
    const qint64 left[] = {qint64(unread.overListed), qint64(unread.tooLarge), qint64(unread.mayMatter)};
    all.append(reinterpret_cast<const char *>(left), sizeof left);
    sums.append(keptChecksum(all));
    key.files = keptChecksum(sums);
    return key;
}

QByteArray indexStamp(const QString &indexFile) {
    const std::optional<FileStamp> s = stampOf(indexFile);
    if (!s) return {};
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << s->device << s->inode << s->size << s->modified << s->changed;
    // And its journal's, which holds the changes since it was written.
    if (const std::optional<FileStamp> j = stampOf(indexFile + QStringLiteral(".journal")))
        out << j->device << j->inode << j->size << j->modified << j->changed;
    return bytes;
}

std::optional<EventList> keptAnswer(const QString &path, const AnswerKey &key) {
    for (const QByteArray &blob : readAll(path))
        if (std::optional<EventList> l = decode(blob, key)) return l;
    return std::nullopt;
}

bool keepAnswer(const QString &path, const AnswerKey &key, const EventList &list) {
    std::vector<QByteArray> blobs = readAll(path);
    // One answer per question: an older one, over files since changed, is replaced.
    std::erase_if(blobs, [&](const QByteArray &b) { return questionOf(b) == key.question; });
    blobs.insert(blobs.begin(), encode(key, list));
    if (blobs.size() > std::size_t(kKeptAnswers)) blobs.resize(kKeptAnswers);
    std::vector<Kept> kept;
    for (QByteArray &b : blobs) {
        const QByteArray sum = checksum(b);
        kept.push_back({std::move(b), sum});
    }
    return writeKept(path, {kMagic, kVersion}, kept);
}

} // namespace wenlow::calendar::detail

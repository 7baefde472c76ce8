#include "calendar/calendar_store.h"

#include "calendar/answer_memo.h"
#include "calendar/answer_parts.h"
#include "calendar/answer_shares.h"
#include "calendar/expansion.h"
#include "calendar/file_cache.h"
#include "calendar/file_edits.h"
#include "calendar/reading_plan.h"
#include "calendar/vdir_folder.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/settings.h"
#include "platform/time_util.h"
#include "platform/uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <unordered_map>

namespace wenlow::calendar {
using namespace detail;

namespace {

// Attempts at an edit when another program changes the file between our read and our rename.
constexpr int kEditAttempts = 3;
// What listings keep of a folder between calls, in events (a few hundred bytes each).
constexpr std::size_t kMaxKeptEvents = 1'000'000;

// Events are changed only in a folder that is plainly a calendar, however the folder was set.
std::optional<QString> notACalendar(const QString &eventFile) {
    const QString folder = QFileInfo(eventFile).absolutePath();
    const QString stray = strayEntry(folder);
    if (stray.isEmpty()) return std::nullopt;
    return QStringLiteral("the event is in ") + folder + QStringLiteral(", which is not a calendar folder (") + stray +
           QStringLiteral(" is not an event file); nothing was changed");
}

// An event file that is a link is written at its target: only while that stays in the calendar.
std::optional<QString> linkLeavesCalendar(const QString &eventFile) {
    const QFileInfo info(eventFile);
    if (!info.isSymLink()) return std::nullopt;
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    const QString target = info.canonicalFilePath();
    if (!folder.isEmpty() && !target.isEmpty() && target.startsWith(folder + u'/')) return std::nullopt;
    return QStringLiteral("the event's file ") + eventFile + QStringLiteral(" is a link to ") +
           (target.isEmpty() ? info.symLinkTarget() : target) +
           QStringLiteral(", outside its calendar; nothing was changed");
}

} // namespace

CalendarStore::CalendarStore(QString root, QString defaultCalendar, ExpansionLimits limits)
    : m_root(std::move(root)), m_default(std::move(defaultCalendar)), m_limits(limits),
      m_cache(std::make_shared<Cache>()) {}

QString CalendarStore::configuredRoot() {
    const std::optional<QString> folder = Settings::shared().stringValue(QStringLiteral("calendarFolder"));
    QString root = folder && !folder->trimmed().isEmpty() ? folder->trimmed() : QStringLiteral("~/.calendars");
    if (root == u'~' || root.startsWith(QStringLiteral("~/"))) root = paths::homeDir() + root.mid(1);
    return root;
}

QString CalendarStore::configuredDefaultCalendar() {
    const std::optional<QJsonValue> v = Settings::shared().value(QStringLiteral("calendarDefault"));
    if (!v || v->isNull() || v->isUndefined()) return {};
    if (v->isString()) return v->toString();
    // A calendar named by a number (a folder "7") is that folder; any other value names none, and is
    // kept as written so that creating is refused with it rather than the event going elsewhere.
    if (v->isDouble()) {
        const double d = v->toDouble();
        return d == std::floor(d) && std::abs(d) < 1e15 ? QString::number(qint64(d)) : QString::number(d);
    }
    const QByteArray json = QJsonDocument(QJsonArray{*v}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QStringList CalendarStore::calendars() const { return calendarFolders(m_root); }

CalendarAccess CalendarStore::access() const {
    for (const QString &name : calendars()) {
        const QFileInfo info(QDir(m_root).filePath(name));
        if (info.isReadable() && info.isWritable() && info.isExecutable()) return CalendarAccess::Full;
    }
    return CalendarAccess::Restricted;
}

struct CalendarStore::Cache {
    std::mutex mutex;
    FileCache files;
    QString indexFile; // empty: kept in this process only
    bool indexRead = false;
    // The last question's series walks, while the kept walks' file and journal stand as this store
    // left them: a store that lives across questions reads them once.
    struct Walks {
        QByteArray question, stamp;
        std::map<QByteArray, SeriesMemo> memos;
        KeptWalks state;
    };
    std::optional<Walks> walks;

    // What an earlier process parsed, read once; kept only while it was placed in the local zone.
    void readIndex(const QString &root, const QByteArray &zone, std::size_t maxEntries) {
        if (!indexRead && !indexFile.isEmpty()) files = loadIndex(indexFile, root, zone, maxEntries);
        indexRead = true;
        if (files.zone != zone || files.root != root) files = FileCache{root, zone, {}};
    }
};

void CalendarStore::setIndexFile(const QString &path) {
    const std::lock_guard lock(m_cache->mutex);
    m_cache->indexFile = path;
    m_cache->indexRead = false;
}

namespace {

// Which entry, as it was parsed once, and which of its series: what a remembered expansion is of.
QByteArray seriesKey(const QString &path, const ParsedFile &entry, std::size_t index) {
    QByteArray key = path.toUtf8();
    const qint64 fixed[] = {qint64(entry.stamp.device), qint64(entry.stamp.inode), entry.stamp.size,
                            entry.stamp.modified,       entry.stamp.changed,       entry.readAt,
                            qint64(index)};
    key.append('\0').append(reinterpret_cast<const char *>(fixed), sizeof fixed);
    return key;
}

// The events each file puts in the range, and its series to expand.
void inRange(const std::vector<FolderFile> &files, const std::vector<ReadFile> &entries, const QDateTime &from,
             const QDateTime &to, std::vector<Listed> &singles, std::vector<SeriesInRange> &series) {
    for (const ReadFile &r : entries) {
        for (const CalendarEvent &e : r.entry->singles)
            if (overlaps(e.start, e.end, from, to)) singles.push_back({e, r.file});
        for (std::size_t k = 0; k < r.entry->seriesUids.size(); ++k)
            series.push_back({r.entry, k, r.file, seriesKey(files[r.file].path, *r.entry, k)});
    }
}

// Files changed since the kept parts that are read to make the answer again from them; beyond
// it the folder is read as usual.
constexpr std::size_t kMaxSplicedFiles = 64;

// Parts are kept for a few questions (the day and the week asked in turn), each in a file of its
// own, so that a change writes that question's alone; the least recently written go first.
constexpr int kPartsFiles = 4;
QString partsFile(const QString &indexFile, const QByteArray &question) {
    return indexFile + QStringLiteral(".parts.") + QString::fromLatin1(keptChecksum(question).toHex());
}
void prunePartsFiles(const QString &indexFile) {
    const QFileInfo index(indexFile);
    const QFileInfoList kept = QDir(index.absolutePath())
                                   .entryInfoList({index.fileName() + QStringLiteral(".parts.*")},
                                                  QDir::Files | QDir::Hidden | QDir::System, QDir::Time);
    for (qsizetype i = kPartsFiles; i < kept.size(); ++i)
        ::unlink(QFile::encodeName(kept[i].absoluteFilePath()).constData());
}

// Whether no series' walk was cut short by the call's own end: every series then had the same work
// allowed as it would alone, and each file's part of the answer stands on its own.
bool walksUncut(std::uint64_t steps, const ExpansionLimits &limits) {
    const std::uint64_t most = std::max(limits.firstShare, limits.seriesSteps);
    return steps < limits.callSteps && most <= limits.callSteps - steps;
}

// Each file's part of this reading's answer, in the folder's order.
std::vector<QByteArray> partsOf(const std::vector<FolderFile> &files, const std::vector<ReadFile> &entries,
                                const std::vector<Listed> &singles, const std::vector<SeriesInRange> &series,
                                const ExpandedSeries &expanded) {
    std::vector<QByteArray> out;
    out.reserve(entries.size());
    std::size_t s = 0, k = 0, sh = 0;
    for (const ReadFile &r : entries) {
        FilePart p;
        const FolderFile &f = files[r.file];
        p.path = nameHash(f.path);
        p.stamp = stillCurrent(*r.entry, f.stamp) ? stampHash(f.stamp) : 0;
        p.weight = quint32(r.entry->singles.size() + r.entry->seriesUids.size() + 1);
        for (const CalendarEvent &e : r.entry->singles) p.ids.push_back(nameHash(e.id));
        for (const QString &uid : r.entry->seriesUids) p.ids.push_back(nameHash(uid));
        for (; s < singles.size() && singles[s].fileIndex == r.file; ++s) p.singles.push_back(singles[s].event);
        for (; k < series.size() && series[k].fileIndex == r.file; ++k) {
            const SeriesSpent &spent = expanded.spent[k];
            SeriesPart sp{spent.end, spent.steps, spent.name, {}, {}, 0, false};
            if (spent.end == SeriesEnd::Listed && sh < expanded.shares.size() && expanded.shares[sh].order == k) {
                const SeriesShare &share = expanded.shares[sh++];
                sp.events = share.events;
                sp.title = share.left.title;
                sp.more = share.left.count;
                sp.moreAtLeast = share.left.atLeast;
            }
            p.series.push_back(std::move(sp));
        }
        out.push_back(encodePart(p));
    }
    return out;
}

// The same UID in two calendars: each id of the answer that one names leads with its calendar.
// `idsOf(i, each)` gives each hashed id file `i` holds; false when it could not.
template <typename IdsOf>
bool nameSharedIds(EventList &list, const std::vector<FolderFile> &files, const IdsOf &idsOf) {
    struct Seen {
        const QString *calendar = nullptr;
        bool shared = false;
    };
    std::unordered_map<quint64, Seen> seen;
    for (const CalendarEvent &e : list.events) {
        seen.emplace(nameHash(e.id), Seen{});
        const qsizetype bar = e.id.lastIndexOf(u'|');
        if (bar > 0) seen.emplace(nameHash(e.id.left(bar)), Seen{});
    }
    bool any = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const bool whole = idsOf(i, [&](quint64 id) {
            const auto it = seen.find(id);
            if (it == seen.end()) return;
            if (!it->second.calendar) it->second.calendar = &files[i].calendar;
            else if (*it->second.calendar != files[i].calendar) any = it->second.shared = true;
        });
        if (!whole) return false;
    }
    if (!any) return true;
    const auto shared = [&](const QString &id) {
        const auto it = seen.find(nameHash(id));
        return it != seen.end() && it->second.shared;
    };
    for (CalendarEvent &e : list.events) {
        const qsizetype bar = e.id.lastIndexOf(u'|');
        if (shared(e.id) || (bar > 0 && shared(e.id.left(bar)))) e.id = e.calendar + u'/' + e.id;
    }
    return true;
}

void countUnread(const Unread &unread, EventList &list) {
    list.filesOverListed = unread.overListed;
    list.filesOverCount = unread.overCount;
    list.filesOverBytes = unread.overBytes;
    list.filesTooLarge = unread.tooLarge;
    list.filesMayMatter = unread.mayMatter;
    list.unreadByCalendar.assign(unread.byCalendar.begin(), unread.byCalendar.end());
}

// The kept parts' answer made again after a few files changed, reading only those: none when the
// parts are not for this question, too many files changed, or what changed could make any series'
// walk depend on the others' (the call's work ran short), and the folder is read as usual.
// `record` keeps the entries of the files read in the index, so edits and later readings find them;
// the answer is not given when it could not.
using RecordEntries = std::function<bool(const std::vector<std::shared_ptr<const ParsedFile>> &)>;
std::optional<EventList> splicedAnswer(const QString &partsPath, const QString &indexFile, AnswerKey key,
                                       const std::vector<FolderFile> &files, const Unread &unread,
                                       const QDateTime &from, const QDateTime &to, const ExpansionLimits &limits,
                                       const RecordEntries &record) {
    if (unread.overListed || unread.tooLarge || unread.overCount || unread.overBytes) return std::nullopt;
    std::optional<KeptParts> kept = keptParts(partsPath);
    if (!kept || kept->question != key.question) return std::nullopt;
    const std::size_t n = kept->records.size();
    std::vector<quint64> recPath(n), recStamp(n);
    for (std::size_t j = 0; j < n; ++j)
        if (!partStamp(kept->records[j], recPath[j], recStamp[j])) return std::nullopt;
    // Each file's kept part while its stamp is as it was; the folder's order is mostly the parts'.
    constexpr std::size_t kNone = std::size_t(-1);
    std::vector<std::size_t> partOf(files.size(), kNone);
    std::vector<bool> taken(n);
    std::unordered_map<quint64, std::size_t> byPath;
    std::vector<std::size_t> changed;
    qint64 changedBytes = 0;
    std::size_t next = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const quint64 h = nameHash(files[i].path);
        std::size_t at = kNone;
        if (next < n && recPath[next] == h) {
            at = next++;
        } else {
            if (byPath.empty())
                for (std::size_t j = 0; j < n; ++j) byPath.emplace(recPath[j], j);
            if (const auto f = byPath.find(h); f != byPath.end()) next = (at = f->second) + 1;
        }
        if (at != kNone && !taken[at]) {
            taken[at] = true;
            if (recStamp[at] != 0 && recStamp[at] == stampHash(files[i].stamp)) {
                partOf[i] = at;
                continue;
            }
        }
        changed.push_back(i);
        changedBytes += files[i].stamp.size;
        if (changed.size() > kMaxSplicedFiles) return std::nullopt;
    }
    if (changed.size() > limits.maxFiles || changedBytes > limits.maxReadBytes) return std::nullopt;
    // What the files no longer as they were spent and weighed.
    std::vector<bool> used(n);
    for (const std::size_t at : partOf)
        if (at != kNone) used[at] = true;
    std::uint64_t steps = kept->steps, weight = kept->weight;
    std::size_t replaced = 0;
    for (std::size_t j = 0; j < n; ++j) {
        if (used[j]) continue;
        if (++replaced > kMaxSplicedFiles) return std::nullopt;
        const std::optional<FilePart> old = decodePart(kept->records[j]);
        if (!old || weight < old->weight) return std::nullopt;
        weight -= old->weight;
        for (const SeriesPart &sp : old->series) {
            if (steps < sp.steps) return std::nullopt;
            steps -= sp.steps;
        }
    }
    // The changed files read now, each series walked as it would be beside all the others.
    EventList list;
    std::vector<FilePart> fresh(changed.size());
    std::vector<QByteArray> freshRecords(changed.size());
    std::vector<std::shared_ptr<const ParsedFile>> entries;
    bool complete = true;
    for (std::size_t c = 0; c < changed.size(); ++c) {
        const FolderFile &f = files[changed[c]];
        const auto entry = std::make_shared<const ParsedFile>(parseForListing(f.path, f.calendar, f.stamp));
        entries.push_back(entry);
        ++list.filesParsed;
        FilePart &p = fresh[c];
        p.path = nameHash(f.path);
        const bool current = stillCurrent(*entry, f.stamp);
        complete = complete && current;
        p.stamp = current ? stampHash(f.stamp) : 0;
        p.weight = quint32(entry->singles.size() + entry->seriesUids.size() + 1);
        weight += p.weight;
        for (const CalendarEvent &e : entry->singles) {
            p.ids.push_back(nameHash(e.id));
            if (overlaps(e.start, e.end, from, to)) p.singles.push_back(e);
        }
        std::vector<SeriesInRange> series;
        for (std::size_t k = 0; k < entry->seriesUids.size(); ++k) {
            p.ids.push_back(nameHash(entry->seriesUids[k]));
            series.push_back({entry, k, changed[c], {}});
        }
        if (series.empty()) {
            freshRecords[c] = encodePart(p);
            continue;
        }
        ExpandedSeries expanded = expandWithinBudget(series, from, to, limits);
        list.seriesWalked += expanded.walked;
        std::size_t sh = 0;
        for (std::size_t k = 0; k < series.size(); ++k) {
            const SeriesSpent &spent = expanded.spent[k];
            if (spent.end == SeriesEnd::OutOfTime) return std::nullopt;
            SeriesPart sp{spent.end, spent.steps, spent.name, {}, {}, 0, false};
            if (spent.end == SeriesEnd::Listed && sh < expanded.shares.size() && expanded.shares[sh].order == k) {
                SeriesShare &share = expanded.shares[sh++];
                sp.events = std::move(share.events);
                sp.title = share.left.title;
                sp.more = share.left.count;
                sp.moreAtLeast = share.left.atLeast;
            }
            steps += sp.steps;
            p.series.push_back(std::move(sp));
        }
        freshRecords[c] = encodePart(p);
    }
    if (!walksUncut(steps, limits) || weight > kMaxKeptEvents) return std::nullopt;
    // The answer from every file's part, in the folder's order, as a reading makes it.
    std::vector<FilePart> keptParts(n);
    std::vector<const FilePart *> partAt(files.size());
    static const FilePart nothing;
    for (std::size_t i = 0, c = 0; i < files.size(); ++i) {
        if (partOf[i] == kNone) {
            partAt[i] = &fresh[c++];
            continue;
        }
        if (!partShows(kept->records[partOf[i]])) {
            partAt[i] = &nothing;
            continue;
        }
        std::optional<FilePart> p = decodePart(kept->records[partOf[i]]);
        if (!p) return std::nullopt;
        keptParts[partOf[i]] = std::move(*p);
        partAt[i] = &keptParts[partOf[i]];
    }
    std::vector<Listed> singles;
    std::vector<SeriesShare> shares;
    std::size_t order = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FilePart &p = *partAt[i];
        for (const CalendarEvent &e : p.singles) singles.push_back({e, i});
        for (const SeriesPart &sp : p.series) {
            switch (sp.end) {
            case SeriesEnd::Listed:
                // One with nothing in range and nothing left out takes no place in the answer.
                if (!emptySeries(sp))
                    shares.push_back({order, i, sp.events, {sp.title, files[i].calendar, sp.more, sp.moreAtLeast}});
                break;
            case SeriesEnd::Refused: list.refused << sp.name; break;
            case SeriesEnd::Costly: list.costly << sp.name; break;
            case SeriesEnd::OutOfTime: return std::nullopt;
            }
            ++order;
        }
    }
    countUnread(unread, list);
    shareAnswer(std::move(singles), std::move(shares), limits, list);
    const bool idsRead = nameSharedIds(list, files, [&](std::size_t i, const auto &each) {
        if (partOf[i] == kNone) {
            for (const quint64 id : partAt[i]->ids) each(id);
            return true;
        }
        return partIds(kept->records[partOf[i]], each);
    });
    if (!idsRead) return std::nullopt;
    if (!record(entries)) return std::nullopt;
    key.index = indexStamp(indexFile);
    // Kept again: the parts as they stand now (a file read too soon after its change is read again
    // next time; when every one read was, and none is gone, the kept parts stand as they are), and
    // the answer when no file was.
    const bool gone = std::find(taken.begin(), taken.end(), false) != taken.end();
    if (gone || std::any_of(fresh.begin(), fresh.end(), [](const FilePart &p) { return p.stamp != 0; })) {
        std::vector<QByteArrayView> records;
        records.reserve(files.size());
        for (std::size_t i = 0, c = 0; i < files.size(); ++i)
            records.push_back(partOf[i] == kNone ? QByteArrayView(freshRecords[c++]) : kept->records[partOf[i]]);
        keepParts(partsPath, key.question, key.index, steps, weight, records);
    }
    if (complete && !key.index.isEmpty()) {
        EventList keptList = list;
        keptList.filesParsed = 0;
        keepAnswer(indexFile + QStringLiteral(".answers"), key, keptList);
    }
    return list;
}

} // namespace

EventList CalendarStore::listEvents(const QDateTime &from, const QDateTime &to) const {
    EventList list;
    if (!from.isValid() || !to.isValid() || !(from < to)) return list;
    const std::lock_guard lock(m_cache->mutex);
    FileCache &cache = m_cache->files;
    // Floating times and dates were placed in the local zone.
    const QByteArray zone = localZoneKey();
    Unread unread;
    const std::vector<FolderFile> files = listFolder(m_root, m_limits.maxListedFiles, unread);
    // The same question over the same files, asked by an earlier request: its answer, without reading
    // the index (what a new process pays most for).
    const QString answers = m_cache->indexFile.isEmpty() ? QString() : m_cache->indexFile + QStringLiteral(".answers");
    AnswerKey key;
    if (!answers.isEmpty()) {
        key = answerKey(m_root, zone, from, to, m_limits, files, unread);
        key.index = indexStamp(m_cache->indexFile);
        if (!key.index.isEmpty())
            if (std::optional<EventList> kept = keptAnswer(answers, key)) return std::move(*kept);
    }
    // A few files changed since the last complete answer: made again from its parts and those files.
    const QString parts = answers.isEmpty() ? QString() : partsFile(m_cache->indexFile, key.question);
    if (!parts.isEmpty()) {
        // A store that has read the index keeps it current in memory too, and folds its journal when due.
        const auto record = [&](const std::vector<std::shared_ptr<const ParsedFile>> &put) {
            // One that never wrote the index holds less than it may: only appended to.
            if (!m_cache->indexRead || cache.root != m_root || cache.zone != zone || cache.generation.isEmpty())
                return appendIndexEntries(m_cache->indexFile, m_root, zone, put);
            std::vector<QString> paths;
            for (const std::shared_ptr<const ParsedFile> &entry : put) {
                cache.files.insert_or_assign(entry->path, entry);
                paths.push_back(entry->path);
            }
            return saveIndexChanges(m_cache->indexFile, cache, paths, {});
        };
        if (std::optional<EventList> spliced =
                splicedAnswer(parts, m_cache->indexFile, key, files, unread, from, to, m_limits, record))
            return std::move(*spliced);
    }
    m_cache->readIndex(m_root, zone, m_limits.maxListedFiles);

    const ReadPlan plan = planReading(files, cache, m_limits, from.toLocalTime().date(), to.toLocalTime().date(), unread);
    const std::vector<ReadFile> entries = readPlanned(files, plan, cache, list.filesParsed);
    countUnread(unread, list);
    // What this call knows of the folder: files gone or not read are forgotten, and what is kept has
    // a bound, however large the folder (a file beyond it is parsed again, within the limits).
    const bool changed = list.filesParsed > 0 || entries.size() != cache.files.size();
    std::size_t kept = 0;
    // The answer is kept for the same question only when a new reading would give it again: every
    // file read, and every entry one a later request takes as it is.
    bool complete = !unread.overListed && !unread.overCount && !unread.overBytes;
    std::size_t keptEntries = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ReadFile &r = entries[i];
        kept += r.entry->singles.size() + r.entry->seriesUids.size() + 1;
        complete = complete && stillCurrent(*r.entry, files[r.file].stamp);
        if (kept > kMaxKeptEvents) {
            complete = false;
            keptEntries = i;
            break;
        }
    }
    // Only what changed goes to the index's journal: the entries made now, and the files gone.
    std::vector<QString> put, dropped;
    if (changed && keptEntries == entries.size()) {
        // In place: the entries parsed now take their files' places, and files no longer listed go.
        std::vector<bool> parsedNow(files.size());
        for (const std::size_t i : plan.read) parsedNow[i] = true;
        for (const ReadFile &r : entries)
            if (parsedNow[r.file]) {
                cache.files.insert_or_assign(files[r.file].path, r.entry);
                put.push_back(files[r.file].path);
            }
        if (cache.files.size() != entries.size()) {
            QSet<QString> listed;
            listed.reserve(qsizetype(entries.size()));
            for (const ReadFile &r : entries) listed.insert(files[r.file].path);
            for (auto it = cache.files.begin(); it != cache.files.end();) {
                if (listed.contains(it->first)) {
                    ++it;
                } else {
                    dropped.push_back(it->first);
                    it = cache.files.erase(it);
                }
            }
        }
    } else if (changed) {
        // Beyond what is kept: made anew, up to the bound.
        std::map<QString, std::shared_ptr<const ParsedFile>> before = std::move(cache.files);
        cache.files.clear();
        for (std::size_t i = 0; i < keptEntries; ++i)
            cache.files.emplace_hint(cache.files.end(), files[entries[i].file].path, entries[i].entry);
        auto was = before.begin();
        for (const auto &[path, entry] : cache.files) {
            while (was != before.end() && was->first < path) dropped.push_back((was++)->first);
            const bool same = was != before.end() && was->first == path && was->second == entry;
            if (was != before.end() && was->first == path) ++was;
            if (!same) put.push_back(path);
        }
        for (; was != before.end(); ++was) dropped.push_back(was->first);
    }
    if (changed && !m_cache->indexFile.isEmpty())
        complete = saveIndexChanges(m_cache->indexFile, cache, put, dropped) && complete;

    // Single events are placed already; series are expanded under the budget, which starts now.
    std::vector<Listed> singles;
    std::vector<SeriesInRange> series;
    inRange(files, entries, from, to, singles, series);
    // What an earlier request expanded for the same question, of entries still in use: a change to
    // one file costs that file's series, not every series' walk and parse.
    const QString expansions =
        m_cache->indexFile.isEmpty() ? QString() : m_cache->indexFile + QStringLiteral(".expansions");
    SeriesMemos memos;
    KeptWalks walks;
    std::optional<Cache::Walks> &inMemory = m_cache->walks;
    if (!expansions.isEmpty()) {
        if (inMemory && inMemory->question == key.question && inMemory->stamp == indexStamp(expansions)) {
            memos.before = std::move(inMemory->memos);
            walks = inMemory->state;
        } else {
            memos.before = keptExpansions(expansions, key.question, &walks);
        }
        inMemory.reset();
    }
    ExpandedSeries expanded = expandWithinBudget(series, from, to, m_limits, expansions.isEmpty() ? nullptr : &memos);
    if (!expansions.isEmpty()) {
        const bool kept = (memos.changed.empty() && memos.after.size() == memos.before.size()) ||
                          keepExpansions(expansions, key.question, memos, walks);
        const QByteArray stamp = indexStamp(expansions);
        if (kept && !stamp.isEmpty() && walks.questionKept)
            inMemory = Cache::Walks{key.question, stamp, std::move(memos.after), walks};
    }
    // Each file's part of the answer, kept while every file was read and no walk was cut short.
    std::vector<QByteArray> partRecords;
    const bool partsStand = !parts.isEmpty() && !unread.overListed && !unread.overCount && !unread.overBytes &&
                            !unread.tooLarge && keptEntries == entries.size() && expanded.outOfTime.isEmpty() &&
                            walksUncut(expanded.steps, m_limits);
    std::uint64_t partsWeight = 0;
    if (partsStand) {
        partRecords = partsOf(files, entries, singles, series, expanded);
        for (const ReadFile &r : entries) partsWeight += r.entry->singles.size() + r.entry->seriesUids.size() + 1;
    }
    list.seriesWalked = expanded.walked;
    list.costly = std::move(expanded.costly);
    list.outOfTime = std::move(expanded.outOfTime);
    list.refused = std::move(expanded.refused);
    shareAnswer(std::move(singles), std::move(expanded.shares), m_limits, list);
    // The same UID in two calendars (an invitation in both): each id names its calendar, so an edit
    // reaches the one meant.
    // Only the ids the answer holds are looked for: a hundred thousand files' ids need not be kept.
    QHash<QString, QString> calendarOf;
    for (const CalendarEvent &e : list.events) {
        calendarOf.insert(e.id, QString());
        const qsizetype bar = e.id.lastIndexOf(u'|');
        if (bar > 0) calendarOf.insert(e.id.left(bar), QString());
    }
    QSet<QString> shared;
    for (const ReadFile &r : entries) {
        const auto note = [&](const QString &uid) {
            const auto it = calendarOf.find(uid);
            if (it == calendarOf.end()) return;
            if (it->isNull()) *it = r.entry->calendar;
            else if (*it != r.entry->calendar) shared.insert(uid);
        };
        for (const CalendarEvent &e : r.entry->singles)
            note(e.id);
        for (const QString &uid : r.entry->seriesUids)
            note(uid);
    }
    if (!shared.isEmpty())
        for (CalendarEvent &e : list.events) {
            const qsizetype bar = e.id.lastIndexOf(u'|');
            if (shared.contains(e.id) || (bar > 0 && shared.contains(e.id.left(bar)))) e.id = e.calendar + u'/' + e.id;
        }
    if (partsStand) {
        const std::vector<QByteArrayView> records(partRecords.begin(), partRecords.end());
        if (keepParts(parts, key.question, indexStamp(m_cache->indexFile), expanded.steps, partsWeight, records))
            prunePartsFiles(m_cache->indexFile);
    }
    if (complete && !answers.isEmpty()) {
        key.index = indexStamp(m_cache->indexFile);
        if (!key.index.isEmpty()) {
            EventList keptList = list;
            keptList.filesParsed = 0; // what a later request reads
            keepAnswer(answers, key, keptList);
        }
    }
    return list;
}

QStringList CalendarStore::likelyFiles(const QString &id) const {
    const std::lock_guard lock(m_cache->mutex);
    // An edit in a request that listed nothing yet looks where an earlier request saw the id.
    m_cache->readIndex(m_root, localZoneKey(), m_limits.maxListedFiles);
    const qsizetype bar = id.lastIndexOf(u'|');
    const QString uid = bar > 0 ? id.left(bar) : id;
    QStringList paths;
    for (const auto &[path, entry] : m_cache->files.files) {
        bool has = false;
        for (const CalendarEvent &e : entry->singles) has = has || e.id == id || e.id == uid;
        for (const QString &s : entry->seriesUids) has = has || s == id || s == uid;
        if (has) paths << path;
    }
    return paths;
}

std::pair<QString, QString> CalendarStore::splitCalendar(const QString &id) const {
    // A UID may itself hold "/": the id is taken as led by a calendar only when one has that name.
    const qsizetype slash = id.indexOf(u'/');
    if (slash > 0 && slash + 1 < id.size() && calendars().contains(id.left(slash)))
        return {id.mid(slash + 1), id.left(slash)};
    return {id, QString()};
}

std::optional<QString> CalendarStore::ambiguous(const QString &id, const QString &calendar) const {
    if (!calendar.isEmpty()) return std::nullopt;
    // The calendars a listing saw the UID in, each checked as it is now.
    std::map<QString, QStringList> byCalendar;
    for (const QString &path : likelyFiles(id)) byCalendar[QFileInfo(path).dir().dirName()] << path;
    if (byCalendar.size() < 2) return std::nullopt;
    QStringList holders;
    for (const auto &[cal, paths] : byCalendar)
        if (locate(m_root, id, m_limits, paths, cal)) holders << cal;
    if (holders.size() < 2) return std::nullopt;
    QStringList ids;
    for (const QString &cal : holders) ids << cal + u'/' + id;
    return QStringLiteral("more than one calendar holds an event with this id (") + holders.join(QStringLiteral(", ")) +
           QStringLiteral("); nothing was changed. Give the id with its calendar: ") + ids.join(QStringLiteral(" or "));
}

std::optional<CalendarEvent> CalendarStore::event(const QString &given) const {
    const auto [id, cal] = splitCalendar(given);
    std::optional<Located> l = locate(m_root, id, m_limits, likelyFiles(id), cal);
    if (l && !cal.isEmpty()) l->found.event.id = given;
    if (!l) return std::nullopt;
    return l->found.event;
}

StoreResult CalendarStore::create(const EventDraft &draft) const {
    const QStringList cals = calendars();
    QString target, stray;
    // However the folder was set, a subfolder holding anything but events is no calendar to write into.
    const auto usable = [&](const QString &c) {
        const QString path = QDir(m_root).filePath(c);
        if (!QFileInfo(path).isWritable()) return false;
        const QString s = strayEntry(path);
        if (!s.isEmpty() && stray.isEmpty()) stray = s;
        return s.isEmpty();
    };
    if (!m_default.isEmpty()) {
        // The calendar the user chose, or none: an event never lands elsewhere without a word.
        if (!cals.contains(m_default))
            return {false,
                    QStringLiteral("the default calendar \"") + m_default +
                        QStringLiteral("\" (the calendarDefault setting) is not a calendar in ") + m_root +
                        QStringLiteral("; the calendars there are: ") +
                        (cals.isEmpty() ? QStringLiteral("none") : cals.join(QStringLiteral(", "))) +
                        QStringLiteral(". Nothing was created"),
                    {}};
        if (!usable(m_default))
            return {false,
                    QStringLiteral("the default calendar \"") + m_default +
                        QStringLiteral("\" (the calendarDefault setting) cannot take events: ") +
                        (stray.isEmpty()
                             ? QStringLiteral("its folder is not writable")
                             : stray + QStringLiteral(" is not an event file, so its folder is not a calendar")) +
                        QStringLiteral(". Nothing was created"),
                    {}};
        target = m_default;
    }
    for (const QString &c : cals) {
        if (!target.isEmpty()) break;
        if (usable(c)) target = c;
    }
    if (target.isEmpty())
        return {false,
                QStringLiteral("there is no calendar to add events to in ") + m_root +
                    (stray.isEmpty() ? QString() : QStringLiteral(" (") + stray + QStringLiteral(" is not an event file, so its folder is not a calendar)")),
                {}};
    if (!draft.start.isValid() || !draft.end.isValid() || draft.end < draft.start)
        return {false, QStringLiteral("the event would end before it starts"), {}};

    const QString uid = QString::fromStdString(newUuidText());
    icalcomponent *vcal = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    icalcomponent_add_property(vcal, icalproperty_new_version("2.0"));
    icalcomponent_add_property(vcal, icalproperty_new_prodid("-//Wenlow//Wenlow//EN"));
    icalcomponent *ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
    icalcomponent_add_component(vcal, ev);
    icalcomponent_set_uid(ev, uid.toUtf8().constData());
    icalcomponent_set_dtstamp(ev, icaltime_current_time_with_zone(icaltimezone_get_utc_timezone()));
    Zones zones(vcal);
    TimeForm utc;
    utc.utc = true;
    setTimeProperty(ev, ICAL_DTSTART_PROPERTY, draft.start, utc, zones);
    setTimeProperty(ev, ICAL_DTEND_PROPERTY, draft.end, utc, zones);
    setTextProperty(ev, ICAL_SUMMARY_PROPERTY, draft.title);
    if (draft.location) setTextProperty(ev, ICAL_LOCATION_PROPERTY, draft.location);
    if (draft.notes) setTextProperty(ev, ICAL_DESCRIPTION_PROPERTY, draft.notes);
    EventFile file{QDir(QDir(m_root).filePath(target)).filePath(uid + QStringLiteral(".ics")), target, ComponentPtr(vcal), {}};
    StoreResult r = writeNew(file.path, vcal);
    if (!r.ok) return r;
    r.event = eventFrom(Texts(ev), uid, draft.start, draft.start.secsTo(draft.end), false, target);
    return r;
}

StoreResult CalendarStore::update(const QString &given, const EventChange &change) const {
    const auto [id, cal] = splitCalendar(given);
    if (!change.title && !change.location && !change.start && !change.end)
        return {false, QStringLiteral("nothing to change"), {}};
    // Another program may rewrite the file between our read and our rename: then read it again.
    for (int attempt = 0; attempt < kEditAttempts; ++attempt) {
        std::optional<Located> l = locate(m_root, id, m_limits, likelyFiles(id), cal);
        if (!l) return {false, attempt ? kChanged : QStringLiteral("no event has this id"), {}};
        if (const std::optional<QString> refused = notACalendar(l->file.path)) return {false, *refused, {}};
        if (const std::optional<QString> refused = linkLeavesCalendar(l->file.path)) return {false, *refused, {}};
        if (attempt == 0)
            if (const std::optional<QString> refused = ambiguous(id, cal)) return {false, *refused, {}};
        icalcomponent *vcal = l->file.vcal.get();
        Zones zones(vcal);
        Found &f = l->found;
        icalcomponent *target = f.override_ ? f.override_ : f.master;
        const int targetIndex = veventIndex(vcal, target);
        bool created = false;
        int sourceIndex = -1;
        if (!f.override_ && f.recurrence.isValid()) {
            // One occurrence of a series: an overriding instance carries the change.
            // It starts from what the occurrence shows: the series, or the "this and later" instance it follows.
            icalcomponent *source = f.inherited ? f.inherited : f.master;
            sourceIndex = veventIndex(vcal, source);
            // Copied as its text reads, not by libical's clone: that one writes unknown properties back
            // escaped as text ("a\\, b" for "a, b"), which the copied lines would not read back as.
            icalcomponent *ov = icalcomponent_new_from_string(icalcomponent_as_ical_string(source));
            if (!ov) ov = icalcomponent_new_clone(source);
            stripLibicalMarks(ov);
            for (icalproperty_kind k : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY,
                                        ICAL_EXRULE_PROPERTY, ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY,
                                        ICAL_DURATION_PROPERTY, ICAL_SEQUENCE_PROPERTY})
                removeAll(ov, k);
            const TimeForm form = formOf(icalcomponent_get_first_property(f.master, ICAL_DTSTART_PROPERTY));
            setTimeProperty(ov, ICAL_RECURRENCEID_PROPERTY, f.recurrence, form, zones);
            setTimeProperty(ov, ICAL_DTSTART_PROPERTY, f.event.start, form, zones);
            setTimeProperty(ov, ICAL_DTEND_PROPERTY, f.event.end, form, zones);
            icalcomponent_add_component(vcal, ov);
            target = ov;
            created = true;
        }
        if (change.title) setTextProperty(target, ICAL_SUMMARY_PROPERTY, change.title);
        if (change.location) setTextProperty(target, ICAL_LOCATION_PROPERTY, change.location);
        if (change.start || change.end) {
            const QDateTime start = change.start.value_or(f.event.start);
            const QDateTime end = change.end.value_or(f.event.end);
            if (!start.isValid() || !end.isValid() || end < start)
                return {false, QStringLiteral("the event would end before it starts"), {}};
            const TimeForm form = formOf(icalcomponent_get_first_property(target, ICAL_DTSTART_PROPERTY));
            setTimeProperty(target, ICAL_DTSTART_PROPERTY, start, form, zones);
            removeAll(target, ICAL_DURATION_PROPERTY);
            TimeForm endForm = form;
            if (icalproperty *oldEnd = icalcomponent_get_first_property(target, ICAL_DTEND_PROPERTY)) endForm = formOf(oldEnd);
            setTimeProperty(target, ICAL_DTEND_PROPERTY, form.isDate && end == start ? end.addDays(1) : end, endForm, zones);
        }
        touch(target);
        QByteArray bytes;
        if (created) {
            // The new instance is the series' own lines, the times and what changed replaced.
            TextEdit copy{sourceIndex, false,
                          {"RRULE", "RDATE", "EXDATE", "EXRULE", "DTSTART", "DTEND", "DURATION", "SEQUENCE",
                           "RECURRENCE-ID", "DTSTAMP", "LAST-MODIFIED"},
                          target, true};
            if (change.title) copy.names << "SUMMARY";
            if (change.location) copy.names << "LOCATION";
            bytes = editText(l->file.raw, {copy}, {});
        } else {
            TextEdit edit{targetIndex, false, {"DTSTAMP", "LAST-MODIFIED", "SEQUENCE"}, target};
            if (change.title) edit.names << "SUMMARY";
            if (change.location) edit.names << "LOCATION";
            if (change.start || change.end) edit.names << "DTSTART" << "DTEND" << "DURATION";
            std::vector<TextEdit> edits;
            edits.push_back(std::move(edit));
            bytes = editText(l->file.raw, edits, {});
        }
        const Write w = writeChecked(l->file, bytes, m_beforeReplace, m_afterReplace);
        if (w.outcome == WriteOutcome::ChangedMeanwhile) continue;
        if (w.outcome == WriteOutcome::Failed) return {false, w.error, {}};
        // The event as this change left it (read back above): another program's later write is its own.
        StoreResult r{true, {}, f.event};
        r.event.id = given;
        r.event.title = textOf(target, ICAL_SUMMARY_PROPERTY);
        r.event.location = textOf(target, ICAL_LOCATION_PROPERTY);
        if (change.start || change.end) {
            icalproperty *startProp = icalcomponent_get_first_property(target, ICAL_DTSTART_PROPERTY);
            const QDateTime s = propInstant(target, ICAL_DTSTART_PROPERTY, zones);
            if (startProp && s.isValid())
                r.event = eventFrom(Texts(target), given, s, lengthSeconds(target, zones), formOf(startProp).isDate,
                                    f.event.calendar);
        }
        return r;
    }
    return {false, kChanged, {}};
}

StoreResult CalendarStore::remove(const QString &given) const {
    const auto [id, cal] = splitCalendar(given);
    for (int attempt = 0; attempt < kEditAttempts; ++attempt) {
        std::optional<Located> l = locate(m_root, id, m_limits, likelyFiles(id), cal);
        if (!l) return {false, attempt ? kChanged : QStringLiteral("no event has this id"), {}};
        if (const std::optional<QString> refused = notACalendar(l->file.path)) return {false, *refused, {}};
        if (const std::optional<QString> refused = linkLeavesCalendar(l->file.path)) return {false, *refused, {}};
        if (attempt == 0)
            if (const std::optional<QString> refused = ambiguous(id, cal)) return {false, *refused, {}};
        icalcomponent *vcal = l->file.vcal.get();
        Zones zones(vcal);
        Found &f = l->found;
        QByteArray bytes;
        if (f.recurrence.isValid()) {
            // This occurrence only: excluded from the series, its overriding instance dropped.
            const TimeForm form = formOf(icalcomponent_get_first_property(f.master, ICAL_DTSTART_PROPERTY));
            setTimeProperty(f.master, ICAL_EXDATE_PROPERTY, f.recurrence, form, zones, /*replace=*/false);
            touch(f.master);
            std::vector<TextEdit> edits;
            edits.reserve(2);
            edits.push_back(
                {veventIndex(vcal, f.master), false, {"EXDATE", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE"}, f.master});
            if (f.override_) {
                edits.push_back({veventIndex(vcal, f.override_), true, {}, nullptr});
                icalcomponent_remove_component(vcal, f.override_);
                icalcomponent_free(f.override_);
            }
            bytes = editText(l->file.raw, edits, {});
        } else {
            const int index = veventIndex(vcal, f.master);
            icalcomponent_remove_component(vcal, f.master);
            icalcomponent_free(f.master);
            // The file goes only when nothing but time zones is left in it.
            bool onlyZones = true;
            for (icalcomponent *c = icalcomponent_get_first_component(vcal, ICAL_ANY_COMPONENT); c;
                 c = icalcomponent_get_next_component(vcal, ICAL_ANY_COMPONENT))
                if (icalcomponent_isa(c) != ICAL_VTIMEZONE_COMPONENT) onlyZones = false;
            if (onlyZones) {
                if (m_beforeReplace) m_beforeReplace(l->file.path);
                const Write w = removeChecked(l->file);
                if (w.outcome == WriteOutcome::ChangedMeanwhile) continue;
                if (w.outcome == WriteOutcome::Failed) return {false, w.error, {}};
                return {true, {}, {}};
            }
            std::vector<TextEdit> edits(1);
            edits[0].index = index;
            edits[0].removeWhole = true;
            bytes = editText(l->file.raw, edits, {});
        }
        const Write w = writeChecked(l->file, bytes, m_beforeReplace, m_afterReplace);
        if (w.outcome == WriteOutcome::ChangedMeanwhile) continue;
        if (w.outcome == WriteOutcome::Failed) return {false, w.error, {}};
        return {true, {}, {}};
    }
    return {false, kChanged, {}};
}

} // namespace wenlow::calendar
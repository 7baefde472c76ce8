#include "calendar/calendar_store.h"

#include "calendar/expansion.h"
#include "calendar/file_cache.h"
#include "calendar/file_edits.h"
#include "calendar/vdir_folder.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/settings.h"
#include "platform/time_util.h"
#include "platform/uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>
#include <map>
#include <mutex>

namespace wenlow::calendar {
using namespace detail;

namespace {

// Attempts at an edit when another program changes the file between our read and our rename.
constexpr int kEditAttempts = 3;

// Events are changed only in a folder that is plainly a calendar, however the folder was set.
std::optional<QString> notACalendar(const QString &eventFile) {
    const QString folder = QFileInfo(eventFile).absolutePath();
    const QString stray = strayEntry(folder);
    if (stray.isEmpty()) return std::nullopt;
    return QStringLiteral("the event is in ") + folder + QStringLiteral(", which is not a calendar folder (") + stray +
           QStringLiteral(" is not an event file); nothing was changed");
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
    return Settings::shared().stringValue(QStringLiteral("calendarDefault")).value_or(QString());
}

QStringList CalendarStore::calendars() const { return calendarFolders(m_root); }

CalendarAccess CalendarStore::access() const {
    for (const QString &name : calendars()) {
        const QFileInfo info(QDir(m_root).filePath(name));
        if (info.isReadable() && info.isWritable() && info.isExecutable()) return CalendarAccess::Full;
    }
    return CalendarAccess::Restricted;
}

namespace {

// A series waiting for its time, in the order of its file.
struct Pending {
    std::shared_ptr<const ParsedFile> entry;
    const SeriesRef *series = nullptr;
    std::size_t fileIndex = 0;
    double estimate = 0;
    std::size_t met = 0; // the order series are named in
};

struct Listed {
    CalendarEvent event;
    std::size_t fileIndex = 0;
};

} // namespace

struct CalendarStore::Cache {
    std::mutex mutex;
    FileCache files;
};

EventList CalendarStore::listEvents(const QDateTime &from, const QDateTime &to) const {
    EventList list;
    if (!from.isValid() || !to.isValid() || !(from < to)) return list;
    const std::lock_guard lock(m_cache->mutex);
    FileCache &cache = m_cache->files;
    // Floating times and dates were placed in the local zone.
    const QByteArray zone = QTimeZone::systemTimeZoneId();
    if (cache.zone != zone) {
        cache.files.clear();
        cache.zone = zone;
    }

    // Reading, bounded by files and bytes: the smallest files first, so one huge file cannot keep the
    // ordinary ones out.
    struct Candidate {
        QString path, calendar;
        FileStamp stamp;
    };
    std::vector<Candidate> candidates;
    for (const QString &cal : calendars()) {
        for (const QString &path : eventFiles(QDir(m_root).filePath(cal))) {
            if (candidates.size() >= m_limits.maxFiles) {
                ++list.filesOverCount;
                continue;
            }
            const std::optional<FileStamp> stamp = stampOf(path);
            if (!stamp) continue; // not a regular file: never read
            if (stamp->size > qint64(kMaxFileBytes)) {
                ++list.filesTooLarge;
                continue;
            }
            candidates.push_back({path, cal, *stamp});
        }
    }
    std::vector<std::size_t> bySize(candidates.size());
    for (std::size_t i = 0; i < bySize.size(); ++i) bySize[i] = i;
    std::stable_sort(bySize.begin(), bySize.end(),
                     [&](std::size_t a, std::size_t b) { return candidates[a].stamp.size < candidates[b].stamp.size; });
    std::vector<bool> chosen(candidates.size(), false);
    qint64 bytes = 0;
    for (const std::size_t i : bySize) {
        if (bytes + candidates[i].stamp.size > m_limits.maxReadBytes) {
            ++list.filesOverBytes;
            continue;
        }
        bytes += candidates[i].stamp.size;
        chosen[i] = true;
    }
    std::map<QString, std::shared_ptr<const ParsedFile>> kept;
    std::vector<std::shared_ptr<const ParsedFile>> entries;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!chosen[i]) continue;
        const Candidate &c = candidates[i];
        std::shared_ptr<const ParsedFile> entry;
        const auto old = cache.files.find(c.path);
        if (old != cache.files.end() && stillCurrent(*old->second, c.stamp)) {
            entry = old->second;
        } else {
            entry = std::make_shared<const ParsedFile>(parseForListing(c.path, c.calendar, c.stamp));
            ++list.filesParsed;
        }
        kept.emplace(c.path, entry);
        entries.push_back(std::move(entry));
    }
    cache.files = std::move(kept); // only what this call read: the cache stays within the limits

    // Single events are placed already; series are expanded under the budget, which starts now.
    std::vector<Listed> listed;
    std::vector<Pending> series;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (const CalendarEvent &e : entries[i]->singles)
            if (overlaps(e.start, e.end, from, to)) listed.push_back({e, i});
        for (const SeriesRef &s : entries[i]->series)
            series.push_back({entries[i], &s, i, walkEstimate(*entries[i]->file, s, from, to), series.size()});
    }
    // The cheapest first: a costly series spends its share after the ordinary ones had theirs.
    std::stable_sort(series.begin(), series.end(),
                     [](const Pending &a, const Pending &b) { return a.estimate < b.estimate; });
    const Budget budget(m_limits);
    const std::size_t cap = std::max<std::size_t>(1, m_limits.maxPerSeries);
    struct Named {
        std::size_t order;
        QString name;
    };
    std::vector<Named> costly, outOfTime, refused;
    // What each expanded series gives, earliest first.
    struct Share {
        std::size_t order, fileIndex;
        std::vector<CalendarEvent> events;
        SeriesCount left; // what it left out
    };
    std::vector<Share> shares;
    std::vector<std::pair<std::size_t, const Pending *>> needMore;
    // Runs one series until `deadline`; answers whether it is done with (listed or refused).
    const auto expand = [&](const Pending &p, std::size_t at, Clock::TimePoint deadline) {
        const SeriesExpansion x = expandSeries(*p.entry->file, *p.series, from, to, budget, deadline, cap);
        if (x.outcome == SeriesOutcome::OverBudget) return false;
        if (x.outcome == SeriesOutcome::Refused) {
            refused.push_back({at, seriesName(*p.entry->file, *p.series)});
            return true;
        }
        Share share{at, p.fileIndex, {}, {}};
        for (const Found &f : x.found) share.events.push_back(f.event);
        share.left = {textOf(p.series->master, ICAL_SUMMARY_PROPERTY).value_or(QStringLiteral("(untitled)")).left(80),
                      p.entry->file->calendar, x.more, x.moreAtLeast};
        shares.push_back(std::move(share));
        return true;
    };
    // Every series first gets a small share; a series the call's own end cut short never had its share.
    for (const Pending &p : series) {
        const std::size_t at = p.met;
        const auto own = budget.now() + std::chrono::duration_cast<Clock::TimePoint::duration>(m_limits.firstShare);
        if (budget.over()) {
            outOfTime.push_back({at, seriesName(*p.entry->file, *p.series)});
            continue;
        }
        if (expand(p, at, std::min(own, budget.deadline()))) continue;
        if (own > budget.deadline()) outOfTime.push_back({at, seriesName(*p.entry->file, *p.series)});
        else needMore.push_back({at, &p});
    }
    // What is left goes to the series that need more, cheapest first, each up to the most one series
    // may spend; one cut short by the call's end never had its share.
    for (const auto &[at, p] : needMore) {
        const auto own = budget.now() + std::chrono::duration_cast<Clock::TimePoint::duration>(m_limits.seriesBudget);
        if (budget.over()) {
            outOfTime.push_back({at, seriesName(*p->entry->file, *p->series)});
            continue;
        }
        if (expand(*p, at, std::min(own, budget.deadline()))) continue;
        (own > budget.deadline() ? outOfTime : costly).push_back({at, seriesName(*p->entry->file, *p->series)});
    }
    // Named in the order the series were met, not the order they were tried.
    const auto names = [](std::vector<Named> &named) {
        QStringList out;
        std::sort(named.begin(), named.end(), [](const Named &a, const Named &b) { return a.order < b.order; });
        for (const Named &n : named) out << n.name;
        return out;
    };
    list.costly = names(costly);
    list.outOfTime = names(outOfTime);
    list.refused = names(refused);

    // Neither kind pushes the other out: series share what the single events leave of the answer, and
    // at least one place each up to half the answer; each series keeps the same number of its earliest
    // occurrences, the most that lets them fit, and counts the rest.
    std::size_t withEvents = 0;
    for (const Share &sh : shares) withEvents += sh.events.empty() ? 0 : 1;
    const std::size_t singles = listed.size();
    const std::size_t room = std::min(m_limits.maxOccurrences,
                                      std::max(m_limits.maxOccurrences > singles ? m_limits.maxOccurrences - singles : 0,
                                               std::min(withEvents, m_limits.maxOccurrences / 2)));
    const auto needed = [&shares](std::size_t each) {
        std::size_t n = 0;
        for (const Share &sh : shares) n += std::min(each, sh.events.size());
        return n;
    };
    std::size_t each = cap;
    if (needed(each) > room) {
        std::size_t lo = 0, hi = cap; // needed(lo) fits, needed(hi) does not
        while (hi - lo > 1) {
            const std::size_t mid = (lo + hi) / 2;
            (needed(mid) <= room ? lo : hi) = mid;
        }
        each = lo;
    }
    // The single events beyond what the series leave are cut from the latest.
    const std::size_t seriesKept = needed(each);
    if (singles + seriesKept > m_limits.maxOccurrences) {
        std::stable_sort(listed.begin(), listed.end(), [](const Listed &a, const Listed &b) {
            return a.event.start < b.event.start || (a.event.start == b.event.start && a.fileIndex < b.fileIndex);
        });
        list.cutFrom = listed[m_limits.maxOccurrences - seriesKept].event.start;
        listed.resize(m_limits.maxOccurrences - seriesKept);
        list.truncated = true;
    }
    std::sort(shares.begin(), shares.end(), [](const Share &a, const Share &b) { return a.order < b.order; });
    for (Share &sh : shares) {
        if (sh.events.size() > each) {
            sh.left.count += qint64(sh.events.size() - each);
            sh.events.resize(each);
        }
        for (CalendarEvent &e : sh.events) listed.push_back({std::move(e), sh.fileIndex});
        if (sh.left.count > 0) list.listedInPart.push_back(std::move(sh.left));
    }

    // One answer holds the earliest events up to its text budget (a synced event may carry megabytes
    // of notes).
    std::stable_sort(listed.begin(), listed.end(), [](const Listed &a, const Listed &b) {
        return a.event.start < b.event.start || (a.event.start == b.event.start && a.fileIndex < b.fileIndex);
    });
    qint64 textBytes = 0;
    list.events.reserve(listed.size());
    for (Listed &l : listed) {
        const CalendarEvent &e = l.event;
        textBytes += 2 * (e.id.size() + (e.title ? e.title->size() : 0) + (e.location ? e.location->size() : 0) +
                          (e.notes ? e.notes->size() : 0));
        if (textBytes > m_limits.maxTextBytes) {
            if (!list.truncated || e.start < list.cutFrom) list.cutFrom = e.start;
            list.truncated = true;
            break;
        }
        list.events.push_back(std::move(l.event));
    }
    return list;
}

QStringList CalendarStore::likelyFiles(const QString &id) const {
    const std::lock_guard lock(m_cache->mutex);
    const qsizetype bar = id.lastIndexOf(u'|');
    const QString uid = bar > 0 ? id.left(bar) : id;
    QStringList paths;
    for (const auto &[path, entry] : m_cache->files.files) {
        bool has = false;
        for (const CalendarEvent &e : entry->singles) has = has || e.id == id || e.id == uid;
        for (const SeriesRef &s : entry->series) has = has || s.uid == id || s.uid == uid;
        if (has) paths << path;
    }
    return paths;
}

std::optional<CalendarEvent> CalendarStore::event(const QString &id) const {
    std::optional<Located> l = locate(m_root, id, m_limits, likelyFiles(id));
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
    if (!m_default.isEmpty() && cals.contains(m_default) && usable(m_default)) target = m_default;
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

StoreResult CalendarStore::update(const QString &id, const EventChange &change) const {
    // Another program may rewrite the file between our read and our rename: then read it again.
    for (int attempt = 0; attempt < kEditAttempts; ++attempt) {
        std::optional<Located> l = locate(m_root, id, m_limits, likelyFiles(id));
        if (!l) return {false, attempt ? kChanged : QStringLiteral("no event has this id"), {}};
        if (const std::optional<QString> refused = notACalendar(l->file.path)) return {false, *refused, {}};
        icalcomponent *vcal = l->file.vcal.get();
        Zones zones(vcal);
        Found &f = l->found;
        icalcomponent *target = f.override_ ? f.override_ : f.master;
        const int targetIndex = veventIndex(vcal, target);
        bool created = false;
        if (!f.override_ && f.recurrence.isValid()) {
            // One occurrence of a series: an overriding instance carries the change.
            icalcomponent *ov = icalcomponent_new_clone(f.master);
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
            bytes = editText(l->file.raw, {}, QByteArray(icalcomponent_as_ical_string(target)));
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
        StoreResult r{true, {}, {}};
        std::optional<CalendarEvent> after = event(id);
        r.event = after.value_or(f.event);
        return r;
    }
    return {false, kChanged, {}};
}

StoreResult CalendarStore::remove(const QString &id) const {
    for (int attempt = 0; attempt < kEditAttempts; ++attempt) {
        std::optional<Located> l = locate(m_root, id, m_limits, likelyFiles(id));
        if (!l) return {false, attempt ? kChanged : QStringLiteral("no event has this id"), {}};
        if (const std::optional<QString> refused = notACalendar(l->file.path)) return {false, *refused, {}};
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
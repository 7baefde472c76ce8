#include "calendar/expansion.h"

#include "calendar/recurrence_rules.h"
#include "platform/time_util.h"

#include <QDir>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

namespace wenlow::calendar::detail {

bool overlaps(const QDateTime &s, const QDateTime &e, const QDateTime &from, const QDateTime &to) {
    if (s == e) return s >= from && s < to;
    return s < to && e > from;
}

void expandFile(const EventFile &file, const QDateTime &from, const QDateTime &to, std::vector<Found> &out,
                Expansion &x, const QString &onlyUid, const QDateTime &onlyRecurrence) {
    icalcomponent *vcal = file.vcal.get();
    Zones zones(vcal);
    std::map<QString, icalcomponent *> masters;
    std::map<QString, std::vector<icalcomponent *>> overrides;
    for (icalcomponent *ev = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT)) {
        const QString uid = uidOf(ev);
        if (uid.isEmpty() || (!onlyUid.isEmpty() && uid != onlyUid)) continue;
        if (hasRecurrenceId(ev)) overrides[uid].push_back(ev);
        else if (!masters.count(uid)) masters[uid] = ev;
    }
    for (const auto &[uid, master] : masters) {
        icalproperty *dtstart = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
        if (!dtstart) continue;
        const TimeForm form = formOf(dtstart);
        const QDateTime start = propInstant(master, ICAL_DTSTART_PROPERTY, zones);
        if (!start.isValid()) continue;
        const qint64 length = lengthSeconds(master, zones);
        const Texts texts(master);
        if (!isRecurring(master)) {
            if (onlyRecurrence.isValid()) continue;
            const CalendarEvent e = eventFrom(texts, uid, start, length, form.isDate, file.calendar);
            if (overlaps(e.start, e.end, from, to)) out.push_back({e, master, nullptr, {}});
            continue;
        }
        const auto skip = [&] {
            x.skipped << texts.title.value_or(QStringLiteral("(untitled)")).left(80) + QStringLiteral(" (") +
                             file.calendar + u')';
        };
        if (x.budget.over()) {
            skip();
            continue;
        }
        const Clock::TimePoint deadline = x.budget.seriesDeadline();
        // The excluded starts, looked up in a set (a sync may bring tens of thousands).
        std::unordered_set<qint64> excluded;
        for (icalproperty *ex = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); ex;
             ex = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
            const QDateTime s = zones.instantOf(icalproperty_get_exdate(ex), tzidOf(ex));
            if (s.isValid()) excluded.insert(s.toSecsSinceEpoch());
        }
        std::map<qint64, icalcomponent *> overridden;
        for (icalcomponent *ov : overrides[uid]) {
            const QDateTime r = propInstant(ov, ICAL_RECURRENCEID_PROPERTY, zones);
            if (r.isValid()) overridden[r.toSecsSinceEpoch()] = ov;
        }
        // The series' starts overlapping the range: DTSTART, the rules', the extra dates, less the excluded.
        const qint64 reach = std::max<qint64>(length, form.isDate ? 86400 : 0) + 86400;
        const QDateTime walkFrom = onlyRecurrence.isValid() ? onlyRecurrence : from.addSecs(-reach);
        const QDateTime walkTo = onlyRecurrence.isValid() ? onlyRecurrence.addSecs(1) : to;
        // Only starts that can overlap the range count towards the series' cap (an all-day event's
        // length may stretch by a clock change).
        const qint64 fromSecs = onlyRecurrence.isValid() ? walkFrom.toSecsSinceEpoch()
                                : length > 0 ? from.toSecsSinceEpoch() - length - (form.isDate ? 7200 : 0)
                                             : from.toSecsSinceEpoch();
        const qint64 toSecs = walkTo.toSecsSinceEpoch();
        std::set<qint64> starts;
        bool full = false, overBudget = false;
        auto take = [&](qint64 k) {
            if (k >= toSecs || k < fromSecs || excluded.count(k)) return;
            starts.insert(k);
            if (starts.size() > x.maxPerSeries) {
                starts.erase(std::prev(starts.end()));
                full = true;
            }
        };
        take(start.toSecsSinceEpoch());
        const char *tz0 = tzidOf(dtstart);
        const icaltimetype t0 = icalvalue_get_datetime(icalproperty_get_value(dtstart));
        const qint64 wall0 = wallSeconds(t0);
        // The walk covers the range in the event's own wall-clock time, with a margin for clock changes.
        // A time in UTC is its own wall clock; elsewhere the margin is what the zone's offset moves by
        // around the range's ends (dates are placed at local midnight).
        const bool utc0 = icaltime_is_utc(t0);
        const char *walkZone = t0.is_date ? nullptr : tz0;
        auto wallAt = [&](qint64 utc) {
            return utc0 ? utc : zones.wallOf(QDateTime::fromSecsSinceEpoch(utc, Qt::UTC), walkZone);
        };
        auto marginAt = [&](qint64 utc) -> qint64 {
            if (utc0) return 0;
            const qint64 here = wallAt(utc) - utc;
            return std::max(std::abs(wallAt(utc - 93600) - (utc - 93600) - here),
                            std::abs(wallAt(utc + 93600) - (utc + 93600) - here));
        };
        const qint64 kMargin = std::max(marginAt(fromSecs), marginAt(toSecs));
        const qint64 fromWall = wallAt(fromSecs) - kMargin, toWall = wallAt(toSecs) + kMargin;
        for (icalproperty *rr = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); rr && !overBudget;
             rr = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
            const icalrecurrencetype rule = icalproperty_get_rrule(rr);
            const QDate near = QDateTime::fromSecsSinceEpoch(std::max(wall0, fromWall), Qt::UTC).date();
            if (!ruleCanMatch(rule, near, QDate(t0.year, t0.month, t0.day)))
                continue; // it never falls on a day: no occurrence but DTSTART
            auto onWall = [&](qint64 wall) {
                if (wall >= toWall) return false;
                if (wall < fromWall) return true;
                const QDateTime s = t0.is_date ? wallClockInstant(QDateTime::fromSecsSinceEpoch(wall, Qt::UTC).date(), QTime(0, 0))
                                    : utc0     ? QDateTime::fromSecsSinceEpoch(wall, Qt::UTC)
                                               : zones.instant(wall, tz0);
                if (!s.isValid()) return true; // a time that cannot be placed is skipped; the walk goes on
                const qint64 k = s.toSecsSinceEpoch();
                take(k);
                return k < toSecs + kMargin && !(full && k >= *std::prev(starts.end()));
            };
            if (subDaily(rule)) {
                const Walk w = walkSubDaily(rule, wall0, fromWall, toWall, x.budget, deadline, onWall);
                if (w != Walk::Done) overBudget = true; // refused or out of time: left out either way
                continue;
            }
            icaltimetype begin = t0;
            begin.zone = nullptr; // the rule steps in the event's own wall-clock time
            icalrecur_iterator *it = icalrecur_iterator_new(rule, begin);
            if (!it) continue;
            // Without a count the walk may start near the range instead of at DTSTART.
            if (rule.count <= 0 && fromWall > wall0) icalrecur_iterator_set_start(it, wallTime(fromWall, t0.is_date));
            for (;;) {
                if (x.budget.past(deadline)) {
                    overBudget = true;
                    break;
                }
                const icaltimetype next = icalrecur_iterator_next(it);
                if (icaltime_is_null_time(next)) break;
                if (!onWall(wallSeconds(next))) break;
            }
            icalrecur_iterator_free(it);
        }
        if (overBudget) {
            // A series that ran out of its share is left out whole rather than listed in part.
            skip();
            continue;
        }
        for (icalproperty *rd = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); rd;
             rd = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
            const icaldatetimeperiodtype p = icalproperty_get_rdate(rd);
            const icaltimetype t = icaltime_is_null_time(p.time) ? p.period.start : p.time;
            const QDateTime s = zones.instantOf(t, tzidOf(rd));
            if (s.isValid()) take(s.toSecsSinceEpoch());
        }
        if (full) x.capped = true;
        for (const qint64 k : starts) {
            if (overridden.count(k)) continue;
            const QDateTime s = QDateTime::fromSecsSinceEpoch(k, Qt::UTC);
            const CalendarEvent e = eventFrom(texts, uid + u'|' + recurrenceKey(s, form.isDate), s, length, form.isDate,
                                              file.calendar);
            if (onlyRecurrence.isValid() ? s == onlyRecurrence : overlaps(e.start, e.end, from, to))
                out.push_back({e, master, nullptr, s});
        }
        for (const auto &[key, ov] : overridden) {
            const QDateTime r = QDateTime::fromSecsSinceEpoch(key, Qt::UTC);
            if (excluded.count(key) || isCancelled(ov)) continue;
            if (onlyRecurrence.isValid() && r != onlyRecurrence) continue;
            icalproperty *ovStart = icalcomponent_get_first_property(ov, ICAL_DTSTART_PROPERTY);
            const QDateTime s = ovStart ? propInstant(ov, ICAL_DTSTART_PROPERTY, zones) : r;
            if (!s.isValid()) continue;
            const bool allDay = ovStart ? formOf(ovStart).isDate : form.isDate;
            const qint64 len = ovStart ? lengthSeconds(ov, zones) : length;
            const CalendarEvent e =
                eventFrom(Texts(ov), uid + u'|' + recurrenceKey(r, form.isDate), s, len, allDay, file.calendar);
            if (onlyRecurrence.isValid() || overlaps(e.start, e.end, from, to)) out.push_back({e, master, ov, r});
        }
    }
}

std::optional<Located> locate(const QString &root, const QString &id, const ExpansionLimits &limits) {
    if (id.isEmpty()) return std::nullopt;
    // "UID|key" names one occurrence; a UID may itself hold "|", so the whole id is tried as a UID too.
    struct Try {
        QString uid, key;
    };
    std::vector<Try> tries;
    const qsizetype bar = id.lastIndexOf(u'|');
    if (bar > 0) tries.push_back({id.left(bar), id.mid(bar + 1)});
    tries.push_back({id, QString()});
    for (const QString &cal : calendarFolders(root)) {
        for (const QString &path : eventFiles(QDir(root).filePath(cal))) {
            std::optional<EventFile> file = loadFile(path, cal);
            if (!file) continue;
            for (const Try &t : tries) {
                bool has = false;
                for (icalcomponent *ev = icalcomponent_get_first_component(file->vcal.get(), ICAL_VEVENT_COMPONENT); ev;
                     ev = icalcomponent_get_next_component(file->vcal.get(), ICAL_VEVENT_COMPONENT))
                    if (uidOf(ev) == t.uid) has = true;
                if (!has) continue;
                std::vector<Found> found;
                // Each candidate file gets the whole budget: reading many files must not starve the one meant.
                const Budget budget(limits);
                Expansion x{budget, 1, {}, false};
                if (t.key.isEmpty()) {
                    // A whole id names a single event: no series needs walking.
                    Zones zones(file->vcal.get());
                    for (icalcomponent *ev = icalcomponent_get_first_component(file->vcal.get(), ICAL_VEVENT_COMPONENT); ev;
                         ev = icalcomponent_get_next_component(file->vcal.get(), ICAL_VEVENT_COMPONENT)) {
                        if (uidOf(ev) != t.uid || hasRecurrenceId(ev) || isRecurring(ev)) continue;
                        icalproperty *dtstart = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
                        const QDateTime s = propInstant(ev, ICAL_DTSTART_PROPERTY, zones);
                        if (!dtstart || !s.isValid()) break;
                        Found f{eventFrom(Texts(ev), t.uid, s, lengthSeconds(ev, zones), formOf(dtstart).isDate, cal), ev,
                                nullptr, {}};
                        return Located{std::move(*file), f};
                    }
                    continue;
                }
                // The occurrence's original start.
                QDateTime r = QDateTime::fromString(t.key, QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
                if (r.isValid()) r.setTimeSpec(Qt::UTC);
                else r = wallClockInstant(QDate::fromString(t.key, QStringLiteral("yyyyMMdd")), QTime(0, 0));
                if (!r.isValid()) continue;
                expandFile(*file, r, r.addSecs(1), found, x, t.uid, r);
                for (Found &f : found)
                    if (f.event.id == id) return Located{std::move(*file), f};
            }
        }
    }
    return std::nullopt;
}

} // namespace wenlow::calendar::detail

#include "calendar/expansion.h"

#include "calendar/file_cache.h"
#include "calendar/recurrence_rules.h"
#include "platform/regular_file.h"
#include "platform/time_util.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

namespace wenlow::calendar::detail {

bool overlaps(const QDateTime &s, const QDateTime &e, const QDateTime &from, const QDateTime &to) {
    if (s == e) return s >= from && s < to;
    return s < to && e > from;
}

FileEvents eventsOf(const EventFile &file, const QString &onlyUid) {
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
    FileEvents out;
    for (const auto &[uid, master] : masters) {
        if (isRecurring(master)) {
            out.series.push_back({uid, master, std::move(overrides[uid])});
            continue;
        }
        icalproperty *dtstart = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
        if (!dtstart) continue;
        const QDateTime start = propInstant(master, ICAL_DTSTART_PROPERTY, zones);
        if (!start.isValid()) continue;
        out.singles.push_back({eventFrom(Texts(master), uid, start, lengthSeconds(master, zones), formOf(dtstart).isDate,
                                         file.calendar),
                               master, nullptr, {}});
        out.singles.back().event.ruleUnread = hasUnreadRule(master);
    }
    return out;
}

QString seriesName(const EventFile &file, const SeriesRef &series) {
    return textOf(series.master, ICAL_SUMMARY_PROPERTY).value_or(QStringLiteral("(untitled)")).left(80) +
           QStringLiteral(" (") + file.calendar + u')';
}

double walkEstimate(const EventFile &file, const SeriesRef &series, const QDateTime &from, const QDateTime &to) {
    Zones zones(file.vcal.get());
    const QDateTime start = propInstant(series.master, ICAL_DTSTART_PROPERTY, zones);
    if (!start.isValid()) return 0;
    const double end = double(to.toSecsSinceEpoch()), begin = double(start.toSecsSinceEpoch());
    double steps = 0;
    for (icalproperty *rr = icalcomponent_get_first_property(series.master, ICAL_RRULE_PROPERTY); rr;
         rr = icalcomponent_get_next_property(series.master, ICAL_RRULE_PROPERTY)) {
        const icalrecurrencetype r = icalproperty_get_rrule(rr);
        double period = 86400;
        switch (r.freq) {
        case ICAL_SECONDLY_RECURRENCE: period = 1; break;
        case ICAL_MINUTELY_RECURRENCE: period = 60; break;
        case ICAL_HOURLY_RECURRENCE: period = 3600; break;
        case ICAL_WEEKLY_RECURRENCE: period = 7 * 86400.0; break;
        case ICAL_MONTHLY_RECURRENCE: period = 28 * 86400.0; break;
        case ICAL_YEARLY_RECURRENCE: period = 365 * 86400.0; break;
        default: break;
        }
        period *= std::max(1, int(r.interval));
        // With a count the walk starts at DTSTART; without, near the range.
        const double walkFrom = r.count > 0 ? begin : std::max(begin, double(from.toSecsSinceEpoch()));
        steps += std::max(0.0, end - walkFrom) / period + 1;
    }
    return steps;
}

namespace {

// Excluded dates are read only near the range, and within the series' share of work: a sync may
// bring a hundred thousand of them. Each run of this many dates read is one step.
constexpr int kCheckEvery = 256;
// Tries remembered of one series: its first share, its larger one, and a few cut by the call's end.
constexpr std::size_t kMaxTries = 4;
// Counting what a series' share of the answer leaves out stops here.
constexpr std::size_t kMaxCounted = 100000;

// The day number of a time as written, to compare it with the range before converting it.
qint64 writtenDay(const icaltimetype &t) {
    if (!QDate::isValid(t.year, t.month, t.day)) return std::numeric_limits<qint64>::min();
    return QDate(t.year, t.month, t.day).toJulianDay();
}

} // namespace

SeriesExpansion expandSeries(const EventFile &file, const SeriesRef &series, const QDateTime &from, const QDateTime &to,
                             const Budget &budget, Budget::Mark deadline, std::size_t cap,
                             const QDateTime &onlyRecurrence) {
    SeriesExpansion result;
    icalcomponent *master = series.master;
    const QString &uid = series.uid;
    Zones zones(file.vcal.get());
    icalproperty *dtstart = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
    if (!dtstart) return result;
    const TimeForm form = formOf(dtstart);
    const QDateTime start = propInstant(master, ICAL_DTSTART_PROPERTY, zones);
    if (!start.isValid()) return result;
    const qint64 length = lengthSeconds(master, zones);
    const auto overBudget = [&] {
        result.outcome = SeriesOutcome::OverBudget;
        result.found.clear();
        return result;
    };
    const char *tz0 = tzidOf(dtstart);
    const icaltimetype t0 = icalvalue_get_datetime(icalproperty_get_value(dtstart));
    const bool utc0 = icaltime_is_utc(t0);
    const char *walkZone = t0.is_date ? nullptr : tz0;
    // The longest occurrence and the farthest move, to walk the starts that may reach the range.
    qint64 longest = length, farthest = 0;
    std::map<qint64, icalcomponent *> overridden;
    std::set<qint64> overriddenDays;
    // Instances changing their occurrence and all later ones (RFC 5545 RANGE=THISANDFUTURE), by the
    // original start: later occurrences move as their instance moved, in the event's own wall clock,
    // and take its length and texts.
    struct Future {
        icalcomponent *ov;
        qint64 secs = 0, wall = 0, days = 0;
        qint64 length = 0;
        bool allDay = false;
        Texts texts;
    };
    std::map<qint64, Future> futures;
    for (icalcomponent *ov : series.overrides) {
        icalproperty *rid = icalcomponent_get_first_property(ov, ICAL_RECURRENCEID_PROPERTY);
        const QDateTime r = propInstant(ov, ICAL_RECURRENCEID_PROPERTY, zones);
        if (!r.isValid()) continue;
        overridden[r.toSecsSinceEpoch()] = ov;
        overriddenDays.insert(r.toUTC().date().toJulianDay());
        icalparameter *range = icalproperty_get_first_parameter(rid, ICAL_RANGE_PARAMETER);
        if (!range || icalparameter_get_range(range) != ICAL_RANGE_THISANDFUTURE) continue;
        icalproperty *ovStart = icalcomponent_get_first_property(ov, ICAL_DTSTART_PROPERTY);
        const QDateTime s = ovStart ? propInstant(ov, ICAL_DTSTART_PROPERTY, zones) : r;
        if (!s.isValid()) continue;
        Future f{ov,
                 r.secsTo(s),
                 0,
                 0,
                 ovStart ? lengthSeconds(ov, zones) : length,
                 ovStart ? formOf(ovStart).isDate : form.isDate,
                 Texts(ov)};
        f.days = r.toLocalTime().date().daysTo(s.toLocalTime().date());
        if (!utc0 && !t0.is_date) f.wall = zones.wallOf(s, walkZone) - zones.wallOf(r, walkZone);
        longest = std::max(longest, f.length);
        farthest = std::max(farthest, std::abs(f.secs) + 7200);
        futures.emplace(r.toSecsSinceEpoch(), std::move(f));
    }
    // Extra dates given as a period keep the period's own length.
    std::map<qint64, qint64> periodLength;
    {
        int n = 0;
        for (icalproperty *rd = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); rd;
             rd = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
            if (++n % kCheckEvery == 0 && budget.past(deadline)) return overBudget();
            const icaldatetimeperiodtype p = icalproperty_get_rdate(rd);
            if (!icaltime_is_null_time(p.time) || icaltime_is_null_time(p.period.start)) continue;
            const QDateTime ps = zones.instantOf(p.period.start, tzidOf(rd));
            const QDateTime pe = icaltime_is_null_time(p.period.end)
                                     ? ps.addSecs(icaldurationtype_as_int(p.period.duration))
                                     : zones.instantOf(p.period.end, tzidOf(rd));
            if (!ps.isValid() || !pe.isValid()) continue;
            const qint64 len = std::max<qint64>(0, ps.secsTo(pe));
            periodLength[ps.toSecsSinceEpoch()] = len;
            longest = std::max(longest, len);
        }
    }
    // The series' starts overlapping the range: DTSTART, the rules', the extra dates, less the excluded.
    const qint64 reach = std::max<qint64>(longest, form.isDate ? 86400 : 0) + 86400 + farthest;
    const QDateTime walkFrom = onlyRecurrence.isValid() ? onlyRecurrence : from.addSecs(-reach);
    const QDateTime walkTo = onlyRecurrence.isValid() ? onlyRecurrence.addSecs(1) : to.addSecs(farthest);
    // Only starts that can overlap the range count towards the series' cap (an all-day event's
    // length may stretch by a clock change).
    const qint64 fromSecs =
        onlyRecurrence.isValid()
            ? walkFrom.toSecsSinceEpoch()
            : (longest > 0 ? from.toSecsSinceEpoch() - longest - (form.isDate ? 7200 : 0) : from.toSecsSinceEpoch()) -
                  farthest;
    const qint64 toSecs = walkTo.toSecsSinceEpoch();
    // The excluded starts near the range or near an overridden one (which may have moved into the
    // range), looked up in a set. A time as written is within a day and a bit of the instant it stands for.
    std::unordered_set<qint64> excluded;
    {
        const qint64 firstDay = QDateTime::fromSecsSinceEpoch(fromSecs, Qt::UTC).date().toJulianDay() - 2;
        const qint64 lastDay = QDateTime::fromSecsSinceEpoch(toSecs, Qt::UTC).date().toJulianDay() + 2;
        int n = 0;
        for (icalproperty *ex = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); ex;
             ex = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
            if (++n % kCheckEvery == 0 && budget.past(deadline)) return overBudget();
            const icaltimetype t = icalproperty_get_exdate(ex);
            const qint64 day = writtenDay(t);
            const auto nearOverride = [&] {
                const auto it = overriddenDays.lower_bound(day - 2);
                return it != overriddenDays.end() && *it <= day + 2;
            };
            if ((day < firstDay || day > lastDay) && !nearOverride()) continue;
            const QDateTime s = zones.instantOf(t, tzidOf(ex));
            if (s.isValid()) excluded.insert(s.toSecsSinceEpoch());
        }
    }
    const qint64 wall0 = wallSeconds(t0);
    // The walk covers the range in the event's own wall-clock time, with a margin for clock changes.
    // A time in UTC is its own wall clock; elsewhere the margin is what the zone's offset moves by
    // around the range's ends (dates are placed at local midnight).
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

    // Walks every rule, handing each start in range to `take`; `enough(k)` ends a rule's walk early.
    enum class Rules { Done, OverBudget, Refused };
    const auto walkRules = [&](const auto &take, const auto &enough) {
        for (icalproperty *rr = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); rr;
             rr = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
            icalrecurrencetype rule = icalproperty_get_rrule(rr);
            // UNTIL in UTC is an instant, and the last start at or before it is the last occurrence;
            // libical would compare it with the wall-clock time the rule steps in.
            qint64 untilInstant = std::numeric_limits<qint64>::max();
            if (!icaltime_is_null_time(rule.until) && icaltime_is_utc(rule.until) && !rule.until.is_date && !t0.is_date &&
                !utc0) {
                untilInstant = wallSeconds(rule.until);
                rule.until = icaltime_null_time();
            }
            const QDate near = QDateTime::fromSecsSinceEpoch(std::max(wall0, fromWall), Qt::UTC).date();
            if (!ruleCanMatch(rule, near, QDate(t0.year, t0.month, t0.day)))
                continue; // it never falls on a day: no occurrence but DTSTART
            auto onWall = [&](qint64 wall) {
                if (wall >= toWall) return false;
                if (wall < fromWall) return true;
                if (!weekNoMatches(rule, QDateTime::fromSecsSinceEpoch(wall, Qt::UTC).date())) return true;
                const QDateTime s = t0.is_date ? wallClockInstant(QDateTime::fromSecsSinceEpoch(wall, Qt::UTC).date(), QTime(0, 0))
                                    : utc0     ? QDateTime::fromSecsSinceEpoch(wall, Qt::UTC)
                                               : zones.instant(wall, tz0);
                if (!s.isValid()) return true; // a time that cannot be placed is skipped; the walk goes on
                const qint64 k = s.toSecsSinceEpoch();
                // Past UNTIL: the walk ends once a clock change could no longer bring a start back before it.
                if (k > untilInstant) return k <= untilInstant + 7200;
                if (k < toSecs && k >= fromSecs && !excluded.count(k)) take(k);
                return k < toSecs + kMargin && !enough(k);
            };
            if (subDaily(rule)) {
                const Walk w = walkSubDaily(rule, wall0, fromWall, toWall, budget, deadline, onWall);
                if (w == Walk::Refused) return Rules::Refused;
                if (w == Walk::OverBudget) return Rules::OverBudget;
                continue;
            }
            icaltimetype begin = t0;
            begin.zone = nullptr; // the rule steps in the event's own wall-clock time
            icalrecur_iterator *it = icalrecur_iterator_new(rule, begin);
            if (!it) continue;
            // Without a count the walk may start near the range instead of at DTSTART.
            if (rule.count <= 0 && fromWall > wall0) icalrecur_iterator_set_start(it, wallTime(fromWall, t0.is_date));
            bool out = false;
            for (;;) {
                if (budget.past(deadline)) {
                    out = true;
                    break;
                }
                const icaltimetype next = icalrecur_iterator_next(it);
                if (icaltime_is_null_time(next)) break;
                if (!onWall(wallSeconds(next))) break;
            }
            icalrecur_iterator_free(it);
            if (out) return Rules::OverBudget;
        }
        // The extra dates.
        int n = 0;
        for (icalproperty *rd = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); rd;
             rd = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
            if (++n % kCheckEvery == 0 && budget.past(deadline)) return Rules::OverBudget;
            const icaldatetimeperiodtype p = icalproperty_get_rdate(rd);
            const icaltimetype t = icaltime_is_null_time(p.time) ? p.period.start : p.time;
            const QDateTime s = zones.instantOf(t, tzidOf(rd));
            if (!s.isValid()) continue;
            const qint64 k = s.toSecsSinceEpoch();
            if (k < toSecs && k >= fromSecs && !excluded.count(k)) take(k);
        }
        return Rules::Done;
    };

    // The earliest starts, one more than the cap: whether any is left out shows.
    std::set<qint64> starts;
    const std::size_t keep = std::max<std::size_t>(cap, 1) + 1;
    const auto takeEarliest = [&](qint64 k) {
        starts.insert(k);
        if (starts.size() > keep) starts.erase(std::prev(starts.end()));
    };
    const auto pastKept = [&](qint64 k) { return starts.size() >= keep && k >= *std::prev(starts.end()); };
    const qint64 k0 = start.toSecsSinceEpoch();
    if (k0 < toSecs && k0 >= fromSecs && !excluded.count(k0)) takeEarliest(k0);
    switch (walkRules(takeEarliest, pastKept)) {
    case Rules::Refused: result.outcome = SeriesOutcome::Refused; return result;
    case Rules::OverBudget: return overBudget();
    case Rules::Done: break;
    }

    // The series' occurrences: its starts, each moved or changed by its overriding instance.
    std::vector<Found> found;
    const Texts texts(master);
    for (const qint64 k : starts) {
        if (overridden.count(k)) continue;
        const QDateTime s = QDateTime::fromSecsSinceEpoch(k, Qt::UTC);
        const QString id = uid + u'|' + recurrenceKey(s, form.isDate);
        // The latest "this and later" instance before it, if any, decides how it looks.
        auto later = futures.lower_bound(k);
        const Future *future = later == futures.begin() ? nullptr : &std::prev(later)->second;
        CalendarEvent e;
        if (future) {
            if (isCancelled(future->ov)) continue;
            const QDateTime moved = future->allDay && form.isDate
                                        ? wallClockInstant(s.toLocalTime().date().addDays(future->days), QTime(0, 0))
                                    : utc0 || form.isDate
                                        ? s.addSecs(future->secs)
                                        : zones.instant(zones.wallOf(s, walkZone) + future->wall, tz0);
            if (!moved.isValid()) continue;
            e = eventFrom(future->texts, id, moved, future->length, future->allDay, file.calendar);
        } else {
            const auto period = periodLength.find(k);
            e = eventFrom(texts, id, s, period == periodLength.end() ? length : period->second, form.isDate,
                          file.calendar);
        }
        if (onlyRecurrence.isValid() ? s == onlyRecurrence : overlaps(e.start, e.end, from, to))
            found.push_back({e, master, nullptr, s, future ? future->ov : nullptr});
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
        if (onlyRecurrence.isValid() || overlaps(e.start, e.end, from, to)) found.push_back({e, master, ov, r});
    }
    if (hasUnreadRule(master))
        for (Found &f : found)
            f.event.ruleUnread = true;
    std::stable_sort(found.begin(), found.end(),
                     [](const Found &a, const Found &b) { return a.event.start < b.event.start; });
    if (found.size() > cap) {
        result.more = qint64(found.size() - cap);
        found.resize(cap);
    }
    result.found = std::move(found);
    if (starts.size() < keep || onlyRecurrence.isValid()) return result;

    // Starts beyond those seen: counted within what is left of the series' time, never failing it.
    // Those an overriding instance changes were counted above.
    // One rule and no extra dates never give a start twice: a count does. Otherwise a set does, up
    // to a bound.
    const bool oneRule = !icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY) &&
                         icalcomponent_count_properties(master, ICAL_RRULE_PROPERTY) == 1;
    const qint64 last = *std::prev(starts.end());
    // A rule in UTC without filters is every step from the start: counted by arithmetic.
    if (oneRule && utc0) {
        const icalrecurrencetype rule =
            icalproperty_get_rrule(icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY));
        if (subDaily(rule) && plainRule(rule) && ruleCanMatch(rule, QDate())) {
            const qint64 unit = rule.freq == ICAL_SECONDLY_RECURRENCE ? 1 : rule.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 3600;
            const qint64 step = unit * std::max(1, int(rule.interval));
            const auto floorDiv = [](qint64 a, qint64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
            // The steps after the last start seen and before the range's end.
            const qint64 first = std::max<qint64>(0, floorDiv(last - wall0, step) + 1);
            qint64 end = floorDiv(toSecs - wall0 - 1, step) + 1;
            if (rule.count > 0) end = std::min<qint64>(end, rule.count);
            if (!icaltime_is_null_time(rule.until)) end = std::min(end, floorDiv(wallSeconds(rule.until) - wall0, step) + 1);
            const auto onGrid = [&](qint64 k) {
                const qint64 d = k - wall0;
                return d >= 0 && d % step == 0 && d / step >= first && d / step < end;
            };
            qint64 n = std::max<qint64>(0, end - first);
            for (const qint64 k : excluded) n -= onGrid(k) ? 1 : 0;
            for (const auto &[k, ov] : overridden) n -= onGrid(k) && !excluded.count(k) ? 1 : 0;
            result.more += n;
            return result;
        }
    }
    std::unordered_set<qint64> beyond;
    qint64 counted = 0;
    const auto count = [&](qint64 k) {
        if (k <= last || overridden.count(k)) return;
        if (oneRule) ++counted;
        else if (beyond.size() < kMaxCounted) beyond.insert(k);
    };
    const auto full = [&](qint64) { return !oneRule && beyond.size() >= kMaxCounted; };
    const bool stopped = walkRules(count, full) != Rules::Done || (!oneRule && beyond.size() >= kMaxCounted);
    result.more += oneRule ? counted : qint64(beyond.size());
    result.moreAtLeast = stopped;
    return result;
}

ExpandedSeries expandWithinBudget(const std::vector<SeriesInRange> &all, const QDateTime &from, const QDateTime &to,
                                  const ExpansionLimits &limits, SeriesMemos *memos) {
    struct Pending {
        const SeriesInRange *s;
        std::size_t order;
        SeriesMemo *memo;
    };
    // Each series' memo: the earlier call's when there is one (its file is then never parsed unless
    // a try must be walked anew), else one made here.
    std::vector<SeriesMemo> made(memos ? 0 : all.size());
    std::vector<Pending> pending;
    pending.reserve(all.size());
    const auto seriesOf = [](const SeriesInRange &s) -> const SeriesRef * {
        const std::vector<SeriesRef> &refs = s.entry->series();
        return s.index < refs.size() ? &refs[s.index] : nullptr;
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        SeriesMemo *memo = memos ? &memos->after[all[i].key] : &made[i];
        const auto old = memos ? memos->before.find(all[i].key) : std::map<QByteArray, SeriesMemo>::iterator();
        if (memos && old != memos->before.end()) {
            // Each series is met once: its earlier memo moves over (the key stays, for what was dropped).
            *memo = std::move(old->second);
        } else {
            *memo = {};
            if (memos) memos->changed.insert(all[i].key);
            if (const SeriesRef *ref = seriesOf(all[i])) {
                const EventFile &file = *all[i].entry->file();
                memo->estimate = walkEstimate(file, *ref, from, to);
                memo->name = seriesName(file, *ref);
                memo->shownTitle =
                    shownText(textOf(ref->master, ICAL_SUMMARY_PROPERTY).value_or(QStringLiteral("(untitled)")));
            }
        }
        pending.push_back({&all[i], i, memo});
    }
    // The cheapest first: a costly series spends its share after the ordinary ones had theirs.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Pending &a, const Pending &b) { return a.memo->estimate < b.memo->estimate; });
    const Budget budget(limits);
    const std::size_t cap = std::max<std::size_t>(1, limits.maxPerSeries);
    struct Named {
        std::size_t order;
        QString name;
    };
    std::vector<Named> costly, outOfTime, refused;
    ExpandedSeries out;
    const auto nameOf = [](const Pending &p) { return p.memo->name; };
    // The series' try with the work up to `deadline`: a remembered one that gives what walking would,
    // else walked now.
    const auto tryOf = [&](const Pending &p, Budget::Mark deadline) -> const SeriesTry & {
        const std::uint64_t allowed = deadline - budget.now();
        std::vector<SeriesTry> &tries = p.memo->tries;
        for (const SeriesTry &t : tries)
            if (t.allowed == allowed || (!t.stopped && t.steps < allowed)) {
                budget.spend(t.steps);
                return t;
            }
        ++out.walked;
        if (memos) memos->changed.insert(p.s->key);
        SeriesTry t;
        t.allowed = allowed;
        const Budget::Mark began = budget.now();
        const std::uint64_t reached = budget.reached();
        if (const SeriesRef *ref = seriesOf(*p.s)) {
            const SeriesExpansion x = expandSeries(*p.s->entry->file(), *ref, from, to, budget, deadline, cap);
            t.outcome = x.outcome;
            for (const Found &f : x.found) {
                t.events.push_back(f.event);
                trimForListing(t.events.back());
            }
            t.more = x.more;
            t.moreAtLeast = x.moreAtLeast;
        }
        t.steps = budget.now() - began;
        t.stopped = budget.reached() != reached;
        if (tries.size() >= kMaxTries) tries.erase(tries.begin());
        tries.push_back(std::move(t));
        return tries.back();
    };
    // Runs one series until `deadline`; answers whether it is done with (listed or refused).
    out.spent.resize(all.size());
    const auto expand = [&](const Pending &p, Budget::Mark deadline) {
        const Budget::Mark began = budget.now();
        const SeriesTry &x = tryOf(p, deadline);
        out.spent[p.order].steps += budget.now() - began;
        if (x.outcome == SeriesOutcome::OverBudget) return false;
        if (x.outcome == SeriesOutcome::Refused) {
            refused.push_back({p.order, nameOf(p)});
            return true;
        }
        SeriesShare share{p.order, p.s->fileIndex, x.events, {}};
        share.left = {p.memo->shownTitle, p.s->entry->calendar, x.more, x.moreAtLeast};
        out.shares.push_back(std::move(share));
        return true;
    };
    // Every series first gets a small share; a series the call's own end cut short never had its share.
    std::vector<const Pending *> needMore;
    for (const Pending &p : pending) {
        const Budget::Mark own = budget.now() + limits.firstShare;
        if (budget.over()) {
            outOfTime.push_back({p.order, nameOf(p)});
            continue;
        }
        if (expand(p, std::min(own, budget.deadline()))) continue;
        if (own > budget.deadline()) outOfTime.push_back({p.order, nameOf(p)});
        else needMore.push_back(&p);
    }
    // What is left goes to the series that need more, cheapest first, each up to the most one series
    // may spend; one cut short by the call's end never had its share.
    for (const Pending *p : needMore) {
        const Budget::Mark own = budget.now() + limits.seriesSteps;
        if (budget.over()) {
            outOfTime.push_back({p->order, nameOf(*p)});
            continue;
        }
        if (expand(*p, std::min(own, budget.deadline()))) continue;
        (own > budget.deadline() ? outOfTime : costly).push_back({p->order, nameOf(*p)});
    }
    const auto mark = [&](const std::vector<Named> &named, SeriesEnd end) {
        for (const Named &n : named) out.spent[n.order].end = end, out.spent[n.order].name = n.name;
    };
    mark(refused, SeriesEnd::Refused);
    mark(costly, SeriesEnd::Costly);
    mark(outOfTime, SeriesEnd::OutOfTime);
    out.steps = budget.now();
    // Named in the order the series were met, not the order they were tried.
    const auto names = [](std::vector<Named> &named) {
        QStringList list;
        std::sort(named.begin(), named.end(), [](const Named &a, const Named &b) { return a.order < b.order; });
        for (const Named &n : named) list << n.name;
        return list;
    };
    out.costly = names(costly);
    out.outOfTime = names(outOfTime);
    out.refused = names(refused);
    std::sort(out.shares.begin(), out.shares.end(),
              [](const SeriesShare &a, const SeriesShare &b) { return a.order < b.order; });
    return out;
}

namespace {

std::function<void(const QString &)> &lookupReadHook() {
    static std::function<void(const QString &)> hook;
    return hook;
}

// A file listed a moment ago may be missing for a moment: on some file systems (FUSE mounts) another
// program's rename onto it shows as no file at all. It is looked for again before it counts as gone.
std::optional<EventFile> loadSettled(const QString &path, const QString &calendar) {
    constexpr int kTries = 6;
    for (int attempt = 0;; ++attempt) {
        if (lookupReadHook()) lookupReadHook()(path);
        RegularFileRead read = readRegularFile(path, kMaxFileBytes);
        if (read.bytes) {
            ComponentPtr c = parseCalendar(*read.bytes);
            if (!c) return std::nullopt;
            return EventFile{path, calendar, std::move(c), std::move(*read.bytes)};
        }
        if (read.error != RegularFileError::Missing || attempt + 1 >= kTries) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
    }
}

} // namespace

void setLookupReadHookForTests(std::function<void(const QString &path)> hook) { lookupReadHook() = std::move(hook); }

std::optional<Located> locate(const QString &root, const QString &id, const ExpansionLimits &limits,
                              const QStringList &likely, const QString &onlyCalendar) {
    if (id.isEmpty()) return std::nullopt;
    // "UID|key" names one occurrence; a UID may itself hold "|", so the whole id is tried as a UID too.
    struct Try {
        QString uid, key;
    };
    std::vector<Try> tries;
    const qsizetype bar = id.lastIndexOf(u'|');
    if (bar > 0) tries.push_back({id.left(bar), id.mid(bar + 1)});
    tries.push_back({id, QString()});
    const auto inFile = [&](const QString &path, const QString &cal) -> std::optional<Located> {
        std::optional<EventFile> file = loadSettled(path, cal);
        if (!file) return std::nullopt;
        for (const Try &t : tries) {
            bool has = false;
            for (icalcomponent *ev = icalcomponent_get_first_component(file->vcal.get(), ICAL_VEVENT_COMPONENT); ev;
                 ev = icalcomponent_get_next_component(file->vcal.get(), ICAL_VEVENT_COMPONENT))
                if (uidOf(ev) == t.uid) has = true;
            if (!has) continue;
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
            // Each candidate file (one holding the UID) gets the whole budget: reading many files must not
            // starve the one meant, and a series is not refused an edit for a share a listing would give it.
            const Budget budget(limits);
            for (const SeriesRef &series : eventsOf(*file, t.uid).series) {
                const SeriesExpansion x = expandSeries(*file, series, r, r.addSecs(1), budget, budget.deadline(), 1, r);
                for (const Found &f : x.found)
                    if (f.event.id == id) return Located{std::move(*file), f};
            }
        }
        return std::nullopt;
    };
    // The files an earlier listing saw the UID in first, as they are now; then every file.
    for (const QString &path : likely) {
        const QString cal = QFileInfo(path).dir().dirName();
        if (!onlyCalendar.isEmpty() && cal != onlyCalendar) continue;
        if (std::optional<Located> l = inFile(path, cal)) return l;
    }
    for (const QString &cal : calendarFolders(root))
        if (onlyCalendar.isEmpty() || cal == onlyCalendar)
            for (const QString &path : eventFiles(QDir(root).filePath(cal)))
                if (!likely.contains(path))
                    if (std::optional<Located> l = inFile(path, cal)) return l;
    return std::nullopt;
}

} // namespace wenlow::calendar::detail

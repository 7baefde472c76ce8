#pragma once
// Recurrence rules: what libical cannot be trusted to walk in bounded time is recognised or walked here.

#include "calendar/expansion_budget.h"

#include <QDate>
#include <QDateTime>

extern "C" {
#include <libical/ical.h>
}

#include <algorithm>
#include <cstdlib>

namespace wenlow::calendar::detail {

template <std::size_t N> int countOf(const short (&a)[N]) {
    int n = 0;
    while (n < int(N) && a[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
    return n;
}

template <std::size_t N> bool listHas(const short (&a)[N], int value) {
    for (std::size_t i = 0; i < N && a[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (a[i] == value) return true;
    return false;
}

// Whether a day passes the rule's day filters, ordinals aside: a necessary condition for an occurrence.
bool dayMayMatch(const icalrecurrencetype &r, const QDate &d, int onlyMonth = 0);

// libical searches for the next occurrence without a bound, and a rule no day can satisfy (February
// 30th) makes that search endless. Such a rule is refused before libical sees it.
bool ruleCanMatch(const icalrecurrencetype &r, const QDate &from, const QDate &dtstart = QDate());

// A rule with BYWEEKNO: whether a day is in one of its weeks (numbered from the rule's week start,
// week 1 holding at least four days of its year) and on one of its weekdays. libical, started near a
// range, can hand out days that are neither.
bool weekNoMatches(const icalrecurrencetype &r, const QDate &d);

bool subDaily(const icalrecurrencetype &r);
// Whether a rule has no BY... part: every step of its frequency.
bool plainRule(const icalrecurrencetype &r);

// A time in the file as seconds, its wall clock read as UTC; and back.
qint64 wallSeconds(const icaltimetype &t);
icaltimetype wallTime(qint64 wall, bool isDate);

enum class Walk { Done, OverBudget, Refused };

// Sub-daily rules (every second, minute or hour) are walked here rather than in libical: day by day,
// a day that fails the day filters skipped whole, so a rule that rarely or never matches costs little.
// `emit` gets wall-clock seconds in order and answers false to stop.
template <typename Emit>
Walk walkSubDaily(const icalrecurrencetype &r, qint64 dtstart, qint64 fromWall, qint64 untilWall, const Budget &budget,
                  Budget::Mark deadline, Emit emit) {
    if (r.by_set_pos[0] != ICAL_RECURRENCE_ARRAY_MAX) return Walk::Refused;
    for (int i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (icalrecurrencetype_day_position(r.by_day[i]) != 0) return Walk::Refused;
    const qint64 unit = r.freq == ICAL_SECONDLY_RECURRENCE ? 1 : r.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 3600;
    const qint64 step = unit * std::max(1, int(r.interval));
    qint64 until = untilWall;
    if (!icaltime_is_null_time(r.until)) until = std::min(until, wallSeconds(r.until) + 1);
    const bool counted = r.count > 0;
    qint64 seen = 0;
    // With a count every occurrence from the start counts; without, the walk starts near the range.
    qint64 cursor = dtstart;
    if (!counted && fromWall > dtstart) cursor = dtstart + ((fromWall - dtstart) + step - 1) / step * step;
    // A counted rule without filters is every step from the start: the count is reached by arithmetic.
    if (counted && fromWall > dtstart && plainRule(r)) {
        const qint64 skipped = ((fromWall - dtstart) + step - 1) / step;
        if (skipped >= r.count) return Walk::Done;
        cursor = dtstart + skipped * step;
        seen = skipped;
    }
    auto aligned = [&](qint64 x) { return x <= dtstart ? dtstart : dtstart + ((x - dtstart) + step - 1) / step * step; };
    while (cursor < until) {
        if (budget.past(deadline)) return Walk::OverBudget;
        const qint64 dayStart = cursor - (((cursor % 86400) + 86400) % 86400);
        const qint64 dayEnd = dayStart + 86400;
        const QDate day = QDateTime::fromSecsSinceEpoch(dayStart, Qt::UTC).date();
        if (!dayMayMatch(r, day)) {
            cursor = aligned(dayEnd);
            continue;
        }
        while (cursor < dayEnd && cursor < until) {
            const qint64 inDay = cursor - dayStart;
            const int h = int(inDay / 3600), m = int(inDay / 60 % 60), s = int(inDay % 60);
            if (r.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX && !listHas(r.by_hour, h)) {
                cursor = aligned(dayStart + (h + 1) * 3600);
                continue;
            }
            if (r.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX && !listHas(r.by_minute, m)) {
                cursor = aligned(dayStart + h * 3600 + (m + 1) * 60);
                continue;
            }
            if (r.by_second[0] == ICAL_RECURRENCE_ARRAY_MAX || listHas(r.by_second, s)) {
                if (counted && ++seen > r.count) return Walk::Done;
                if (!emit(cursor)) return Walk::Done;
            }
            cursor += step;
        }
    }
    return Walk::Done;
}

} // namespace wenlow::calendar::detail

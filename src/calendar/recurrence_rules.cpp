/*
 * Decides whether a libical recurrence rule can ever yield a day, and supplies the day filters and
 * wall-clock conversions that the sub-daily walker and the zone code use. dayMayMatch checks one
 * day against every BY… list the rule carries. ruleCanMatch first refuses impossible ordinals and
 * set positions, then scans 28 years of days through dayMayMatch. weekNoMatches numbers weeks
 * exactly from the rule's week start. wallSeconds and wallTime move between an icaltimetype and
 * seconds whose wall clock is read as UTC.
 */
#include "calendar/recurrence_rules.h"

#include <QDateTime>

#include <algorithm>

namespace wenlow::calendar::detail {


namespace {

// Qt gives Monday 1 … Sunday 7; % 7 turns Sunday into 0, so Sunday maps to 1, Monday to 2 and
// Saturday to 7.
int icalWeekday(const QDate &d) { return d.dayOfWeek() % 7 + 1; } // 1 = Sunday, as libical counts

} // namespace

// Each filter the rule carries must accept the day; one it lacks passes every day. A nonzero
// `onlyMonth` also keeps out every other month.
bool dayMayMatch(const icalrecurrencetype &r, const QDate &d, int onlyMonth) {
    if (onlyMonth && d.month() != onlyMonth) return false;
    if (r.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX) {
        bool ok = false;
        for (int i = 0; i < ICAL_BY_MONTH_SIZE && r.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
            if (icalrecurrencetype_month_month(r.by_month[i]) == d.month()) ok = true;
        if (!ok) return false;
    }
    // A negative month day counts from the end: on 30 April, 30 - 30 - 1 = -1, so BYMONTHDAY=-1
    // matches it.
    if (r.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX &&
        !listHas(r.by_month_day, d.day()) && !listHas(r.by_month_day, d.day() - d.daysInMonth() - 1))
        return false;
    if (r.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX && !listHas(r.by_year_day, d.dayOfYear()) &&
        !listHas(r.by_year_day, d.dayOfYear() - d.daysInYear() - 1))
        return false;
    // Only a loose test: weeks w-1 to w+1 and their negative forms are all accepted, since the
    // exact numbering is left to weekNoMatches.
    if (r.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX) {
        // Week numbers depend on the week start: a week either side counts.
        const int w = d.weekNumber();
        bool ok = false;
        for (int k = -1; k <= 1 && !ok; ++k) ok = listHas(r.by_week_no, w + k) || listHas(r.by_week_no, w + k - 54);
        if (!ok) return false;
    }
    if (r.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX) {
        // "5FR": the fifth Friday of the month (of the year when the rule is yearly without months).
        const bool inYear = r.freq == ICAL_YEARLY_RECURRENCE && r.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX;
        const int index = inYear ? d.dayOfYear() : d.day(), length = inYear ? d.daysInYear() : d.daysInMonth();
        bool ok = false;
        for (int i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
            if (int(icalrecurrencetype_day_day_of_week(r.by_day[i])) != icalWeekday(d)) continue;
            const int pos = icalrecurrencetype_day_position(r.by_day[i]);
            // A positive ordinal is which such weekday this is: the 29th gives 28 / 7 + 1 = 5, the
            // fifth. A negative one counts back: the 25th of a 31-day month gives 6 / 7 + 1 = 1,
            // the last.
            if (pos == 0 || (pos > 0 && (index - 1) / 7 + 1 == pos) || (pos < 0 && (length - index) / 7 + 1 == -pos))
                ok = true;
        }
        if (!ok) return false;
    }
    return true;
}

namespace {

// At most how many occurrences one period of the rule holds: a BYSETPOS beyond it never matches.
int occurrencesPerPeriod(const icalrecurrencetype &r) {
    const auto count = [](int n, int otherwise) { return n > 0 ? n : otherwise; };
    // An upper bound on days in a month: the listed month days, else five of each listed weekday,
    // else 31.
    const int monthDays = r.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX ? countOf(r.by_month_day)
                          : r.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX    ? 5 * countOf(r.by_day)
                                                                        : 31;
    int days = 1;
    switch (r.freq) {
    case ICAL_YEARLY_RECURRENCE:
        // Yearly bounds: the listed year days, seven per listed week, up to 53 of each weekday
        // when only weekdays are given, else months times month days.
        days = r.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX ? countOf(r.by_year_day)
               : r.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX ? 7 * countOf(r.by_week_no)
               : r.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX && r.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX &&
                       r.by_month_day[0] == ICAL_RECURRENCE_ARRAY_MAX
                   ? 53 * countOf(r.by_day)
                   : count(countOf(r.by_month), 12) * monthDays;
        break;
    case ICAL_MONTHLY_RECURRENCE: days = monthDays; break;
    case ICAL_WEEKLY_RECURRENCE: days = 7; break;
    default: days = 1; break;
    }
    // The day count is capped at 366, then multiplied by each listed hour, minute and second
    // count.
    return std::min(days, 366) * count(countOf(r.by_hour), 1) * count(countOf(r.by_minute), 1) *
           count(countOf(r.by_second), 1);
}

} // namespace

// 28 years hold every pairing of weekday, date and leap year.
bool ruleCanMatch(const icalrecurrencetype &r, const QDate &from, const QDate &dtstart) {
    if (r.freq == ICAL_NO_RECURRENCE) return false;
    for (int i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        const int pos = std::abs(icalrecurrencetype_day_position(r.by_day[i]));
        const bool withinMonth = r.freq == ICAL_MONTHLY_RECURRENCE ||
                                 (r.freq == ICAL_YEARLY_RECURRENCE && r.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX);
        // A weekday ordinal beyond 5 within a month, or beyond 53 within a year, names no day.
        if (pos > (withinMonth ? 5 : 53)) return false;
    }
    const int perPeriod = occurrencesPerPeriod(r);
    // A set position of zero, or one larger than a period can hold, never selects an occurrence.
    for (int i = 0; i < ICAL_BY_SETPOS_SIZE && r.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (r.by_set_pos[i] == 0 || std::abs(r.by_set_pos[i]) > perPeriod) return false;
    // With no day filter, every period holds a day, so the rule always matches.
    if (r.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX && r.by_month_day[0] == ICAL_RECURRENCE_ARRAY_MAX &&
        r.by_year_day[0] == ICAL_RECURRENCE_ARRAY_MAX && r.by_week_no[0] == ICAL_RECURRENCE_ARRAY_MAX &&
        r.by_day[0] == ICAL_RECURRENCE_ARRAY_MAX)
        return true;
    // Every twelfth month is the start's month; so is a yearly rule's month when only days are given.
    const bool noMonth = r.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX;
    const bool startMonth =
        noMonth && ((r.freq == ICAL_MONTHLY_RECURRENCE && r.interval > 0 && r.interval % 12 == 0) ||
                    (r.freq == ICAL_YEARLY_RECURRENCE && r.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX &&
                     r.by_day[0] == ICAL_RECURRENCE_ARRAY_MAX && r.by_year_day[0] == ICAL_RECURRENCE_ARRAY_MAX &&
                     r.by_week_no[0] == ICAL_RECURRENCE_ARRAY_MAX));
    // Example: a yearly BYMONTHDAY=30 rule starting in February is held to February, so the scan
    // finds no day and the rule is refused.
    const int onlyMonth = startMonth && dtstart.isValid() ? dtstart.month() : 0;
    const QDate start = from.isValid() ? from : QDate(2000, 1, 1);
    // A 28-year scan is about 10,227 days; the first day that passes ends it.
    for (QDate d = start, end = start.addYears(28); d < end; d = d.addDays(1))
        if (dayMayMatch(r, d, onlyMonth)) return true;
    return false;
}

namespace {

// The first day of the week holding `d`, weeks starting on `weekStart` (1 = Monday … 7 = Sunday).
QDate startOfWeek(const QDate &d, int weekStart) { return d.addDays(-((d.dayOfWeek() - weekStart + 7) % 7)); }

// The first day of week 1 of `year`: the week holding its fourth of January.
QDate firstWeekOf(int year, int weekStart) { return startOfWeek(QDate(year, 1, 4), weekStart); }

} // namespace

bool weekNoMatches(const icalrecurrencetype &r, const QDate &d) {
    if (r.by_week_no[0] == ICAL_RECURRENCE_ARRAY_MAX) return true;
    // libical counts Sunday as 1; Qt counts Monday as 1.
    const int weekStart = r.week_start == ICAL_NO_WEEKDAY ? 1 : (int(r.week_start) + 5) % 7 + 1;
    const QDate week = startOfWeek(d, weekStart);
    // The week's fourth day decides its year, so a week mostly in January belongs to that
    // January's year.
    const int year = week.addDays(3).year(); // a week belongs to the year holding most of it
    const QDate first = firstWeekOf(year, weekStart);
    // Weeks are counted from week 1 of that year; `weeks` is 52 or 53, so the last week of a
    // 53-week year matches -1 as 53 - 53 - 1.
    const int number = int(first.daysTo(week) / 7) + 1;
    const int weeks = int(first.daysTo(firstWeekOf(year + 1, weekStart)) / 7);
    if (!listHas(r.by_week_no, number) && !listHas(r.by_week_no, number - weeks - 1)) return false;
    if (r.by_day[0] == ICAL_RECURRENCE_ARRAY_MAX) return true;
    // Only the weekday is checked here; BYDAY ordinals play no part.
    for (int i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (int(icalrecurrencetype_day_day_of_week(r.by_day[i])) == icalWeekday(d)) return true;
    return false;
}

bool subDaily(const icalrecurrencetype &r) {
    return r.freq == ICAL_SECONDLY_RECURRENCE || r.freq == ICAL_MINUTELY_RECURRENCE || r.freq == ICAL_HOURLY_RECURRENCE;
}

bool plainRule(const icalrecurrencetype &r) {
    return r.by_second[0] == ICAL_RECURRENCE_ARRAY_MAX && r.by_minute[0] == ICAL_RECURRENCE_ARRAY_MAX &&
           r.by_hour[0] == ICAL_RECURRENCE_ARRAY_MAX && r.by_day[0] == ICAL_RECURRENCE_ARRAY_MAX &&
           r.by_month_day[0] == ICAL_RECURRENCE_ARRAY_MAX && r.by_year_day[0] == ICAL_RECURRENCE_ARRAY_MAX &&
           r.by_week_no[0] == ICAL_RECURRENCE_ARRAY_MAX && r.by_month[0] == ICAL_RECURRENCE_ARRAY_MAX &&
           r.by_set_pos[0] == ICAL_RECURRENCE_ARRAY_MAX;
}

qint64 wallSeconds(const icaltimetype &t) {
    // A date is read as midnight; a second of 60 is clamped to 59 so the QTime stays valid.
    return QDateTime(QDate(t.year, t.month, t.day), t.is_date ? QTime(0, 0) : QTime(t.hour, t.minute, std::min(t.second, 59)),
                     Qt::UTC)
        .toSecsSinceEpoch();
}

icaltimetype wallTime(qint64 wall, bool isDate) {
    const QDateTime dt = QDateTime::fromSecsSinceEpoch(wall, Qt::UTC);
    // The fields libical's null date or time leaves unset stay as it gives them; only the calendar
    // fields, and the clock fields for a time, are filled in.
    icaltimetype t = isDate ? icaltime_null_date() : icaltime_null_time();
    t.year = dt.date().year();
    t.month = dt.date().month();
    t.day = dt.date().day();
    if (!isDate) {
        t.hour = dt.time().hour();
        t.minute = dt.time().minute();
        t.second = dt.time().second();
    }
    t.is_date = isDate;
    return t;
}

} // namespace wenlow::calendar::detail

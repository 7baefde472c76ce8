#include "calendar/calendar_store.h"

#include "calendar/vdir_folder.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/settings.h"
#include "platform/time_util.h"
#include "platform/uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

extern "C" {
#include <libical/ical.h>
}

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

namespace wenlow::calendar {
namespace {

constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;
// A file's own time zone is used only when its rules are this small (else the zone's name is looked up).
constexpr int kMaxZoneParts = 64;
constexpr int kMaxZoneDates = 400;
// Attempts at an edit when another program changes the file between our read and our rename.
constexpr int kEditAttempts = 3;

struct ComponentDeleter {
    void operator()(icalcomponent *c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

QString qstr(const char *s) { return s ? QString::fromUtf8(s) : QString(); }

// Text we write never holds control characters other than a line feed (a NUL would cut it short).
QString cleanText(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (c.unicode() >= 0x20 || c == u'\n') out += c;
    return out;
}

// ---- The budget of one call --------------------------------------------------------------------

// The calling thread's processor time: what a walk costs, whatever else the machine is doing.
class ThreadCpuClock final : public Clock {
public:
    TimePoint now() const override {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                          std::chrono::nanoseconds(ts.tv_nsec)));
    }
};

const Clock &cpuClock() {
    static const ThreadCpuClock clock;
    return clock;
}

class Budget {
public:
    explicit Budget(const ExpansionLimits &limits)
        : m_clock(limits.clock ? *limits.clock : cpuClock()), m_series(limits.seriesBudget),
          m_deadline(m_clock.now() + limits.callBudget) {}
    bool over() const { return m_clock.now() >= m_deadline; }
    // The deadline of the next series: its share, never past the call's.
    Clock::TimePoint seriesDeadline() const { return std::min(m_deadline, m_clock.now() + m_series); }
    bool past(Clock::TimePoint t) const { return m_clock.now() >= t; }

private:
    const Clock &m_clock;
    std::chrono::milliseconds m_series;
    Clock::TimePoint m_deadline;
};

// ---- Recurrence rules -------------------------------------------------------------------------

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

int icalWeekday(const QDate &d) { return d.dayOfWeek() % 7 + 1; } // 1 = Sunday, as libical counts

// Whether a day passes the rule's day filters, ordinals aside: a necessary condition for an occurrence.
bool dayMayMatch(const icalrecurrencetype &r, const QDate &d, int onlyMonth = 0) {
    if (onlyMonth && d.month() != onlyMonth) return false;
    if (r.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX) {
        bool ok = false;
        for (int i = 0; i < ICAL_BY_MONTH_SIZE && r.by_month[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
            if (icalrecurrencetype_month_month(r.by_month[i]) == d.month()) ok = true;
        if (!ok) return false;
    }
    if (r.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX &&
        !listHas(r.by_month_day, d.day()) && !listHas(r.by_month_day, d.day() - d.daysInMonth() - 1))
        return false;
    if (r.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX && !listHas(r.by_year_day, d.dayOfYear()) &&
        !listHas(r.by_year_day, d.dayOfYear() - d.daysInYear() - 1))
        return false;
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
            if (pos == 0 || (pos > 0 && (index - 1) / 7 + 1 == pos) || (pos < 0 && (length - index) / 7 + 1 == -pos))
                ok = true;
        }
        if (!ok) return false;
    }
    return true;
}

// At most how many occurrences one period of the rule holds: a BYSETPOS beyond it never matches.
int occurrencesPerPeriod(const icalrecurrencetype &r) {
    const auto count = [](int n, int otherwise) { return n > 0 ? n : otherwise; };
    const int monthDays = r.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX ? countOf(r.by_month_day)
                          : r.by_day[0] != ICAL_RECURRENCE_ARRAY_MAX    ? 5 * countOf(r.by_day)
                                                                        : 31;
    int days = 1;
    switch (r.freq) {
    case ICAL_YEARLY_RECURRENCE:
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
    return std::min(days, 366) * count(countOf(r.by_hour), 1) * count(countOf(r.by_minute), 1) *
           count(countOf(r.by_second), 1);
}

// libical searches for the next occurrence without a bound, and a rule no day can satisfy (February
// 30th) makes that search endless. Such a rule is refused before libical sees it. 28 years hold every
// pairing of weekday, date and leap year.
bool ruleCanMatch(const icalrecurrencetype &r, const QDate &from, const QDate &dtstart = QDate()) {
    if (r.freq == ICAL_NO_RECURRENCE) return false;
    for (int i = 0; i < ICAL_BY_DAY_SIZE && r.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        const int pos = std::abs(icalrecurrencetype_day_position(r.by_day[i]));
        const bool withinMonth = r.freq == ICAL_MONTHLY_RECURRENCE ||
                                 (r.freq == ICAL_YEARLY_RECURRENCE && r.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX);
        if (pos > (withinMonth ? 5 : 53)) return false;
    }
    const int perPeriod = occurrencesPerPeriod(r);
    for (int i = 0; i < ICAL_BY_SETPOS_SIZE && r.by_set_pos[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
        if (r.by_set_pos[i] == 0 || std::abs(r.by_set_pos[i]) > perPeriod) return false;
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
    const int onlyMonth = startMonth && dtstart.isValid() ? dtstart.month() : 0;
    const QDate start = from.isValid() ? from : QDate(2000, 1, 1);
    for (QDate d = start, end = start.addYears(28); d < end; d = d.addDays(1))
        if (dayMayMatch(r, d, onlyMonth)) return true;
    return false;
}

bool subDaily(const icalrecurrencetype &r) {
    return r.freq == ICAL_SECONDLY_RECURRENCE || r.freq == ICAL_MINUTELY_RECURRENCE || r.freq == ICAL_HOURLY_RECURRENCE;
}

qint64 wallSeconds(const icaltimetype &t) {
    return QDateTime(QDate(t.year, t.month, t.day), t.is_date ? QTime(0, 0) : QTime(t.hour, t.minute, std::min(t.second, 59)),
                     Qt::UTC)
        .toSecsSinceEpoch();
}

icaltimetype wallTime(qint64 wall, bool isDate) {
    const QDateTime dt = QDateTime::fromSecsSinceEpoch(wall, Qt::UTC);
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

enum class Walk { Done, OverBudget, Refused };

// Sub-daily rules (every second, minute or hour) are walked here rather than in libical: day by day,
// a day that fails the day filters skipped whole, so a rule that rarely or never matches costs little.
// `emit` gets wall-clock seconds in order and answers false to stop.
template <typename Emit>
Walk walkSubDaily(const icalrecurrencetype &r, qint64 dtstart, qint64 fromWall, qint64 untilWall, const Budget &budget,
                  Clock::TimePoint deadline, Emit emit) {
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

// ---- Times and zones --------------------------------------------------------------------------

// How a time is written in its file: kept when the time changes.
struct TimeForm {
    bool isDate = false;
    bool utc = false;
    QByteArray tzid; // empty: floating or UTC
};

const char *tzidOf(icalproperty *prop) {
    if (!prop) return nullptr;
    icalparameter *p = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
    return p ? icalparameter_get_tzid(p) : nullptr;
}

// A file's VTIMEZONE is expanded by libical when a time is converted; one whose rules repeat more
// often than yearly (or never match) would expand without end, so only small, yearly ones are used.
bool zoneIsBounded(icalcomponent *vtz) {
    if (!vtz) return false;
    int parts = 0, dates = 0;
    for (icalcomponent *part = icalcomponent_get_first_component(vtz, ICAL_ANY_COMPONENT); part;
         part = icalcomponent_get_next_component(vtz, ICAL_ANY_COMPONENT)) {
        if (++parts > kMaxZoneParts) return false;
        for (icalproperty *p = icalcomponent_get_first_property(part, ICAL_RDATE_PROPERTY); p;
             p = icalcomponent_get_next_property(part, ICAL_RDATE_PROPERTY))
            if (++dates > kMaxZoneDates) return false;
        for (icalproperty *p = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY); p;
             p = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
            const icalrecurrencetype r = icalproperty_get_rrule(p);
            if (r.freq != ICAL_YEARLY_RECURRENCE || r.by_hour[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                r.by_minute[0] != ICAL_RECURRENCE_ARRAY_MAX || r.by_second[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                r.by_year_day[0] != ICAL_RECURRENCE_ARRAY_MAX || r.by_week_no[0] != ICAL_RECURRENCE_ARRAY_MAX ||
                r.by_set_pos[0] != ICAL_RECURRENCE_ARRAY_MAX || countOf(r.by_month) > 2 ||
                !ruleCanMatch(r, QDate(2000, 1, 1)))
                return false;
        }
    }
    return true;
}

// The zones one file's times name, each looked up once: the file's own VTIMEZONE when bounded, else
// the system's zone data by name, else the local zone (as for a floating time).
class Zones {
public:
    explicit Zones(icalcomponent *vcal) : m_vcal(vcal) {}

    struct Zone {
        icaltimezone *ical = nullptr;
        QTimeZone qt;
    };

    const Zone &get(const char *tzid) {
        const QByteArray name = tzid ? QByteArray(tzid) : QByteArray();
        auto it = m_zones.find(name);
        if (it != m_zones.end()) return it->second;
        Zone z;
        if (!name.isEmpty()) {
            if (icaltimezone *zone = m_vcal ? icalcomponent_get_timezone(m_vcal, tzid) : nullptr)
                if (zoneIsBounded(icaltimezone_get_component(zone))) z.ical = zone;
            if (!z.ical && QTimeZone::isTimeZoneIdAvailable(name)) z.qt = QTimeZone(name);
        }
        return m_zones.emplace(name, z).first->second;
    }

    static int offsetAt(const Zone &z, qint64 utc) {
        if (z.ical) {
            icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(utc), 0, icaltimezone_get_utc_timezone());
            int daylight = 0;
            return icaltimezone_get_utc_offset_of_utc_time(z.ical, &t, &daylight);
        }
        if (z.qt.isValid()) return z.qt.offsetFromUtc(QDateTime::fromSecsSinceEpoch(utc, Qt::UTC));
        return localOffsetAt(utc);
    }

    // The instant a wall-clock time (seconds read as UTC) in the zone stands for.
    QDateTime instant(qint64 wall, const char *tzid) {
        const Zone &z = get(tzid);
        return QDateTime::fromSecsSinceEpoch(wallClockToUtc(wall, [&z](qint64 t) { return offsetAt(z, t); }), Qt::UTC);
    }

    // The instant a time in the file stands for: UTC as it is, dates at local midnight.
    QDateTime instantOf(icaltimetype t, const char *tzid) {
        if (icaltime_is_null_time(t) || !QDate::isValid(t.year, t.month, t.day)) return {};
        if (t.is_date) return wallClockInstant(QDate(t.year, t.month, t.day), QTime(0, 0));
        if (icaltime_is_utc(t)) return QDateTime::fromSecsSinceEpoch(wallSeconds(t), Qt::UTC);
        return instant(wallSeconds(t), tzid);
    }

    // The wall-clock seconds of an instant in the zone.
    qint64 wallOf(const QDateTime &instant, const char *tzid) {
        const Zone &z = get(tzid);
        const qint64 utc = instant.toSecsSinceEpoch();
        return utc + offsetAt(z, utc);
    }

private:
    icalcomponent *m_vcal;
    std::map<QByteArray, Zone> m_zones;
};

icaltimetype timeInForm(const QDateTime &instant, const TimeForm &form, Zones &zones) {
    if (form.isDate) {
        const QDate d = instant.toLocalTime().date();
        icaltimetype t = icaltime_null_date();
        t.year = d.year();
        t.month = d.month();
        t.day = d.day();
        t.is_date = 1;
        return t;
    }
    if (form.utc) {
        icaltimetype t = wallTime(instant.toSecsSinceEpoch(), false);
        t.zone = icaltimezone_get_utc_timezone();
        return t;
    }
    return wallTime(zones.wallOf(instant, form.tzid.isEmpty() ? nullptr : form.tzid.constData()), false);
}

TimeForm formOf(icalproperty *prop) {
    TimeForm f;
    if (!prop) return f;
    const icaltimetype t = icalvalue_get_datetime(icalproperty_get_value(prop));
    f.isDate = t.is_date;
    f.utc = icaltime_is_utc(t);
    if (const char *tz = tzidOf(prop)) f.tzid = tz;
    return f;
}

void removeAll(icalcomponent *comp, icalproperty_kind kind) {
    while (icalproperty *old = icalcomponent_get_first_property(comp, kind)) {
        icalcomponent_remove_property(comp, old);
        icalproperty_free(old);
    }
}

// Sets DTSTART, DTEND, RECURRENCE-ID or EXDATE in the given form (with its TZID).
void setTimeProperty(icalcomponent *comp, icalproperty_kind kind, const QDateTime &instant, const TimeForm &form,
                     Zones &zones, bool replace = true) {
    if (replace) removeAll(comp, kind);
    const icaltimetype t = timeInForm(instant, form, zones);
    icalproperty *prop = icalproperty_new(kind);
    icalvalue *value = form.isDate ? icalvalue_new_date(t) : icalvalue_new_datetime(t);
    icalproperty_set_value(prop, value);
    if (!form.isDate && !form.utc && !form.tzid.isEmpty())
        icalproperty_add_parameter(prop, icalparameter_new_tzid(form.tzid.constData()));
    icalcomponent_add_property(comp, prop);
}

void setTextProperty(icalcomponent *comp, icalproperty_kind kind, const std::optional<QString> &text) {
    removeAll(comp, kind);
    if (!text) return;
    icalproperty *prop = icalproperty_new(kind);
    icalproperty_set_value(prop, icalvalue_new_text(cleanText(*text).toUtf8().constData()));
    icalcomponent_add_property(comp, prop);
}

void touch(icalcomponent *comp) {
    const icaltimetype now = icaltime_current_time_with_zone(icaltimezone_get_utc_timezone());
    icalcomponent_set_dtstamp(comp, now);
    removeAll(comp, ICAL_LASTMODIFIED_PROPERTY);
    icalcomponent_add_property(comp, icalproperty_new_lastmodified(now));
    icalproperty *seq = icalcomponent_get_first_property(comp, ICAL_SEQUENCE_PROPERTY);
    const int next = seq ? icalproperty_get_sequence(seq) + 1 : 1;
    if (seq) icalproperty_set_sequence(seq, next);
    else icalcomponent_add_property(comp, icalproperty_new_sequence(next));
}

// libical's own marks (X-LIC-ERROR for a property it could not read) never reach the user's file.
void stripLibicalMarks(icalcomponent *comp) {
    std::vector<icalproperty *> marks;
    for (icalproperty *p = icalcomponent_get_first_property(comp, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(comp, ICAL_ANY_PROPERTY)) {
        const char *name = icalproperty_get_property_name(p);
        if (name && qstrnicmp(name, "X-LIC-", 6) == 0) marks.push_back(p);
    }
    for (icalproperty *p : marks) {
        icalcomponent_remove_property(comp, p);
        icalproperty_free(p);
    }
    for (icalcomponent *c = icalcomponent_get_first_component(comp, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(comp, ICAL_ANY_COMPONENT))
        stripLibicalMarks(c);
}

std::optional<QString> textOf(icalcomponent *comp, icalproperty_kind kind) {
    icalproperty *p = icalcomponent_get_first_property(comp, kind);
    if (!p) return std::nullopt;
    return qstr(icalvalue_get_text(icalproperty_get_value(p)));
}

// ---- Files ------------------------------------------------------------------------------------

const QByteArray kByteOrderMark("\xEF\xBB\xBF");

// One event file, parsed.
struct EventFile {
    QString path, calendar;
    ComponentPtr vcal;
    QByteArray raw; // the file as read: rewritten by editing its lines, so untouched text stays as it was
};

ComponentPtr parseCalendar(QByteArray bytes) {
    if (bytes.startsWith(kByteOrderMark)) bytes.remove(0, kByteOrderMark.size());
    icalcomponent *c = icalparser_parse_string(bytes.constData());
    if (!c) return nullptr;
    if (icalcomponent_isa(c) != ICAL_VCALENDAR_COMPONENT) {
        icalcomponent_free(c);
        return nullptr;
    }
    return ComponentPtr(c);
}

std::optional<EventFile> loadFile(const QString &path, const QString &calendar) {
    // Never blocks on a FIFO, never reads a device or a huge file.
    RegularFileRead read = readRegularFile(path, kMaxFileBytes);
    if (!read.bytes) return std::nullopt;
    ComponentPtr c = parseCalendar(*read.bytes);
    if (!c) return std::nullopt;
    return EventFile{path, calendar, std::move(c), std::move(*read.bytes)};
}

QString uidOf(icalcomponent *ev) { return qstr(icalcomponent_get_uid(ev)); }

bool hasRecurrenceId(icalcomponent *ev) {
    return icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY) != nullptr;
}

bool isRecurring(icalcomponent *master) {
    return icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY) ||
           icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY);
}

bool isCancelled(icalcomponent *ev) {
    icalproperty *p = icalcomponent_get_first_property(ev, ICAL_STATUS_PROPERTY);
    return p && icalproperty_get_status(p) == ICAL_STATUS_CANCELLED;
}

QDateTime propInstant(icalcomponent *ev, icalproperty_kind kind, Zones &zones) {
    icalproperty *p = icalcomponent_get_first_property(ev, kind);
    if (!p) return {};
    return zones.instantOf(icalvalue_get_datetime(icalproperty_get_value(p)), tzidOf(p));
}

// The event's length: DTEND - DTSTART, else DURATION, else a day for a date and nothing for a time.
qint64 lengthSeconds(icalcomponent *ev, Zones &zones) {
    icalproperty *start = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    if (!start) return 0;
    const QDateTime s = propInstant(ev, ICAL_DTSTART_PROPERTY, zones);
    if (icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY)) {
        const QDateTime e = propInstant(ev, ICAL_DTEND_PROPERTY, zones);
        if (e.isValid() && s.isValid()) return std::max<qint64>(0, s.secsTo(e));
    }
    if (icalproperty *d = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY))
        return std::max(0, icaldurationtype_as_int(icalproperty_get_duration(d)));
    return formOf(start).isDate ? 86400 : 0;
}

QString recurrenceKey(const QDateTime &instant, bool isDate) {
    return isDate ? instant.toLocalTime().date().toString(QStringLiteral("yyyyMMdd"))
                  : instant.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

// The texts of one VEVENT, read once and shared by all its occurrences.
struct Texts {
    std::optional<QString> title, location, notes;
    explicit Texts(icalcomponent *ev)
        : title(textOf(ev, ICAL_SUMMARY_PROPERTY)), location(textOf(ev, ICAL_LOCATION_PROPERTY)),
          notes(textOf(ev, ICAL_DESCRIPTION_PROPERTY)) {}
    qint64 bytes() const {
        return 2 * ((title ? title->size() : 0) + (location ? location->size() : 0) + (notes ? notes->size() : 0));
    }
};

CalendarEvent eventFrom(const Texts &texts, const QString &id, const QDateTime &start, qint64 length, bool allDay,
                        const QString &calendar) {
    CalendarEvent e;
    e.id = id;
    e.title = texts.title;
    e.location = texts.location;
    e.notes = texts.notes;
    e.allDay = allDay;
    e.start = start;
    // An all-day event ends at local midnight, whatever the clock change in between.
    e.end = allDay ? wallClockInstant(start.toLocalTime().date().addDays(std::max<qint64>(1, (length + 86399) / 86400)),
                                      QTime(0, 0))
                   : start.addSecs(length);
    e.calendar = calendar;
    return e;
}

// One occurrence in a file, with where it lives.
struct Found {
    CalendarEvent event;
    icalcomponent *master = nullptr;   // the series or the single event
    icalcomponent *override_ = nullptr; // the overriding instance, if any
    QDateTime recurrence;               // the original start of an occurrence of a series
};

bool overlaps(const QDateTime &s, const QDateTime &e, const QDateTime &from, const QDateTime &to) {
    if (s == e) return s >= from && s < to;
    return s < to && e > from;
}

// What one expansion may produce and what it left out.
struct Expansion {
    const Budget &budget;
    std::size_t maxPerSeries;
    QStringList skipped;
    bool capped = false; // a series had more occurrences in range than one answer holds
};

// Every occurrence of the events in one file that overlaps [from, to); `onlyUid` narrows it, and
// `onlyRecurrence` asks for the occurrence whose original start is that instant, wherever it moved.
void expandFile(const EventFile &file, const QDateTime &from, const QDateTime &to, std::vector<Found> &out,
                Expansion &x, const QString &onlyUid = QString(), const QDateTime &onlyRecurrence = QDateTime()) {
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

struct Located {
    EventFile file;
    Found found;
};

QStringList calendarFolders(const QString &root) {
    // Whatever the settings say, the home folder is no folder of calendars: its Downloads would be one.
    if (holdsHomeFolder(root)) return {};
    QDir dir(root);
    QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Readable, QDir::Name);
    return names;
}

QStringList eventFiles(const QString &folder) {
    QDir dir(folder);
    QStringList out;
    // Links are listed too (a device or FIFO under one is refused when read).
    for (const QString &name : dir.entryList({QStringLiteral("*.ics")}, QDir::Files | QDir::System | QDir::Readable, QDir::Name))
        out << dir.filePath(name);
    return out;
}

// The file holding `uid`, and the occurrence the id names.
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

// ---- Editing a file's text --------------------------------------------------------------------

// An edit of one VEVENT of the file, by its position among the VEVENTs libical reads: its lines naming
// `names` are replaced by those properties as `comp` now has them, or the whole VEVENT goes.
struct TextEdit {
    int index = -1;
    bool removeWhole = false;
    QList<QByteArray> names;
    icalcomponent *comp = nullptr;
};

QByteArray unfold(QByteArray text) {
    text.replace("\r\n ", "").replace("\r\n\t", "").replace("\n ", "").replace("\n\t", "");
    return text;
}

QByteArray propertyName(const QByteArray &unfolded) {
    qsizetype end = 0;
    while (end < unfolded.size() && unfolded[end] != ';' && unfolded[end] != ':') ++end;
    return unfolded.left(end).trimmed().toUpper();
}

// The kind of component libical makes of a block of lines, read the way libical reads the whole file.
icalcomponent_kind blockKind(const QByteArray &block) {
    ComponentPtr c = parseCalendar("BEGIN:VCALENDAR\r\n" + block + "END:VCALENDAR\r\n");
    if (!c) return ICAL_NO_COMPONENT;
    icalcomponent *first = icalcomponent_get_first_component(c.get(), ICAL_ANY_COMPONENT);
    return first ? icalcomponent_isa(first) : ICAL_NO_COMPONENT;
}

// Applies the edits to the file's text; `append` (whole components) goes before its last END:VCALENDAR.
QByteArray editText(QByteArray raw, const std::vector<TextEdit> &edits, QByteArray append) {
    QByteArray bom;
    if (raw.startsWith(kByteOrderMark)) {
        bom = kByteOrderMark;
        raw.remove(0, bom.size());
    }
    const bool crlf = raw.contains("\r\n");
    auto lineEnds = [crlf](QByteArray generated) {
        if (!crlf) generated.replace("\r\n", "\n");
        return generated;
    };
    // Physical lines with their endings, grouped into logical (unfolded) lines.
    QList<QByteArray> physical;
    for (qsizetype pos = 0; pos < raw.size();) {
        qsizetype nl = raw.indexOf('\n', pos);
        if (nl < 0) nl = raw.size() - 1;
        physical << raw.mid(pos, nl - pos + 1);
        pos = nl + 1;
    }
    struct Logical {
        QByteArray text, name, value;
        int depth = 0;      // the depth the line sits at (a BEGIN at its component's)
        int block = -1;     // the top-level component it belongs to
    };
    std::vector<Logical> lines;
    for (const QByteArray &p : physical) {
        const bool continuation = !lines.empty() && (p.startsWith(' ') || p.startsWith('\t'));
        if (continuation) lines.back().text += p;
        else lines.push_back({p, {}, {}});
    }
    for (Logical &l : lines) {
        const QByteArray u = unfold(l.text);
        l.name = propertyName(u);
        l.value = u.mid(u.indexOf(':') + 1).trimmed().toUpper();
    }
    // Depths and top-level blocks; each block is classified by libical itself.
    struct Block {
        std::size_t first = 0, last = 0;
        icalcomponent_kind kind = ICAL_NO_COMPONENT;
        int vevent = -1;
    };
    std::vector<Block> blocks;
    int depth = 0;
    qsizetype lastEnd = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Logical &l = lines[i];
        if (l.name == "BEGIN") {
            ++depth;
            if (depth == 2) blocks.push_back({i, i});
        }
        l.depth = depth;
        if (depth >= 2 && !blocks.empty()) l.block = int(blocks.size()) - 1;
        if (l.name == "END") {
            if (depth == 2 && !blocks.empty()) blocks.back().last = i;
            if (depth == 1 && l.value == "VCALENDAR") lastEnd = qsizetype(i);
            --depth;
        }
    }
    int vevents = 0;
    for (Block &b : blocks) {
        QByteArray text;
        for (std::size_t i = b.first; i <= b.last; ++i) text += lines[i].text;
        b.kind = blockKind(text);
        if (b.kind == ICAL_VEVENT_COMPONENT) b.vevent = vevents++;
    }
    auto editOf = [&](int block) -> const TextEdit * {
        if (block < 0 || blocks[block].vevent < 0) return nullptr;
        for (const TextEdit &e : edits)
            if (e.index == blocks[block].vevent) return &e;
        return nullptr;
    };
    auto generated = [&](const TextEdit &e) {
        QByteArray text;
        for (const QByteArray &name : e.names) {
            const icalproperty_kind kind = icalproperty_string_to_kind(name.constData());
            for (icalproperty *p = icalcomponent_get_first_property(e.comp, kind); p;
                 p = icalcomponent_get_next_property(e.comp, kind))
                text += lineEnds(QByteArray(icalproperty_as_ical_string(p)));
        }
        return text;
    };

    QByteArray out = bom;
    std::set<int> inserted;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Logical &l = lines[i];
        const TextEdit *edit = editOf(l.block);
        if (edit && edit->removeWhole) continue;
        if (edit) {
            const Block &b = blocks[l.block];
            const bool nested = l.depth >= 3 || (l.depth == 2 && l.name == "END" && i != b.last);
            // The new property lines go before the first nested component, else before the END.
            if (!inserted.count(l.block) && ((l.depth == 3 && l.name == "BEGIN") || i == b.last)) {
                out += generated(*edit);
                inserted.insert(l.block);
            }
            if (!nested && i != b.first && i != b.last && edit->names.contains(l.name)) continue;
        }
        if (qsizetype(i) == lastEnd) {
            out += lineEnds(append);
            append.clear();
        }
        out += l.text;
    }
    if (!append.isEmpty()) out += lineEnds(append);
    return out;
}

// A component as a comparable text: its properties and its components, each sorted, libical's marks aside.
QByteArray canonical(icalcomponent *comp) {
    QList<QByteArray> parts;
    for (icalproperty *p = icalcomponent_get_first_property(comp, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(comp, ICAL_ANY_PROPERTY)) {
        const char *name = icalproperty_get_property_name(p);
        if (name && qstrnicmp(name, "X-LIC-", 6) == 0) continue;
        parts << QByteArray(icalproperty_as_ical_string(p));
    }
    QList<QByteArray> children;
    for (icalcomponent *c = icalcomponent_get_first_component(comp, ICAL_ANY_COMPONENT); c;
         c = icalcomponent_get_next_component(comp, ICAL_ANY_COMPONENT))
        children << canonical(c);
    std::sort(parts.begin(), parts.end());
    std::sort(children.begin(), children.end());
    return QByteArray(icalcomponent_kind_to_string(icalcomponent_isa(comp))) + "{" + parts.join() + "|" +
           children.join("|") + "}";
}

int veventIndex(icalcomponent *vcal, icalcomponent *target) {
    int i = 0;
    for (icalcomponent *ev = icalcomponent_get_first_component(vcal, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(vcal, ICAL_VEVENT_COMPONENT), ++i)
        if (ev == target) return i;
    return -1;
}

enum class WriteOutcome { Written, Failed, ChangedMeanwhile };

struct Write {
    WriteOutcome outcome = WriteOutcome::Failed;
    QString error;
};

const QString kNotSafe = QStringLiteral("this event could not be changed safely in its file; the file was left as it was");
const QString kChanged = QStringLiteral("the calendar changed while saving; nothing was changed, try again");
const QString kChangedAfter = QStringLiteral(
    "the change was saved, but another program changed the calendar file right after; list the events to see what it "
    "holds now");

// Writes the edited text only when it reads back as exactly the change made in memory (every other
// component as it was), and only while the file is still the copy it was made from.
Write writeChecked(const EventFile &file, const QByteArray &bytes, const std::function<void(const QString &)> &before,
                   const std::function<void(const QString &)> &after) {
    ComponentPtr back = parseCalendar(bytes);
    if (!back || canonical(back.get()) != canonical(file.vcal.get())) return {WriteOutcome::Failed, kNotSafe};
    if (before) before(file.path);
    const AtomicWriteResult w = replaceFileIfCurrent(file.path, bytes, [&file](const QString &copy) {
        const RegularFileRead now = readRegularFile(copy, kMaxFileBytes);
        return now.bytes && *now.bytes == file.raw;
    });
    if (w.changedMeanwhile) return {WriteOutcome::ChangedMeanwhile, kChanged};
    if (!w) return {WriteOutcome::Failed, w.error.isEmpty() ? QStringLiteral("the calendar file could not be written") : w.error};
    if (after) after(file.path);
    // Read back: another program's write right after ours may have undone the change. Ours was
    // written, so the answer must not say nothing changed (a retry would apply it twice).
    const RegularFileRead reread = readRegularFile(file.path, kMaxFileBytes);
    if (!reread.bytes || *reread.bytes != bytes) return {WriteOutcome::Failed, kChangedAfter};
    return {WriteOutcome::Written, {}};
}

StoreResult writeNew(const QString &path, icalcomponent *vcal) {
    const char *text = icalcomponent_as_ical_string(vcal);
    const AtomicWriteResult w = replaceFileKeepingMode(path, QByteArray(text ? text : ""), 0644);
    if (!w) return {false, w.error.isEmpty() ? QStringLiteral("the calendar file could not be written") : w.error, {}};
    return {true, {}, {}};
}

} // namespace

CalendarStore::CalendarStore(QString root, QString defaultCalendar, ExpansionLimits limits)
    : m_root(std::move(root)), m_default(std::move(defaultCalendar)), m_limits(limits) {}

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

EventList CalendarStore::listEvents(const QDateTime &from, const QDateTime &to) const {
    EventList list;
    if (!from.isValid() || !to.isValid() || !(from < to)) return list;
    const Budget budget(m_limits);
    Expansion x{budget, std::max<std::size_t>(1, m_limits.maxOccurrences), {}, false};
    const auto earliestFirst = [](const CalendarEvent &a, const CalendarEvent &b) { return a.start < b.start; };
    // Only the earliest events fit in an answer: the list is cut back whenever it holds twice that.
    const auto cut = [&] {
        std::stable_sort(list.events.begin(), list.events.end(), earliestFirst);
        if (list.events.size() > m_limits.maxOccurrences) {
            list.events.resize(m_limits.maxOccurrences);
            list.truncated = true;
        }
    };
    for (const QString &cal : calendars()) {
        for (const QString &path : eventFiles(QDir(m_root).filePath(cal))) {
            const std::optional<EventFile> file = loadFile(path, cal);
            if (!file) continue; // unreadable or not iCalendar: skipped, never touched
            std::vector<Found> found;
            expandFile(*file, from, to, found, x);
            for (Found &f : found) list.events.push_back(std::move(f.event));
            if (list.events.size() > 2 * m_limits.maxOccurrences) cut();
        }
    }
    cut();
    if (x.capped) list.truncated = true;
    // The texts of one answer are bounded too (a synced event may carry megabytes of notes).
    qint64 bytes = 0;
    for (std::size_t i = 0; i < list.events.size(); ++i) {
        const CalendarEvent &e = list.events[i];
        bytes += 2 * (e.id.size() + (e.title ? e.title->size() : 0) + (e.location ? e.location->size() : 0) +
                      (e.notes ? e.notes->size() : 0));
        if (bytes > m_limits.maxTextBytes) {
            list.events.resize(i);
            list.truncated = true;
            break;
        }
    }
    list.skipped = x.skipped;
    return list;
}

std::optional<CalendarEvent> CalendarStore::event(const QString &id) const {
    std::optional<Located> l = locate(m_root, id, m_limits);
    if (!l) return std::nullopt;
    return l->found.event;
}

StoreResult CalendarStore::create(const EventDraft &draft) const {
    const QStringList cals = calendars();
    QString target;
    if (!m_default.isEmpty() && cals.contains(m_default)) target = m_default;
    for (const QString &c : cals) {
        if (!target.isEmpty()) break;
        if (QFileInfo(QDir(m_root).filePath(c)).isWritable()) target = c;
    }
    if (target.isEmpty()) return {false, QStringLiteral("there is no calendar to add events to in ") + m_root, {}};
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
        std::optional<Located> l = locate(m_root, id, m_limits);
        if (!l) return {false, attempt ? kChanged : QStringLiteral("no event has this id"), {}};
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
        std::optional<Located> l = locate(m_root, id, m_limits);
        if (!l) return {false, attempt ? kChanged : QStringLiteral("no event has this id"), {}};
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
                const RegularFileRead now = readRegularFile(l->file.path, kMaxFileBytes);
                if (!now.bytes || *now.bytes != l->file.raw) continue;
                if (!QFile::remove(l->file.path)) return {false, QStringLiteral("the calendar file could not be removed"), {}};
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

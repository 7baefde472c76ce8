#include "calendar/zones.h"

#include "calendar/recurrence_rules.h"
#include "platform/time_util.h"

#include "platform/regular_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTimeZone>

#include <cstdlib>
#include <mutex>

namespace wenlow::calendar::detail {
namespace {

// A file's own time zone is used only when its rules are this small (else the zone's name is looked up).
constexpr int kMaxZoneParts = 64;
constexpr int kMaxZoneDates = 400;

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

// Zones as files write them, shared by every file that writes the same one: libical works out a
// zone's changes from 1970 on the first time it is asked, a few milliseconds of processor time, and
// a synced folder repeats the same zone in thousands of files. Kept for the process, up to a bound.
constexpr std::size_t kMaxSharedZones = 256;

struct SharedZones {
    std::mutex mutex; // libical fills a zone's changes lazily: one caller at a time
    std::map<QByteArray, icaltimezone *> byText;
};

SharedZones &sharedZones() {
    static SharedZones *zones = new SharedZones; // lives as long as the process; never torn down mid-use
    return *zones;
}

icaltimezone *sharedZone(icalcomponent *vtz) {
    char *text = icalcomponent_as_ical_string_r(vtz);
    if (!text) return nullptr;
    const QByteArray key(text);
    std::free(text);
    SharedZones &shared = sharedZones();
    const std::lock_guard lock(shared.mutex);
    if (const auto it = shared.byText.find(key); it != shared.byText.end()) return it->second;
    if (shared.byText.size() >= kMaxSharedZones) return nullptr;
    icaltimezone *zone = icaltimezone_new();
    icalcomponent *own = icalcomponent_new_clone(vtz);
    if (!zone || !own || !icaltimezone_set_component(zone, own)) {
        if (own) icalcomponent_free(own);
        if (zone) icaltimezone_free(zone, 1);
        return nullptr;
    }
    shared.byText.emplace(key, zone);
    return zone;
}

} // namespace

const Zones::Zone &Zones::get(const char *tzid) {
    const QByteArray name = tzid ? QByteArray(tzid) : QByteArray();
    auto it = m_zones.find(name);
    if (it != m_zones.end()) return it->second;
    Zone z;
    if (!name.isEmpty()) {
        if (icaltimezone *zone = m_vcal ? icalcomponent_get_timezone(m_vcal, tzid) : nullptr) {
            icalcomponent *vtz = icaltimezone_get_component(zone);
            if (zoneIsBounded(vtz)) {
                z.ical = sharedZone(vtz);
                z.shared = z.ical != nullptr;
                if (!z.shared) z.ical = zone;
            }
        }
        if (!z.ical && QTimeZone::isTimeZoneIdAvailable(name)) z.qt = QTimeZone(name);
    }
    return m_zones.emplace(name, z).first->second;
}

int Zones::offsetAt(const Zone &z, qint64 utc) {
    if (z.ical) {
        icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(utc), 0, icaltimezone_get_utc_timezone());
        int daylight = 0;
        if (!z.shared) return icaltimezone_get_utc_offset_of_utc_time(z.ical, &t, &daylight);
        const std::lock_guard lock(sharedZones().mutex);
        return icaltimezone_get_utc_offset_of_utc_time(z.ical, &t, &daylight);
    }
    if (z.qt.isValid()) return z.qt.offsetFromUtc(QDateTime::fromSecsSinceEpoch(utc, Qt::UTC));
    return localOffsetAt(utc);
}

QDateTime Zones::instant(qint64 wall, const char *tzid) {
    const Zone &z = get(tzid);
    return QDateTime::fromSecsSinceEpoch(wallClockToUtc(wall, [&z](qint64 t) { return offsetAt(z, t); }), Qt::UTC);
}

QDateTime Zones::instantOf(icaltimetype t, const char *tzid) {
    if (icaltime_is_null_time(t) || !QDate::isValid(t.year, t.month, t.day)) return {};
    if (t.is_date) return wallClockInstant(QDate(t.year, t.month, t.day), QTime(0, 0));
    if (icaltime_is_utc(t)) return QDateTime::fromSecsSinceEpoch(wallSeconds(t), Qt::UTC);
    return instant(wallSeconds(t), tzid);
}

qint64 Zones::wallOf(const QDateTime &instant, const char *tzid) {
    const Zone &z = get(tzid);
    const qint64 utc = instant.toSecsSinceEpoch();
    return utc + offsetAt(z, utc);
}

const char *tzidOf(icalproperty *prop) {
    if (!prop) return nullptr;
    icalparameter *p = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
    return p ? icalparameter_get_tzid(p) : nullptr;
}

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

QByteArray localZoneKey() {
    const bool set = qEnvironmentVariableIsSet("TZ");
    QByteArray tz = qgetenv("TZ");
    QByteArray file;
    if (!set) {
        file = "/etc/localtime";
    } else {
        const QByteArray name = tz.startsWith(':') ? tz.mid(1) : tz;
        if (name.startsWith('/')) file = name;
        else if (!name.isEmpty() && !name.contains(".."))
            file = (qEnvironmentVariableIsEmpty("TZDIR") ? QByteArray("/usr/share/zoneinfo") : qgetenv("TZDIR")) + '/' +
                   name;
    }
    QByteArray key = QTimeZone::systemTimeZoneId() + '\n' + tz + '\n';
    if (!file.isEmpty()) {
        // Zone files are a few kilobytes; a cap keeps a odd TZ from costing more.
        const RegularFileRead read = readRegularFile(QFile::decodeName(file), 1024 * 1024);
        key += read.bytes ? QCryptographicHash::hash(*read.bytes, QCryptographicHash::Sha256).toHex()
                          : QByteArray("no zone file");
    }
    return key;
}

} // namespace wenlow::calendar::detail

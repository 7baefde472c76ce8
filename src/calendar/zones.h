#pragma once
// Times and zones: how a time is written in its file, and the instant it stands for.

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

extern "C" {
#include <libical/ical.h>
}

#include <map>

namespace wenlow::calendar::detail {

// How a time is written in its file: kept when the time changes.
struct TimeForm {
    bool isDate = false;
    bool utc = false;
    QByteArray tzid; // empty: floating or UTC
};

const char *tzidOf(icalproperty *prop);

// The zones one file's times name, each looked up once: the file's own VTIMEZONE when bounded, else
// the system's zone data by name, else the local zone (as for a floating time).
class Zones {
public:
    explicit Zones(icalcomponent *vcal) : m_vcal(vcal) {}

    struct Zone {
        icaltimezone *ical = nullptr;
        bool shared = false; // one zone for every file that writes it alike: used under a lock
        QTimeZone qt;
    };

    const Zone &get(const char *tzid);
    static int offsetAt(const Zone &z, qint64 utc);
    // The instant a wall-clock time (seconds read as UTC) in the zone stands for.
    QDateTime instant(qint64 wall, const char *tzid);
    // The instant a time in the file stands for: UTC as it is, dates at local midnight.
    QDateTime instantOf(icaltimetype t, const char *tzid);
    // The wall-clock seconds of an instant in the zone.
    qint64 wallOf(const QDateTime &instant, const char *tzid);

private:
    icalcomponent *m_vcal;
    std::map<QByteArray, Zone> m_zones;
};

// The local zone as its rules stand now: its name and a digest of the data the C library places
// local times by (the file TZ names or leads to, else /etc/localtime, else the TZ rule itself). A
// name kept while its data changed (a re-pointed link, a bind-mounted localtime replaced) gives
// another key, so nothing placed by the old rules is reused.
QByteArray localZoneKey();

icaltimetype timeInForm(const QDateTime &instant, const TimeForm &form, Zones &zones);
TimeForm formOf(icalproperty *prop);

} // namespace wenlow::calendar::detail

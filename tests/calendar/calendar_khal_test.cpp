// The calendar layer and khal read the same realistic collection and must list the same events: single
// events in several zones (with their VTIMEZONE blocks), floating and all-day ones, and recurring
// series of every common kind, for a day, a week, a month and a year, in Berlin and in New York.
#include "calendar/calendar_store.h"
#include "support/agents.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace wenlow::calendar {
namespace {

// Sets the TZ environment variable for the lifetime of the object and puts the earlier value back
// when it goes out of scope, so each zone pass of the test sees only its own zone.
class ZoneScope {
public:
    // The old TZ is read before it is overwritten; an empty saved value means TZ was unset or
    // empty, and the destructor then unsets it.
    explicit ZoneScope(const char *zone) : m_old(qgetenv("TZ")) { set(zone); }
    ~ZoneScope() { set(m_old.isEmpty() ? nullptr : m_old.constData()); }

private:
    // A null zone removes TZ instead of setting it; tzset() follows either way so that the C
    // library's local-time conversions see the change at once.
    static void set(const char *zone) {
        if (zone) ::setenv("TZ", zone, 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // Copy of TZ taken at construction, used only by the destructor.
    QByteArray m_old;
};

// VTIMEZONE blocks written with bare LF line ends; eventFile turns them into CRLF together with
// the rest of the text. Berlin switches on the last Sunday of March and of October.
const QByteArray kBerlin = "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\nBEGIN:DAYLIGHT\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\n"
                           "TZNAME:CEST\nDTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\nEND:DAYLIGHT\n"
                           "BEGIN:STANDARD\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nTZNAME:CET\nDTSTART:19701025T030000\n"
                           "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\nEND:VTIMEZONE\n";
// New York switches on the second Sunday of March and the first Sunday of November, a week after
// Berlin in autumn.
const QByteArray kNewYork = "BEGIN:VTIMEZONE\nTZID:America/New_York\nBEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\n"
                            "TZOFFSETTO:-0400\nTZNAME:EDT\nDTSTART:19700308T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\n"
                            "END:DAYLIGHT\nBEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nTZNAME:EST\n"
                            "DTSTART:19701101T020000\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\nEND:VTIMEZONE\n";
// Tokyo has a single STANDARD block with equal offsets, so it never changes.
const QByteArray kTokyo = "BEGIN:VTIMEZONE\nTZID:Asia/Tokyo\nBEGIN:STANDARD\nTZOFFSETFROM:+0900\nTZOFFSETTO:+0900\n"
                          "TZNAME:JST\nDTSTART:19700101T000000\nEND:STANDARD\nEND:VTIMEZONE\n";

// One event file the way calendar programs write them: one UID, the zones it uses, CRLF.
QByteArray eventFile(const QByteArray &uid, const QByteArray &summary, const QByteArray &times,
                     const QByteArray &overrides = {}) {
    // Zones are chosen by searching only the main event's times text, so an override may use only
    // zones that the main times already name.
    QByteArray zones;
    if (times.contains("Europe/Berlin")) zones += kBerlin;
    if (times.contains("America/New_York")) zones += kNewYork;
    if (times.contains("Asia/Tokyo")) zones += kTokyo;
    // The overrides text goes after the main VEVENT's END line and before END:VCALENDAR, so each
    // override is a separate VEVENT sharing the UID.
    QByteArray text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Test//Realistic//EN\n" + zones + "BEGIN:VEVENT\nUID:" + uid +
                      "\nDTSTAMP:20260101T000000Z\nSUMMARY:" + summary + "\n" + times + "END:VEVENT\n" + overrides +
                      "END:VCALENDAR\n";
    // Every LF becomes CRLF, including those in the zone and override texts, so all inputs must
    // use bare LF; a CRLF already present would become CR CR LF.
    return text.replace("\n", "\r\n");
}

// One recurring fixture: calendar folder name, UID (also the file name), summary, the
// DTSTART/DTEND/RRULE lines, and any RECURRENCE-ID override VEVENTs, with an empty string when
// there are none.
struct Series {
    const char *calendar, *uid, *summary, *times, *overrides;
};

// Recurring series of every common kind; the two UNTIL series end on an instant the wall clock misreads.
const Series kSeries[] = {
    {"work", "standup", "Standup",
     "DTSTART;TZID=Europe/Berlin:20260105T093000\nDTEND;TZID=Europe/Berlin:20260105T094500\n"
     "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR\nEXDATE;TZID=Europe/Berlin:20261224T093000,20261225T093000\n",
     "BEGIN:VEVENT\nUID:standup\nDTSTAMP:20260101T000000Z\nSUMMARY:Standup (late)\n"
     "RECURRENCE-ID;TZID=Europe/Berlin:20261116T093000\nDTSTART;TZID=Europe/Berlin:20261116T110000\n"
     "DTEND;TZID=Europe/Berlin:20261116T111500\nEND:VEVENT\n"},
    {"work", "one-on-one", "1:1 with Ana",
     "DTSTART;TZID=Europe/"
     "Berlin:20260106T140000\nDURATION:PT1H\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=TU;UNTIL=20261215T130000Z\n",
     ""},
    {"work", "until-berlin", "Course Berlin",
     "DTSTART;TZID=Europe/Berlin:20261116T190000\nDURATION:PT1H\nRRULE:FREQ=WEEKLY;UNTIL=20261214T180000Z\n", ""},
    {"work", "until-ny", "Course New York",
     "DTSTART;TZID=America/New_York:20261116T190000\nDURATION:PT1H\nRRULE:FREQ=WEEKLY;UNTIL=20261214T220000Z\n", ""},
    {"work", "ny-meetup", "NY meetup",
     "DTSTART;TZID=America/New_York:20260113T180000\nDURATION:PT2H\nRRULE:FREQ=MONTHLY;BYDAY=2TU\n", ""},
    {"work", "last-friday", "Demo day",
     "DTSTART;TZID=Europe/Berlin:20260130T160000\nDURATION:PT1H\nRRULE:FREQ=MONTHLY;BYDAY=-1FR;COUNT=14\n", ""},
    {"work", "last-workday", "Timesheets",
     "DTSTART;TZID=America/New_York:20260130T170000\nDURATION:PT30M\n"
     "RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1\n",
     ""},
    {"work", "kickoff", "Year kickoff",
     "DTSTART;TZID=Europe/Berlin:20250106T090000\nDURATION:PT3H\nRRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO\n", ""},
    {"work", "month-end", "Month end",
     "DTSTART;TZID=Europe/Berlin:20260131T120000\nDURATION:PT1H\nRRULE:FREQ=MONTHLY;BYMONTHDAY=31\n", ""},
    {"work", "tokyo-review", "Tokyo review",
     "DTSTART;TZID=Asia/Tokyo:20260315T090000\nDURATION:PT1H\nRRULE:FREQ=YEARLY;BYMONTH=3,9;BYMONTHDAY=15\n", ""},
    {"work", "night-shift", "Night shift",
     "DTSTART;TZID=Europe/Berlin:20261022T220000\nDTEND;TZID=Europe/Berlin:20261023T010000\nRRULE:FREQ=DAILY;COUNT=6\n",
     ""},
    {"work", "extra-dates", "Workshop",
     "DTSTART;TZID=Europe/Berlin:20261005T100000\nDURATION:PT2H\nRRULE:FREQ=WEEKLY;COUNT=4\n"
     "RDATE;TZID=Europe/Berlin:20261111T150000\n",
     ""},
    {"home", "rent", "Rent",
     "DTSTART;VALUE=DATE:20260101\nDTEND;VALUE=DATE:20260102\nRRULE:FREQ=MONTHLY;BYMONTHDAY=1\n", ""},
    {"home", "birthday-ana", "Ana's birthday",
     "DTSTART;VALUE=DATE:19900412\nDTEND;VALUE=DATE:19900413\nRRULE:FREQ=YEARLY\n", ""},
    {"home", "birthday-leap", "Leo's birthday",
     "DTSTART;VALUE=DATE:19960229\nDTEND;VALUE=DATE:19960301\nRRULE:FREQ=YEARLY\n", ""},
    {"home", "thanksgiving", "Thanksgiving",
     "DTSTART;VALUE=DATE:20201126\nDTEND;VALUE=DATE:20201127\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=4TH\n", ""},
    {"home", "gym", "Gym", "DTSTART:20261109T070000\nDTEND:20261109T080000\nRRULE:FREQ=DAILY;COUNT=10\n", ""},
    {"home", "market", "Market", "DTSTART:20260103T100000Z\nDURATION:PT90M\nRRULE:FREQ=WEEKLY;INTERVAL=3;BYDAY=SA\n",
     ""},
    // Moved an hour later and renamed from 4 May on: that occurrence and every later one.
    {"work", "planning", "Planning",
     "DTSTART;TZID=Europe/Berlin:20260406T120000\nDTEND;TZID=Europe/Berlin:20260406T130000\n"
     "RRULE:FREQ=WEEKLY;COUNT=20\n",
     "BEGIN:VEVENT\nUID:planning\nDTSTAMP:20260101T000000Z\nSUMMARY:Planning (new time)\n"
     "RECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Europe/Berlin:20260504T120000\n"
     "DTSTART;TZID=Europe/Berlin:20260504T130000\nDTEND;TZID=Europe/Berlin:20260504T140000\nEND:VEVENT\n"},
    // All-day on the days the clocks go back (25 hours long): one day each.
    {"home", "harvest", "Harvest fair", "DTSTART;VALUE=DATE:20261025\nDTEND;VALUE=DATE:20261026\n", ""},
    {"home", "marathon", "Marathon", "DTSTART;VALUE=DATE:20261101\nDTEND;VALUE=DATE:20261102\n", ""},
    {"home", "anniversary", "Anniversary",
     "DTSTART;VALUE=DATE:20201025\nDTEND;VALUE=DATE:20201026\nRRULE:FREQ=YEARLY\n", ""},
    {"home", "vacation", "Summer vacation",
     "DTSTART;VALUE=DATE:20250803\nDTEND;VALUE=DATE:20250817\nRRULE:FREQ=YEARLY;COUNT=3\n", ""},
};

// Fixture members are initialised in declaration order, so dir exists before root is derived from
// it; khal is empty when the executable is not on the PATH.
class KhalComparison : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString root = dir.filePath("calendars");
    QString khal = QStandardPaths::findExecutable("khal");

    // rel is relative to root; section(u'/', 0, -2) drops the last path element, which leaves the
    // folder to create, for example root/work for "work/x.ics". A failed ASSERT here returns only
    // from put.
    void put(const QString &rel, const QByteArray &bytes) {
        const QString path = root + u'/' + rel;
        QDir().mkpath(path.section(u'/', 0, -2));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Single events over two years, in Berlin, New York, Tokyo, UTC and floating time, and all-day.
    void buildCollection() {
        // Indexed by i % 5. nullptr writes a UTC time with a Z suffix, "" writes a floating time
        // with no zone, and the other entries write a TZID.
        static const char *const kZones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", nullptr, ""};
        const QDate first(2026, 1, 1);
        // Because 37 shares no factor with 730, i * 37 % 730 differs for every i below 730, so the
        // 400 events fall on 400 different days across 2026 and 2027; for example, i = 20 gives
        // 740 % 730 = 10, which is 11 January 2026.
        for (int i = 0; i < 400; ++i) {
            const QDate day = first.addDays((i * 37) % 730);
            // Hours run from 7 to 18 and minutes are 0, 15, 30 or 45; for example, i = 5 gives
            // 12:15.
            const QTime time(7 + i % 12, (i % 4) * 15);
            // Durations are 30, 60, 90 or 120 minutes.
            const int minutes = 30 * (1 + i % 4);
            const QByteArray uid = "single-" + QByteArray::number(i);
            const QByteArray summary = "Meeting " + QByteArray::number(i);
            QByteArray times;
            // Every eleventh event is all-day, and those with i % 22 == 0 span seven days; DTEND
            // is exclusive, so a one-day event ends on the following date.
            if (i % 11 == 0) { // all-day, a day or a week
                const int days = i % 22 == 0 ? 7 : 1;
                times = "DTSTART;VALUE=DATE:" + day.toString("yyyyMMdd").toLatin1() +
                        "\nDTEND;VALUE=DATE:" + day.addDays(days).toString("yyyyMMdd").toLatin1() + "\n";
            } else {
                const char *zone = kZones[i % 5];
                // Both the date and the time are formatted as compact iCalendar digits, for
                // example 20260111T121500.
                const QByteArray stamp = (day.toString("yyyyMMdd") + "T" + time.toString("HHmmss")).toLatin1();
                if (!zone) times = "DTSTART:" + stamp + "Z\n";
                else if (!*zone) times = "DTSTART:" + stamp + "\n";
                else times = "DTSTART;TZID=" + QByteArray(zone) + ":" + stamp + "\n";
                times += "DURATION:PT" + QByteArray::number(minutes) + "M\n";
            }
            // Events whose i is divisible by 3 go to home and all others go to work.
            put(QStringLiteral("%1/%2.ics").arg(i % 3 ? "work" : "home", QString::fromLatin1(uid)),
                eventFile(uid, summary, times));
        }
        // A 39-hour flight from Berlin to New York.
        put("home/flight.ics", eventFile("flight", "Flight", "DTSTART;TZID=Europe/Berlin:20261116T060000\n"
                                                             "DTEND;TZID=America/New_York:20261117T150000\n"));
        // Each series is written to <calendar>/<uid>.ics together with its overrides.
        for (const Series &s : kSeries)
            put(QStringLiteral("%1/%2.ics").arg(QLatin1String(s.calendar), QLatin1String(s.uid)),
                eventFile(s.uid, s.summary, s.times, s.overrides));
    }

    // "uid|start|end|title" in local time, all-day events as their first and last dates, as khal
    // prints them.
    QStringList ours(const CalendarStore &store, const QDate &from, const QDate &to) {
        QStringList out;
        // The end is midnight after the to date, so both from and to are included, matching khal's
        // inclusive date arguments.
        const QDateTime start(from, QTime(0, 0)), end(to.addDays(1), QTime(0, 0));
        const EventList list = store.listEvents(start, end);
        // With the raised limits, nothing may be cut, left partly listed, skipped as costly, run
        // out of time or refused; otherwise the comparison would not cover the whole expansion.
        EXPECT_FALSE(list.truncated);
        EXPECT_TRUE(list.listedInPart.empty() && list.costly.isEmpty() && list.outOfTime.isEmpty() && list.refused.isEmpty());
        for (const CalendarEvent &e : list.events) {
            // Only the part of the event id before the first '|' is kept, so occurrences of one
            // series all carry the plain UID, as khal's {uid} does.
            const QString uid = e.id.section(u'|', 0, 0);
            // All-day events are written as their first and last dates; the stored end is
            // exclusive, so one day is taken off. For example, Harvest fair ends on 2026-10-26 and
            // prints as 2026-10-25|2026-10-25.
            const QString line = e.allDay ? e.start.toLocalTime().date().toString("yyyy-MM-dd") + u'|' +
                                                e.end.toLocalTime().date().addDays(-1).toString("yyyy-MM-dd")
                                          : e.start.toLocalTime().toString("yyyy-MM-dd HH:mm") + u'|' +
                                                e.end.toLocalTime().toString("yyyy-MM-dd HH:mm");
            // A missing title becomes empty, so the line ends with '|'.
            out << uid + u'|' + line + u'|' + e.title.value_or(QString());
        }
        // Duplicates are removed and the list is sorted on both sides, so the comparison is
        // between sets of lines.
        out.removeDuplicates();
        out.sort();
        return out;
    }

    QStringList khals(const QString &config, const QDate &from, const QDate &to) {
        test::RunOptions options;
        options.timeout = std::chrono::seconds(60);
        const test::ProcessResult r =
            test::runProcess(khal,
                             {"-c", config, "list", "-df", "", "-f", "{uid}|{start}|{end}|{title}",
                              from.toString("yyyy-MM-dd"), to.toString("yyyy-MM-dd")},
                             options);
        // stderr from khal is shown when it exits with a non-zero code.
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        QStringList out;
        for (const QString &line : QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts)) out << line;
        out.removeDuplicates();
        out.sort();
        return out;
    }

    // Writes a khal config naming the two calendar folders, with date and time formats matching
    // those used in ours() and with both the local and the default zone set to the zone passed in.
    QString khalConfig(const char *zone) {
        QByteArray text = "[calendars]\n";
        for (const char *cal : {"work", "home"})
            text += "[[" + QByteArray(cal) + "]]\npath = " + QFile::encodeName(root + u'/' + QLatin1String(cal)) + "\n";
        // '/' in the zone name is replaced, so each zone gets its own database and config file,
        // for example khal-Europe-Berlin.db.
        text += "[sqlite]\npath = " + QFile::encodeName(dir.filePath(QStringLiteral("khal-%1.db").arg(zone).replace(u'/', u'-'))) +
                "\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\nlocal_timezone = " +
                zone + "\ndefault_timezone = " + zone + "\n";
        const QString path = dir.filePath(QStringLiteral("khal-%1.conf").arg(zone).replace(u'/', u'-'));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        return path;
    }
};

TEST_F(KhalComparison, TheSameEventsForADayAWeekAMonthAndAYear) {
    // The comparison needs the real khal program, so without it the whole test is skipped rather
    // than failed.
    if (khal.isEmpty()) GTEST_SKIP() << "khal is not installed (scripts/install-deps.sh installs it)";
    buildCollection();
    struct Range {
        const char *name;
        QDate from, to; // both days included
    };
    const Range ranges[] = {
        {"the day the UNTIL series end", {2026, 12, 14}, {2026, 12, 14}},
        {"the week the clocks go back in Berlin", {2026, 10, 19}, {2026, 10, 25}},
        {"the month the clocks go back in New York, with the flight", {2026, 11, 1}, {2026, 11, 30}},
        {"a year", {2026, 1, 1}, {2026, 12, 31}},
        {"the turn of the year, week 1", {2026, 12, 21}, {2027, 1, 10}},
    };
    // Step, occurrence and byte limits are raised far above what this collection needs, so that no
    // limit decides the result.
    ExpansionLimits limits; // the comparison is of what is expanded, not of what one answer holds
    limits.callSteps = std::uint64_t(1) << 40;
    limits.firstShare = limits.seriesSteps = std::uint64_t(1) << 36;
    limits.maxOccurrences = limits.maxPerSeries = 1000000;
    limits.maxTextBytes = qint64(1) << 40;
    // Each zone is checked with TZ, the khal config and the store all set up for that zone.
    for (const char *zone : {"Europe/Berlin", "America/New_York"}) {
        SCOPED_TRACE(zone);
        // The scope is created before the store and lasts until the end of the iteration, so every
        // local-time conversion in ours() uses this zone.
        const ZoneScope scope(zone);
        const QString config = khalConfig(zone);
        const CalendarStore store(root, {}, limits);
        for (const Range &r : ranges) {
            SCOPED_TRACE(r.name);
            const QStringList theirs = khals(config, r.from, r.to);
            const QStringList mine = ours(store, r.from, r.to);
            // Requires a non-empty listing, so that two empty answers cannot pass the comparison.
            EXPECT_GT(mine.size(), 0);
            QStringList onlyOurs, onlyTheirs;
            // Both one-sided differences are collected, so a failure shows every line that only
            // one side listed.
            for (const QString &l : mine)
                if (!theirs.contains(l)) onlyOurs << l;
            for (const QString &l : theirs)
                if (!mine.contains(l)) onlyTheirs << l;
            EXPECT_TRUE(onlyOurs.isEmpty() && onlyTheirs.isEmpty())
                << "only ours:\n  " << onlyOurs.join("\n  ").toStdString() << "\nonly khal's:\n  "
                << onlyTheirs.join("\n  ").toStdString();
        }
    }
}

} // namespace
} // namespace wenlow::calendar

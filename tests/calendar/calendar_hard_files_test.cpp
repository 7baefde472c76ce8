// The calendar layer on files a sync program may bring: clock changes, hostile rules and zones,
// files that are not regular, odd layouts, and another program writing at the same time.
#include "calendar/calendar_store.h"
#include "platform/time_util.h"
#include "support/agents.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow::calendar {
namespace {

using namespace std::chrono_literals;

// The process's local zone for one test.
class ZoneScope {
public:
    explicit ZoneScope(const char *zone) : m_old(qgetenv("TZ")) { set(zone); }
    ~ZoneScope() { set(m_old.isEmpty() ? nullptr : m_old.constData()); }

private:
    static void set(const char *zone) {
        if (zone) ::setenv("TZ", zone, 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    QByteArray m_old;
};

QByteArray ics(const QByteArray &body) {
    QByteArray b = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Test//Fixture//EN\n" + body + "END:VCALENDAR\n";
    return b.replace("\n", "\r\n");
}
QByteArray vevent(const QByteArray &uid, const QByteArray &summary, const QByteArray &rest) {
    return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20260101T000000Z\nSUMMARY:" + summary + "\n" + rest + "END:VEVENT\n";
}

// A local "yyyy-MM-dd HH:mm" as an instant (read apart: Qt would refuse a time in a gap).
QDateTime wall(const char *text) {
    const QString t = QString::fromLatin1(text);
    return wallClockInstant(QDate::fromString(t.left(10), "yyyy-MM-dd"), QTime::fromString(t.mid(11), "HH:mm"));
}

class CalendarFiles : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString root = dir.filePath("calendars");

    void put(const QString &rel, const QByteArray &bytes) {
        const QString path = root + u'/' + rel;
        QDir().mkpath(path.section(u'/', 0, -2));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray read(const QString &rel) {
        QFile f(root + u'/' + rel);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // "MM-dd HH:mm (HH:mmZ)–HH:mm title", local time, the start in UTC too.
    static QStringList lines(const std::vector<CalendarEvent> &events) {
        QStringList out;
        for (const CalendarEvent &e : events)
            out << e.start.toLocalTime().toString("MM-dd HH:mm") + e.start.toUTC().toString(" (HH:mm'Z')") + u'-' +
                       e.end.toLocalTime().toString("HH:mm") + u' ' + e.title.value_or("(none)") +
                       (e.allDay ? " all-day" : "");
        return out;
    }
};

struct ClockChangeCase {
    const char *zone;
    std::vector<QByteArray> events; // one file each, as in a vdir
    const char *from, *to;          // midnights
    QStringList expected;
    bool khalShowsWrittenTime = false; // khal prints a time the clock skips as written, not where it falls
};

const ClockChangeCase kClockChanges[] = {
    // A floating nightly series over Berlin's spring change: the gap day's occurrence at 03:30.
    {"Europe/Berlin",
     {vevent("night", "Backup", "DTSTART:20260327T023000\nDTEND:20260327T033000\nRRULE:FREQ=DAILY;COUNT=4\n")},
     "2026-03-27 00:00", "2026-04-01 00:00",
     {"03-27 02:30 (01:30Z)-03:30 Backup", "03-28 02:30 (01:30Z)-03:30 Backup", "03-29 03:30 (01:30Z)-04:30 Backup",
      "03-30 02:30 (00:30Z)-03:30 Backup"},
     true},
    // The autumn change: 02:30 happens twice, the first is meant.
    {"Europe/Berlin", {vevent("twice", "Twice", "DTSTART:20261025T023000\nDURATION:PT30M\n")}, "2026-10-25 00:00",
     "2026-10-26 00:00", {"10-25 02:30 (00:30Z)-02:00 Twice"}},
    // Santiago jumps at midnight: all-day events on and after the change are there, in their days.
    {"America/Santiago",
     {vevent("d5", "Saturday", "DTSTART;VALUE=DATE:20260905\nDTEND;VALUE=DATE:20260906\n"),
      vevent("d6", "Sunday", "DTSTART;VALUE=DATE:20260906\nDTEND;VALUE=DATE:20260907\n"),
      vevent("d7", "Monday", "DTSTART;VALUE=DATE:20260907\nDTEND;VALUE=DATE:20260908\n")},
     "2026-09-05 00:00", "2026-09-08 00:00",
     {"09-05 00:00 (04:00Z)-01:00 Saturday all-day", "09-06 01:00 (04:00Z)-00:00 Sunday all-day",
      "09-07 00:00 (03:00Z)-00:00 Monday all-day"}},
    // A range starting on the change day holds that day's events only.
    {"America/Santiago",
     {vevent("d5", "Saturday", "DTSTART;VALUE=DATE:20260905\nDTEND;VALUE=DATE:20260906\n"),
      vevent("d6", "Sunday", "DTSTART;VALUE=DATE:20260906\nDTEND;VALUE=DATE:20260907\n"),
      vevent("d7", "Monday", "DTSTART;VALUE=DATE:20260907\nDTEND;VALUE=DATE:20260908\n")},
     "2026-09-06 00:00", "2026-09-07 00:00", {"09-06 01:00 (04:00Z)-00:00 Sunday all-day"}},
    // A New York time without a VTIMEZONE, seen from Berlin, on the day New York changes.
    {"Europe/Berlin",
     {vevent("ny", "NY call", "DTSTART;TZID=America/New_York:20260308T100000\nDURATION:PT1H\n"),
      vevent("nyn", "NY night", "DTSTART;TZID=America/New_York:20260307T023000\nDURATION:PT15M\n"
                                "RRULE:FREQ=DAILY;COUNT=3\n")},
     "2026-03-07 00:00", "2026-03-10 00:00",
     {"03-07 08:30 (07:30Z)-08:45 NY night", "03-08 08:30 (07:30Z)-08:45 NY night", "03-08 15:00 (14:00Z)-16:00 NY call",
      "03-09 07:30 (06:30Z)-07:45 NY night"}},
};

TEST_F(CalendarFiles, EventsAroundClockChangesInBerlinNewYorkAndSantiago) {
    for (const ClockChangeCase &c : kClockChanges) {
        ZoneScope zone(c.zone);
        QDir(root).removeRecursively();
        for (std::size_t i = 0; i < c.events.size(); ++i) put(QString("home/case%1.ics").arg(i), ics(c.events[i]));
        EXPECT_EQ(lines(CalendarStore(root).events(wall(c.from), wall(c.to))), c.expected) << c.zone << " " << c.from;
    }
}

// khal reads the same fixtures and lists the same events at the same times.
TEST_F(CalendarFiles, KhalListsWhatTheStoreListsAroundClockChanges) {
    const QString khal = QStandardPaths::findExecutable("khal");
    if (khal.isEmpty()) GTEST_SKIP() << "khal is not installed";
    for (const ClockChangeCase &c : kClockChanges) {
        ZoneScope zone(c.zone);
        QDir(root).removeRecursively();
        for (std::size_t i = 0; i < c.events.size(); ++i) put(QString("home/case%1.ics").arg(i), ics(c.events[i]));
        QStringList ours;
        for (const CalendarEvent &e : CalendarStore(root).events(wall(c.from), wall(c.to)))
            ours << (e.allDay ? e.start.toLocalTime().toString("yyyy-MM-dd") + " " + *e.title
                              : e.start.toLocalTime().toString("yyyy-MM-dd HH:mm") + " " + *e.title);
        const QString config = dir.filePath("khal.conf");
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[calendars]\n[[home]]\npath = " + QFile::encodeName(root + "/home") +
                "\ntype = calendar\n[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\ndefault_timezone = " +
                QByteArray(c.zone) + "\nlocal_timezone = " + QByteArray(c.zone) + "\n");
        f.close();
        test::RunOptions options;
        options.env.insert("TZ", c.zone);
        options.env.insert("HOME", dir.path());
        options.env.insert("XDG_DATA_HOME", dir.filePath("khal-data"));
        options.timeout = 120s;
        options.mergeChannels = true;
        // khal's end date is the last day listed.
        const QDate from = QDateTime::fromString(c.from, "yyyy-MM-dd HH:mm").date();
        const QDate last = QDateTime::fromString(c.to, "yyyy-MM-dd HH:mm").date().addDays(-1);
        const test::ProcessResult r =
            test::runProcess(khal, {"-c", config, "list", "--day-format", "", "--format", "{start} {title}",
                                    from.toString("yyyy-MM-dd"), last.toString("yyyy-MM-dd")},
                             options);
        ASSERT_EQ(r.exitCode, 0) << r.out.toStdString();
        QStringList theirs = QString::fromUtf8(r.out).split(u'\n', Qt::SkipEmptyParts);
        if (c.khalShowsWrittenTime) {
            // The same events on the same days; the skipped hour's time is where the two differ.
            for (QString &l : theirs) l = l.left(10) + l.mid(16);
            for (QString &l : ours) l = l.left(10) + l.mid(16);
        }
        EXPECT_EQ(theirs, ours) << c.zone << " " << c.from;
    }
}

TEST_F(CalendarFiles, HostileRulesAndZonesAreAnsweredBesideNormalEvents) {
    ZoneScope zone("Europe/Berlin");
    put("home/normal.ics", ics(vevent("normal", "Dentist", "DTSTART:20260720T080000Z\nDTEND:20260720T090000Z\n")));
    // A rule no day satisfies, a rule without end from years ago, one event with 40 rules.
    put("home/feb30.ics", ics(vevent("feb30", "Feb 30", "DTSTART:20260101T000000\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\n")));
    put("home/endless.ics", ics(vevent("endless", "Endless", "DTSTART:20200101T000000Z\nRRULE:FREQ=SECONDLY\n")));
    QByteArray forty;
    for (int i = 0; i < 40; ++i) forty += "RRULE:FREQ=SECONDLY;INTERVAL=" + QByteArray::number(i + 1) + "\n";
    put("home/forty.ics", ics(vevent("forty", "Forty", "DTSTART:20260101T000000Z\n" + forty)));
    // A time zone whose standard part repeats every second, and one that never matches a day.
    put("home/zone.ics",
        ics("BEGIN:VTIMEZONE\nTZID:Evil\nBEGIN:STANDARD\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nDTSTART:"
            "19700101T000000\n"
            "RRULE:FREQ=SECONDLY\nEND:STANDARD\nEND:VTIMEZONE\nBEGIN:VTIMEZONE\nTZID:Never\nBEGIN:STANDARD\n"
            "TZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nDTSTART:19700101T000000\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\n"
            "END:STANDARD\nEND:VTIMEZONE\n" +
            vevent("zoned", "Zoned", "DTSTART;TZID=Evil:20260721T100000\nDURATION:PT1H\n") +
            vevent("never", "Never", "DTSTART;TZID=Never:20260722T100000\nDURATION:PT1H\n")));
    ExpansionLimits limits;
    limits.callSteps = 800;
    limits.firstShare = 2;
    limits.seriesSteps = 100;
    limits.maxOccurrences = 100;
    const EventList list = CalendarStore(root, {}, limits).listEvents(wall("2026-01-01 00:00"), wall("2027-01-01 00:00"));
    // The second-by-second series fill what the single events leave of the answer, counted; the single
    // events are all there.
    EXPECT_EQ(list.events.size(), 100u);
    EXPECT_FALSE(list.truncated);
    ASSERT_EQ(list.listedInPart.size(), 2u);
    EXPECT_EQ(list.listedInPart[0].title, "Endless");
    EXPECT_EQ(list.listedInPart[1].title, "Forty");
    const QStringList got = lines(list.events);
    EXPECT_TRUE(got.contains("07-20 10:00 (08:00Z)-11:00 Dentist")) << got.join('\n').left(2000).toStdString();
    // Zones that cannot be bounded are read as the local zone, like a floating time.
    EXPECT_TRUE(got.contains("07-21 10:00 (08:00Z)-11:00 Zoned"));
    EXPECT_TRUE(got.contains("07-22 10:00 (08:00Z)-11:00 Never"));
    EXPECT_EQ(got.filter("Feb 30"), QStringList{"01-01 00:00 (23:00Z)-00:00 Feb 30"}); // its start only
}

// Rules that rarely or never fall on a day: libical would search years for each next one, so they are
// recognised first; what they do yield stays as libical reads them.
TEST_F(CalendarFiles, RulesThatRarelyOrNeverMatchYieldWhatTheySay) {
    ZoneScope zone("Europe/Berlin");
    const struct {
        const char *rule;
        QStringList expected; // 2026, from a start on Sunday 02-01 10:00 (itself the first)
    } cases[] = {
        {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=6", {"02-01 10:00"}},
        {"FREQ=MONTHLY;BYDAY=5FR;BYMONTHDAY=1", {"02-01 10:00"}},
        {"FREQ=YEARLY;BYMONTHDAY=30", {"02-01 10:00"}},
        {"FREQ=MONTHLY;INTERVAL=12;BYMONTHDAY=31", {"02-01 10:00"}},
        {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", {"02-01 10:00"}},
        {"FREQ=YEARLY;BYDAY=20MO", {"02-01 10:00", "05-18 10:00"}},
        {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;UNTIL=20260401T000000", {"02-01 10:00", "02-27 10:00", "03-31 10:00"}},
        // Hourly on one night only, and that night's 02:00 is skipped by the clock: 03:00.
        {"FREQ=HOURLY;BYMONTH=3;BYMONTHDAY=29;BYHOUR=2", {"02-01 10:00", "03-29 03:00"}},
    };
    for (const auto &c : cases) {
        QDir(root).removeRecursively();
        put("home/rule.ics", ics(vevent("rule", "R", "DTSTART:20260201T100000\nRRULE:" + QByteArray(c.rule) + "\n")));
        QStringList got;
        for (const CalendarEvent &e : CalendarStore(root).events(wall("2026-01-01 00:00"), wall("2027-01-01 00:00")))
            got << e.start.toLocalTime().toString("MM-dd HH:mm");
        EXPECT_EQ(got, c.expected) << c.rule;
    }
}

TEST_F(CalendarFiles, ASeriesBeyondItsShareOfTheBudgetIsSkippedAndNamed) {
    ZoneScope zone("Europe/Berlin");
    put("home/normal.ics", ics(vevent("normal", "Dentist", "DTSTART:20260720T080000Z\nDTEND:20260720T090000Z\n")));
    // A count forces the walk from 1900: far more steps than its share allows.
    put("home/old.ics", ics(vevent("old", "Old standup", "DTSTART:19000101T090000Z\nDURATION:PT15M\n"
                                                         "RRULE:FREQ=DAILY;COUNT=100000\n")));
    put("home/weekly.ics",
        ics(vevent("weekly", "Weekly", "DTSTART:20260706T090000Z\nDURATION:PT15M\nRRULE:FREQ=WEEKLY\n")));
    ExpansionLimits limits;
    limits.callSteps = 160;
    limits.firstShare = 1;
    limits.seriesSteps = 6;
    const EventList list = CalendarStore(root, {}, limits).listEvents(wall("2026-07-20 00:00"), wall("2026-07-21 00:00"));
    EXPECT_EQ(lines(list.events), (QStringList{"07-20 10:00 (08:00Z)-11:00 Dentist", "07-20 11:00 (09:00Z)-11:15 Weekly"}));
    EXPECT_EQ(list.costly, QStringList{"Old standup (home)"});
    EXPECT_TRUE(list.outOfTime.isEmpty());
    // With the call's budget spent, every series is left out unreached, never called costly; single
    // events are still read.
    limits.callSteps = 0;
    const EventList spent = CalendarStore(root, {}, limits).listEvents(wall("2026-07-20 00:00"), wall("2026-07-21 00:00"));
    EXPECT_EQ(lines(spent.events), QStringList{"07-20 10:00 (08:00Z)-11:00 Dentist"});
    EXPECT_TRUE(spent.costly.isEmpty());
    EXPECT_EQ(spent.outOfTime, (QStringList{"Old standup (home)", "Weekly (home)"}));
}

TEST_F(CalendarFiles, ExcludedDatesAndBigTextsAreBounded) {
    ZoneScope zone("Europe/Berlin");
    QByteArray exdates;
    for (int m = 0; m < 60; ++m)
        if (m != 7 && m != 42) exdates += "EXDATE:20260720T08" + QByteArray::number(m).rightJustified(2, '0') + "00Z\n";
    put("home/minutes.ics", ics(vevent("minutes", "Tick", "DTSTART:20260720T080000Z\nRRULE:FREQ=MINUTELY;COUNT=60\n" + exdates)));
    EXPECT_EQ(lines(CalendarStore(root).events(wall("2026-07-20 00:00"), wall("2026-07-21 00:00"))),
              (QStringList{"07-20 10:07 (08:07Z)-10:07 Tick", "07-20 10:42 (08:42Z)-10:42 Tick"}));
    // Megabytes of notes in each event, which no answer shows: they cost the answer nothing. A title
    // of megabytes is cut to what an answer shows.
    QDir(root).removeRecursively();
    const QByteArray notes(600 * 1024, 'n');
    for (int i = 0; i < 4; ++i)
        put(QString("home/big%1.ics").arg(i),
            ics(vevent("big" + QByteArray::number(i), "Big", "DTSTART:2026072" + QByteArray::number(i) +
                                                                 "T080000Z\nDURATION:PT1H\nDESCRIPTION:" + notes + "\n")));
    put("home/title.ics", ics(vevent("title", QByteArray(3900 * 1024, 't'), "DTSTART:20260720T070000Z\n")));
    ExpansionLimits limits;
    limits.maxTextBytes = 64 * 1024;
    const EventList list = CalendarStore(root, {}, limits).listEvents(wall("2026-07-20 00:00"), wall("2026-07-25 00:00"));
    ASSERT_EQ(list.events.size(), 5u);
    EXPECT_FALSE(list.truncated);
    EXPECT_EQ(list.events[0].title->size(), 200);
    for (const CalendarEvent &e : list.events) EXPECT_FALSE(e.notes);
}

// A series written in UTC steps in UTC: seen from far east of it, the first hours of a range are there.
TEST_F(CalendarFiles, AFrequentUtcSeriesSeenFromTokyoStartsAtTheRange) {
    ZoneScope zone("Asia/Tokyo");
    put("home/hourly.ics", ics(vevent("hourly", "Hourly", "DTSTART:20260101T000000Z\nDURATION:PT5M\nRRULE:FREQ=HOURLY\n")));
    EXPECT_EQ(lines(CalendarStore(root).events(wall("2026-07-20 00:00"), wall("2026-07-20 03:00"))),
              (QStringList{"07-20 00:00 (15:00Z)-00:05 Hourly", "07-20 01:00 (16:00Z)-01:05 Hourly",
                           "07-20 02:00 (17:00Z)-02:05 Hourly"}));
}

TEST_F(CalendarFiles, LinksToDevicesAndPipesAreSkipped) {
    ZoneScope zone("Europe/Berlin");
    put("home/normal.ics", ics(vevent("normal", "Dentist", "DTSTART:20260720T080000Z\nDTEND:20260720T090000Z\n")));
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(root + "/home/zero.ics").constData()), 0);
    ASSERT_EQ(::symlink("/dev/urandom", QFile::encodeName(root + "/home/random.ics").constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/home/pipe.ics").constData(), 0600), 0);
    CalendarStore store(root);
    EXPECT_EQ(lines(store.events(wall("2026-07-20 00:00"), wall("2026-07-21 00:00"))),
              QStringList{"07-20 10:00 (08:00Z)-11:00 Dentist"});
    EventChange change;
    change.title = "Dentist (moved)";
    EXPECT_TRUE(store.update("normal", change).ok);
    EXPECT_FALSE(store.event("zero"));
}

// Files where a line-by-line reading and libical's differ: the edit lands on the event meant or nowhere.
TEST_F(CalendarFiles, EditsLandOnTheEventMeantWhateverTheFileLayout) {
    ZoneScope zone("Europe/Berlin");
    const QByteArray target = vevent("target", "Meant", "DTSTART:20260720T080000Z\nDTEND:20260720T090000Z\n");
    struct Case {
        const char *name;
        QByteArray file;
        QByteArray neighbour; // text that must stay as it is
    } cases[] = {
        {"byte order mark", "\xEF\xBB\xBF" + ics(target), {}},
        {"folded BEGIN",
         ics("BEGIN:VEV\n ENT\nUID:other\nDTSTAMP:20260101T000000Z\nSUMMARY:Neighbour\nDTSTART:20260721T080000Z\n"
             "END:VEVENT\n" + target),
         "BEGIN:VEV\r\n ENT\r\nUID:other\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Neighbour\r\n"},
        {"BEGIN with a parameter",
         ics("BEGIN;X-P=1:VEVENT\nUID:other\nDTSTAMP:20260101T000000Z\nSUMMARY:Neighbour\nDTSTART:20260721T080000Z\n"
             "END:VEVENT\n" + target),
         "BEGIN;X-P=1:VEVENT\r\nUID:other\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Neighbour\r\n"},
    };
    for (const Case &c : cases) {
        QDir(root).removeRecursively();
        put("home/file.ics", c.file);
        CalendarStore store(root);
        EventChange change;
        change.title = "Renamed";
        const StoreResult updated = store.update("target", change);
        const QByteArray after = read("home/file.ics");
        if (updated.ok) {
            EXPECT_EQ(store.event("target")->title, QString("Renamed")) << c.name;
            EXPECT_TRUE(after.contains("SUMMARY:Renamed")) << c.name;
        } else {
            EXPECT_EQ(after, c.file) << c.name; // refused: untouched
        }
        EXPECT_TRUE(after.contains(c.neighbour)) << c.name << "\n" << after.toStdString();
        const StoreResult removed = store.remove("target");
        const QByteArray last = read("home/file.ics");
        if (removed.ok) EXPECT_FALSE(store.event("target")) << c.name;
        else EXPECT_EQ(last, after) << c.name;
        EXPECT_TRUE(last.contains(c.neighbour)) << c.name;
        EXPECT_TRUE(updated.ok || !removed.ok) << c.name;
    }
    // The byte order mark case edits for real.
    QDir(root).removeRecursively();
    put("home/file.ics", "\xEF\xBB\xBF" + ics(target));
    EventChange change;
    change.title = "Renamed";
    ASSERT_TRUE(CalendarStore(root).update("target", change).ok);
    EXPECT_TRUE(read("home/file.ics").startsWith("\xEF\xBB\xBF" "BEGIN:VCALENDAR"));
    EXPECT_TRUE(CalendarStore(root).remove("target").ok);
    EXPECT_FALSE(CalendarStore(root).event("target"));
}

TEST_F(CalendarFiles, DeletingTheLastEventKeepsTheFileForItsOtherComponents) {
    ZoneScope zone("Europe/Berlin");
    put("home/mixed.ics", ics(vevent("ev", "Event", "DTSTART:20260720T080000Z\nDURATION:PT1H\n") +
                              "BEGIN:VTODO\nUID:todo\nDTSTAMP:20260101T000000Z\nSUMMARY:Buy milk\nEND:VTODO\n"));
    ASSERT_TRUE(CalendarStore(root).remove("ev").ok);
    const QByteArray after = read("home/mixed.ics");
    EXPECT_TRUE(after.contains("BEGIN:VTODO\r\nUID:todo\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Buy milk\r\nEND:VTODO"));
    EXPECT_FALSE(after.contains("VEVENT"));
}

TEST_F(CalendarFiles, WritesNeitherLibicalMarksNorControlCharacters) {
    ZoneScope zone("Europe/Berlin");
    // GEO is not a pair of numbers here: libical keeps it as an X-LIC-ERROR of its own.
    put("home/weekly.ics", ics(vevent("weekly", "Standup", "DTSTART:20260706T070000Z\nDURATION:PT30M\n"
                                                           "RRULE:FREQ=WEEKLY;COUNT=4\nGEO:not-a-place\n")));
    put("home/alarm.ics", ics(vevent("alarm", "Call", "DTSTART:20260720T080000Z\nDURATION:PT30M\n"
                                                      "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Soon\nTRIGGER:-PT5M\nEND:VALARM\n")));
    CalendarStore store(root);
    EventChange change;
    change.title = "Standup (late)";
    ASSERT_TRUE(store.update("weekly|20260713T070000Z", change).ok);
    EXPECT_FALSE(read("home/weekly.ics").contains("X-LIC")) << read("home/weekly.ics").toStdString();
    EXPECT_TRUE(read("home/weekly.ics").contains("GEO:not-a-place\r\n"));

    change.title = "Call\tnow";
    change.location = QString::fromUtf8("Room\0 2", 7);
    ASSERT_TRUE(store.update("alarm", change).ok);
    const QByteArray alarm = read("home/alarm.ics");
    EXPECT_LT(alarm.indexOf("SUMMARY:Callnow"), alarm.indexOf("BEGIN:VALARM")) << alarm.toStdString();
    EXPECT_LT(alarm.indexOf("LOCATION:Room 2"), alarm.indexOf("BEGIN:VALARM")) << alarm.toStdString();
    EXPECT_TRUE(alarm.contains("BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nEND:VEVENT"));

    const StoreResult made = store.create({QString::fromUtf8("Lunch\0 with Ana", 15), wall("2026-07-22 12:00"),
                                           wall("2026-07-22 13:00"), std::nullopt, QString("line one\nline\x01two")});
    ASSERT_TRUE(made.ok);
    EXPECT_EQ(made.event.title, QString("Lunch with Ana"));
    EXPECT_EQ(store.event(made.event.id)->title, QString("Lunch with Ana"));
    EXPECT_EQ(store.event(made.event.id)->notes, QString("line one\nlinetwo"));
}

TEST_F(CalendarFiles, AnotherProgramsChangeBetweenReadAndRenameIsKept) {
    ZoneScope zone("Europe/Berlin");
    const QByteArray original = ics(vevent("ev", "Event", "DTSTART:20260720T080000Z\nDURATION:PT1H\n"));
    put("home/ev.ics", original);
    CalendarStore store(root);
    int calls = 0;
    // Once: a sync adds a location the way such programs do (read, change, rename).
    store.setBeforeReplaceHook([&](const QString &path) {
        if (calls++ == 0) {
            QFile f(path + ".sync");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(original).replace("SUMMARY:Event", "SUMMARY:Event\r\nLOCATION:Synced"));
            f.close();
            ASSERT_EQ(::rename(QFile::encodeName(path + ".sync").constData(), QFile::encodeName(path).constData()), 0);
        }
    });
    EventChange change;
    change.title = "Renamed";
    ASSERT_TRUE(store.update("ev", change).ok);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(store.event("ev")->title, QString("Renamed"));
    EXPECT_EQ(store.event("ev")->location, QString("Synced"));

    // Always changing: the edit gives up and says so; the other program's copy stays.
    int n = 0;
    store.setBeforeReplaceHook([&](const QString &path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("X-SYNC:" + QByteArray::number(++n) + "\r\n");
    });
    change.title = "Again";
    const StoreResult r = store.update("ev", change);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.contains("changed")) << r.error.toStdString();
    EXPECT_FALSE(read("home/ev.ics").contains("Again"));
    EXPECT_TRUE(read("home/ev.ics").contains("X-SYNC:" + QByteArray::number(n)));
    EXPECT_FALSE(store.remove("ev").ok);
    EXPECT_TRUE(QFile::exists(root + "/home/ev.ics"));
}

TEST_F(CalendarFiles, AChangeRightAfterTheSaveIsNotReportedAsNothingChanged) {
    ZoneScope zone("Europe/Berlin");
    put("home/ev.ics", ics(vevent("ev", "Event", "DTSTART:20260720T080000Z\nDURATION:PT1H\n")));
    CalendarStore store(root);
    // A sync writes its own copy just after ours landed.
    store.setAfterReplaceHook([&](const QString &path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("X-SYNC:1\r\n");
    });
    EventChange change;
    change.title = "Renamed";
    const StoreResult r = store.update("ev", change);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.startsWith("the change was saved, but another program changed")) << r.error.toStdString();
    EXPECT_TRUE(read("home/ev.ics").contains("SUMMARY:Renamed"));
    EXPECT_TRUE(read("home/ev.ics").contains("X-SYNC:1"));
}

} // namespace
} // namespace wenlow::calendar

// The calendar layer telling the truth: rule ends and week numbers as iCalendar defines them, writes
// that never lose another program's copy, and never into a folder that is not a calendar.
#include "calendar/calendar_store.h"
#include "calendar/expansion.h"
#include "platform/time_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

namespace wenlow::calendar {
namespace {

// Berlin. Set before anything reads the zone.
const bool kZoneFixed = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return true;
}();

QByteArray ics(const QByteArray &body) {
    QByteArray b = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Test//Fixture//EN\n" + body + "END:VCALENDAR\n";
    return b.replace("\n", "\r\n");
}
QByteArray vevent(const QByteArray &uid, const QByteArray &rest) {
    return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20260101T000000Z\nSUMMARY:" + uid + "\n" + rest + "END:VEVENT\n";
}
QDateTime wall(const char *text) {
    const QString t = QString::fromLatin1(text);
    return wallClockInstant(QDate::fromString(t.left(10), "yyyy-MM-dd"), QTime::fromString(t.mid(11), "HH:mm"));
}

class CalendarTruth : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString root = dir.filePath("calendars");

    void SetUp() override { ASSERT_TRUE(kZoneFixed); }
    QString put(const QString &rel, const QByteArray &bytes) {
        const QString path = root + u'/' + rel;
        QDir().mkpath(path.section(u'/', 0, -2));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }
    QByteArray read(const QString &rel) {
        QFile f(root + u'/' + rel);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The ids of the events in [from, to).
    QStringList ids(const CalendarStore &store, const char *from, const char *to) {
        QStringList out;
        for (const CalendarEvent &e : store.events(wall(from), wall(to))) out << e.id;
        return out;
    }
};

// RFC 5545: UNTIL is an instant, and a start at it is the last occurrence. Seen in the event's own
// zone, the wall clock and the instant differ by the zone's offset.
TEST_F(CalendarTruth, UntilIsAnInclusiveInstant) {
    struct Case {
        const char *name;
        QByteArray rule;
        QStringList occurrences; // UTC keys
        const char *notAnOccurrence;
    };
    const Case cases[] = {
        {"Berlin, until the last start exactly",
         "DTSTART;TZID=Europe/Berlin:20261116T190000\nDURATION:PT1H\nRRULE:FREQ=WEEKLY;UNTIL=20261214T180000Z\n",
         {"20261116T180000Z", "20261123T180000Z", "20261130T180000Z", "20261207T180000Z", "20261214T180000Z"},
         "20261221T180000Z"},
        {"New York, until before the last wall-clock start",
         "DTSTART;TZID=America/New_York:20261116T190000\nDURATION:PT1H\nRRULE:FREQ=WEEKLY;UNTIL=20261214T220000Z\n",
         {"20261117T000000Z", "20261124T000000Z", "20261201T000000Z", "20261208T000000Z"}, "20261215T000000Z"},
        {"hourly in Berlin",
         "DTSTART;TZID=Europe/Berlin:20261116T190000\nDURATION:PT30M\nRRULE:FREQ=HOURLY;INTERVAL=12;UNTIL=20261117T180000Z\n",
         {"20261116T180000Z", "20261117T060000Z", "20261117T180000Z"}, "20261118T060000Z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(root).removeRecursively();
        put("home/series.ics", ics(vevent("series", c.rule)));
        CalendarStore store(root);
        QStringList expected;
        for (const QString &k : c.occurrences) expected << "series|" + k;
        EXPECT_EQ(ids(store, "2026-11-01 00:00", "2027-01-01 00:00"), expected);
        EXPECT_FALSE(store.event(QStringLiteral("series|") + c.notAnOccurrence));
        // The last occurrence can be removed; no change is made for one the rule does not have.
        EXPECT_TRUE(store.remove(expected.last()).ok);
        EXPECT_EQ(ids(store, "2026-11-01 00:00", "2027-01-01 00:00"), expected.mid(0, expected.size() - 1));
        EventChange change;
        change.title = "phantom";
        EXPECT_FALSE(store.update(QStringLiteral("series|") + c.notAnOccurrence, change).ok);
        EXPECT_FALSE(read("home/series.ics").contains("phantom"));
    }
}

// "Monday of week 1" lies in late December or early January; nothing else is on it, whatever the
// range's start.
TEST_F(CalendarTruth, WeekNumbersGiveOnlyTheirDays) {
    put("home/weekly.ics", ics(vevent("kickoff", "DTSTART;TZID=Europe/Berlin:20210104T090000\nDURATION:PT1H\n"
                                                 "RRULE:FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO\n")));
    put("home/last.ics", ics(vevent("review", "DTSTART;TZID=Europe/Berlin:20211227T090000\nDURATION:PT1H\n"
                                              "RRULE:FREQ=YEARLY;BYWEEKNO=-1;BYDAY=MO\n")));
    CalendarStore store(root);
    const std::map<std::pair<const char *, const char *>, QStringList> ranges = {
        {{"2026-12-20 00:00", "2027-01-20 00:00"}, {"review|20261228T080000Z", "kickoff|20270104T080000Z"}},
        {{"2025-12-20 00:00", "2026-01-20 00:00"}, {"review|20251222T080000Z", "kickoff|20251229T080000Z"}},
        {{"2027-12-27 00:00", "2028-01-20 00:00"}, {"review|20271227T080000Z", "kickoff|20280103T080000Z"}},
    };
    for (const auto &[range, expected] : ranges) {
        SCOPED_TRACE(range.first);
        EXPECT_EQ(ids(store, range.first, range.second), expected);
    }
}

// On some file systems another program's rename shows as no file at all for a moment: the lookup
// looks again rather than answer that the event does not exist.
TEST_F(CalendarTruth, AFileMissingForAMomentIsLookedForAgain) {
    const QString path = put("home/lunch.ics", ics(vevent("lunch", "DTSTART:20260720T100000Z\nDURATION:PT1H\n")));
    const QString aside = root + "/home/.sync-tmp";
    int reads = 0;
    detail::setLookupReadHookForTests([&](const QString &p) {
        if (p != path) return;
        ++reads;
        if (reads == 1) QFile::rename(path, aside); // the other program's rename begins
        if (reads == 2) QFile::rename(aside, path); // and lands
    });
    CalendarStore store(root);
    EventChange change;
    change.title = "Lunch with Ana";
    const StoreResult r = store.update("lunch", change);
    detail::setLookupReadHookForTests({});
    EXPECT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_TRUE(read("home/lunch.ics").contains("SUMMARY:Lunch with Ana"));
}

// A name at the file system's limit: the temporary beside it must not make it too long.
TEST_F(CalendarTruth, AnEventWithTheLongestFileNameCanBeChanged) {
    const QString name = QString(251, u'x') + ".ics";
    put("home/" + name, ics(vevent("long", "DTSTART:20260720T100000Z\nDURATION:PT1H\n")));
    CalendarStore store(root);
    EventChange change;
    change.title = "renamed";
    const StoreResult updated = store.update("long", change);
    EXPECT_TRUE(updated.ok) << updated.error.toStdString();
    const StoreResult removed = store.remove("long");
    EXPECT_TRUE(removed.ok) << removed.error.toStdString();
    EXPECT_EQ(QDir(root + "/home").entryList(QDir::Files | QDir::Hidden), QStringList{});
}

// However the folder was set (by hand, to ~/Documents), a subfolder holding more than events is no
// calendar: nothing is created or changed in it, and the answer names what stands in the way.
TEST_F(CalendarTruth, NeverWritesIntoAFolderThatIsNotACalendar) {
    put("Invoices/invoice-2026.pdf", "%PDF");
    put("Invoices/booking.ics", ics(vevent("booking", "DTSTART:20260720T100000Z\nDURATION:PT1H\n")));
    const EventDraft draft{"Review", wall("2026-07-24 15:00"), wall("2026-07-24 15:30"), {}, {}};
    const StoreResult refused = CalendarStore(root).create(draft);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.contains("invoice-2026.pdf")) << refused.error.toStdString();
    EXPECT_EQ(QDir(root + "/Invoices").entryList(QDir::Files).size(), 2);

    EventChange change;
    change.title = "changed";
    const StoreResult notUpdated = CalendarStore(root).update("booking", change);
    EXPECT_FALSE(notUpdated.ok);
    EXPECT_TRUE(notUpdated.error.contains("invoice-2026.pdf")) << notUpdated.error.toStdString();
    EXPECT_FALSE(CalendarStore(root).remove("booking").ok);
    EXPECT_FALSE(read("Invoices/booking.ics").contains("changed"));

    // A real calendar beside it (sorted after it) gets the new event; editors' backups and our own
    // kept copies in it are no reason to refuse.
    put("personal/displayname", "Personal");
    put("personal/old.ics~", "backup");
    put("personal/.wenlow-1a2b3c.tmp", "kept");
    const StoreResult created = CalendarStore(root).create(draft);
    ASSERT_TRUE(created.ok) << created.error.toStdString();
    EXPECT_EQ(created.event.calendar, "personal");
}

// RFC 5545 lines end in CRLF: new files are written so, and a rewritten file keeps its own line ends.
TEST_F(CalendarTruth, LineEndsAreCrlfInNewFilesAndKeptInRewrittenOnes) {
    const auto bareLineFeeds = [](const QByteArray &bytes) {
        int n = 0;
        for (qsizetype i = 0; i < bytes.size(); ++i) n += bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r');
        return n;
    };
    put("home/displayname", "Home");
    CalendarStore store(root);
    EventDraft draft{"Review\nwith notes", wall("2026-07-24 15:00"), wall("2026-07-24 15:30"), QString("Room 1"),
                     QString("line one\nline two")};
    const StoreResult created = store.create(draft);
    ASSERT_TRUE(created.ok) << created.error.toStdString();
    const QByteArray made = read("home/" + created.event.id + ".ics");
    EXPECT_TRUE(made.contains("\r\n"));
    EXPECT_EQ(bareLineFeeds(made), 0) << made.toStdString();

    QByteArray lf = ics(vevent("lf", "DTSTART:20260720T100000Z\nDURATION:PT1H\nRRULE:FREQ=DAILY;COUNT=3\n"));
    lf.replace("\r\n", "\n");
    put("home/lf.ics", lf);
    put("home/crlf.ics", ics(vevent("crlf", "DTSTART:20260720T100000Z\nDURATION:PT1H\nRRULE:FREQ=DAILY;COUNT=3\n")));
    EventChange change;
    change.title = "changed";
    change.location = "Room 2";
    for (const char *uid : {"lf", "crlf"}) {
        SCOPED_TRACE(uid);
        const QString id = QString::fromLatin1(uid);
        // An overriding instance appended, then edited in place; an excluded date added.
        ASSERT_TRUE(store.update(id + "|20260721T100000Z", change).ok);
        change.title = "changed again";
        ASSERT_TRUE(store.update(id + "|20260721T100000Z", change).ok);
        ASSERT_TRUE(store.remove(id + "|20260722T100000Z").ok);
    }
    const QByteArray lfAfter = read("home/lf.ics"), crlfAfter = read("home/crlf.ics");
    EXPECT_TRUE(lfAfter.contains("RECURRENCE-ID") && crlfAfter.contains("RECURRENCE-ID"));
    EXPECT_TRUE(lfAfter.contains("EXDATE") && crlfAfter.contains("EXDATE"));
    EXPECT_FALSE(lfAfter.contains('\r')) << lfAfter.toStdString();
    EXPECT_EQ(bareLineFeeds(crlfAfter), 0) << crlfAfter.toStdString();
}

} // namespace
} // namespace wenlow::calendar

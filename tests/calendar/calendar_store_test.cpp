// The calendar layer on small vdir fixtures, seen from a fixed time zone.
#include "calendar/calendar_store.h"
#include "platform/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace wenlow::calendar {
namespace {

// Berlin: UTC+2 in July. Set before anything reads the zone.
const bool kZoneFixed = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // The lambda runs while static objects are set up, before any test body, so every QDateTime
    // built or converted later already sees Berlin as the local zone.
    return true;
}();

QByteArray ics(const QByteArray &body) {
    QByteArray b = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Fixture//EN\r\n" + body + "END:VCALENDAR\r\n";
    // The header already ends its lines in CRLF, so the first replace turns its "\r\n" into
    // "\r\r\n" and the second turns it back. For example, "VERSION:2.0\r\n" becomes
    // "VERSION:2.0\r\r\n" and then "VERSION:2.0\r\n", while a body line "UID:x\n" ends up as
    // "UID:x\r\n".
    return b.replace("\n", "\r\n").replace("\r\r\n", "\r\n");
}

const QByteArray kPlain = ics("BEGIN:VEVENT\nUID:plain-1\nDTSTAMP:20260701T000000Z\nSUMMARY:Dentist\n"
                              "LOCATION:Main St 1\nDESCRIPTION:bring the card\n"
                              "DTSTART;TZID=Europe/Berlin:20260720T100000\nDTEND;TZID=Europe/Berlin:20260720T110000\n"
                              "END:VEVENT\n");
const QByteArray kAllDay = ics("BEGIN:VEVENT\nUID:allday-1\nDTSTAMP:20260701T000000Z\nSUMMARY:Holiday\n"
                               "DTSTART;VALUE=DATE:20260721\nDTEND;VALUE=DATE:20260722\nEND:VEVENT\n");
// Six Mondays from 07-06 at 09:00 Berlin: 07-06, 07-13, 07-20, 07-27, 08-03 and 08-10. 07-13 is
// excluded, and the second VEVENT replaces the 07-20 occurrence with one at 14:00 and a new title.
const QByteArray kWeekly = ics("BEGIN:VEVENT\nUID:weekly-1\nDTSTAMP:20260701T000000Z\nSUMMARY:Standup\n"
                               "DTSTART;TZID=Europe/Berlin:20260706T090000\nDTEND;TZID=Europe/Berlin:20260706T093000\n"
                               "RRULE:FREQ=WEEKLY;COUNT=6\nEXDATE;TZID=Europe/Berlin:20260713T090000\nEND:VEVENT\n"
                               "BEGIN:VEVENT\nUID:weekly-1\nDTSTAMP:20260701T000000Z\nSUMMARY:Standup (moved)\n"
                               "RECURRENCE-ID;TZID=Europe/Berlin:20260720T090000\n"
                               "DTSTART;TZID=Europe/Berlin:20260720T140000\nDTEND;TZID=Europe/Berlin:20260720T143000\n"
                               "END:VEVENT\n");
// New York in July is UTC-4: 10:00 there is 16:00 in Berlin. The zone comes with the file.
const QByteArray kNewYork = ics("BEGIN:VTIMEZONE\nTZID:US-Eastern\nBEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\n"
                                "TZOFFSETTO:-0400\nDTSTART:20070311T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\n"
                                "END:DAYLIGHT\nBEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\n"
                                "DTSTART:20071104T020000\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\n"
                                "END:VTIMEZONE\nBEGIN:VEVENT\nUID:ny-1\nDTSTAMP:20260701T000000Z\nSUMMARY:NY call\n"
                                "DTSTART;TZID=US-Eastern:20260722T100000\nDURATION:PT45M\nEND:VEVENT\n");
// The listing shows 08:00Z as 10:00 Berlin. The X- property with a parameter and an escaped comma,
// and the alarm, are what the untouched-content test expects to find unchanged after an edit.
const QByteArray kUtc = ics("BEGIN:VEVENT\nUID:utc-1\nDTSTAMP:20260701T000000Z\nSUMMARY:Deploy\n"
                            "DTSTART:20260722T080000Z\nDTEND:20260722T090000Z\n"
                            "X-WENLOW-TEST;X-PARAM=1:keep me\\, exactly\nBEGIN:VALARM\nACTION:DISPLAY\n"
                            "DESCRIPTION:Reminder\nTRIGGER:-PT15M\nEND:VALARM\nEND:VEVENT\n");
// Start and end carry no zone and no Z, and the listing shows them at 12:00 local, the same clock
// time as written.
const QByteArray kFloating = ics("BEGIN:VEVENT\nUID:float-1\nDTSTAMP:20260701T000000Z\nSUMMARY:Lunch\n"
                                 "DTSTART:20260723T120000\nDTEND:20260723T130000\nEND:VEVENT\n");

class CalendarStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The calendars sit one level below the temporary folder, so tests can make sibling folders
    // such as "outside", "missing" and "empty" that are not part of the store.
    QString root = dir.filePath("calendars");

    void SetUp() override {
        // Reading the flag makes each test depend on the zone initializer. The initializer always
        // returns true.
        ASSERT_TRUE(kZoneFixed);
        put("home/plain-1.ics", kPlain);
        put("home/allday-1.ics", kAllDay);
        put("home/weekly-1.ics", kWeekly);
        put("work/ny-1.ics", kNewYork);
        put("work/utc-1.ics", kUtc);
        put("work/float-1.ics", kFloating);
        // Neither the unparseable file nor the "~" backup adds a line to the listing: the default
        // range lists exactly eight events.
        put("work/broken.ics", "this is not a calendar");
        put("work/utc-1.ics~", "an editor's backup: neither listed nor in the way of changes");
    }
    void put(const QString &rel, const QByteArray &bytes) {
        const QString path = root + u'/' + rel;
        QDir().mkpath(path.section(u'/', 0, -2));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray read(const QString &rel) {
        QFile f(root + u'/' + rel);
        // An unreadable file gives an empty array, so later contains() checks fail instead of
        // reading stale bytes.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QDateTime local(const char *text) {
        // A format with no zone part gives a local-time value, which in this test's zone means
        // Berlin.
        return QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm"));
    }
    // "title | start – end | calendar [| all-day]" in local time: one line per event.
    QStringList listing(const CalendarStore &store, const char *from = "2026-07-06 00:00", const char *to = "2026-08-01 00:00") {
        QStringList out;
        // Each line comes from events() over the given span, in the order the store returns them.
        for (const CalendarEvent &e : store.events(local(from), local(to)))
            out << e.title.value_or("(none)") + " | " + e.start.toLocalTime().toString("MM-dd HH:mm") + " – " +
                       e.end.toLocalTime().toString("MM-dd HH:mm") + " | " + e.calendar + (e.allDay ? " | all-day" : "");
        return out;
    }
};

TEST_F(CalendarStoreTest, ListsEveryKindOfEventInTheCurrentZone) {
    CalendarStore store(root);
    EXPECT_EQ(store.access(), CalendarAccess::Full);
    EXPECT_EQ(store.calendars(), (QStringList{"home", "work"}));
    // The lines are in start order across both calendars, and the all-day Holiday runs from local
    // midnight to the next midnight.
    EXPECT_EQ(listing(store), (QStringList{
                                  "Standup | 07-06 09:00 – 07-06 09:30 | home",
                                  // 07-13 is excluded; 07-20 is overridden and moved to the afternoon.
                                  "Dentist | 07-20 10:00 – 07-20 11:00 | home",
                                  "Standup (moved) | 07-20 14:00 – 07-20 14:30 | home",
                                  "Holiday | 07-21 00:00 – 07-22 00:00 | home | all-day",
                                  "Deploy | 07-22 10:00 – 07-22 11:00 | work",
                                  "NY call | 07-22 16:00 – 07-22 16:45 | work",
                                  "Lunch | 07-23 12:00 – 07-23 13:00 | work",
                                  "Standup | 07-27 09:00 – 07-27 09:30 | home",
                              }));
    // The range cuts: an event overlapping its start is in, one starting at its end is out.
    EXPECT_EQ(listing(store, "2026-07-20 10:30", "2026-07-20 14:00"),
              (QStringList{"Dentist | 07-20 10:00 – 07-20 11:00 | home"}));

    const std::optional<CalendarEvent> plain = store.event("plain-1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->location, QString("Main St 1"));
    EXPECT_EQ(plain->notes, QString("bring the card"));
    const std::vector<CalendarEvent> weekly = store.events(local("2026-07-27 00:00"), local("2026-07-28 00:00"));
    ASSERT_EQ(weekly.size(), 1u);
    // An occurrence id is the UID, a '|', and the occurrence's original start in UTC. 09:00 Berlin
    // in July (UTC+2) gives 070000Z.
    EXPECT_EQ(weekly[0].id, "weekly-1|20260727T070000Z");
    EXPECT_TRUE(store.event(weekly[0].id));
    // 07-28 is a Tuesday, and the series falls only on Mondays.
    EXPECT_FALSE(store.event("weekly-1|20260728T070000Z")); // no occurrence then
    EXPECT_FALSE(store.event("nope"));
}

TEST_F(CalendarStoreTest, ChangesOneOccurrenceOnly) {
    CalendarStore store(root);
    // Rename and move the 07-27 standup: an overriding instance, the series stays.
    EventChange change;
    change.title = "Standup (late)";
    change.start = local("2026-07-27 11:00");
    change.end = local("2026-07-27 11:15");
    // The id names the occurrence by its original start, so the change becomes an override, and
    // 08-03 and 08-10 keep their series times.
    const StoreResult r = store.update("weekly-1|20260727T070000Z", change);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.event.title, QString("Standup (late)"));
    EXPECT_EQ(listing(store, "2026-07-27 00:00", "2026-08-11 00:00"),
              (QStringList{"Standup (late) | 07-27 11:00 – 07-27 11:15 | home",
                           "Standup | 08-03 09:00 – 08-03 09:30 | home", "Standup | 08-10 09:00 – 08-10 09:30 | home"}));
    // The changed occurrence keeps its id; it can be changed again and removed.
    EXPECT_EQ(store.event("weekly-1|20260727T070000Z")->title, QString("Standup (late)"));
    ASSERT_TRUE(store.remove("weekly-1|20260727T070000Z").ok);
    ASSERT_TRUE(store.remove("weekly-1|20260706T070000Z").ok);
    // Both removals are gone from the listing: the 07-27 override, and with it its occurrence, and
    // the 07-06 occurrence. The earlier 07-20 override stays.
    EXPECT_EQ(listing(store, "2026-07-01 00:00", "2026-08-11 00:00").filter("Standup"),
              (QStringList{"Standup (moved) | 07-20 14:00 – 07-20 14:30 | home",
                           "Standup | 08-03 09:00 – 08-03 09:30 | home", "Standup | 08-10 09:00 – 08-10 09:30 | home"}));
    EXPECT_TRUE(read("home/weekly-1.ics").contains("EXDATE;TZID=Europe/Berlin:20260706T090000"));

    // A single event: moved in place; removed with its file.
    EventChange move;
    move.start = local("2026-07-20 12:00");
    move.end = local("2026-07-20 13:00");
    ASSERT_TRUE(store.update("plain-1", move).ok);
    // The new start is written back in the event's original TZID form, not as UTC.
    EXPECT_TRUE(read("home/plain-1.ics").contains("DTSTART;TZID=Europe/Berlin:20260720T120000"));
    ASSERT_TRUE(store.remove("plain-1").ok);
    EXPECT_FALSE(QFile::exists(root + "/home/plain-1.ics"));
    // The second removal fails because the event's file no longer exists.
    EXPECT_FALSE(store.remove("plain-1").ok);
}

TEST_F(CalendarStoreTest, KeepsWhatItDoesNotTouchAndSeesOtherProgramsChanges) {
    CalendarStore store(root);
    EventChange change;
    change.title = "Deploy v2";
    ASSERT_TRUE(store.update("utc-1", change).ok);
    const QByteArray after = read("work/utc-1.ics");
    // Only SUMMARY changes. The X- property keeps its parameter and escaped comma, the alarm keeps
    // its lines, and DTSTART keeps its UTC form.
    EXPECT_TRUE(after.contains("X-WENLOW-TEST;X-PARAM=1:keep me\\, exactly\r\n")) << after.toStdString();
    EXPECT_TRUE(after.contains("BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM"));
    EXPECT_TRUE(after.contains("DTSTART:20260722T080000Z"));
    EXPECT_TRUE(after.contains("SUMMARY:Deploy v2"));

    // Another program (a sync) replaces the file between two calls: the next call reads the new one.
    put("work/utc-1.ics", QByteArray(kUtc).replace("SUMMARY:Deploy", "SUMMARY:Deploy (synced)"));
    // The store reads the file on each call, so the synced title is seen without building a new
    // store.
    EXPECT_EQ(store.event("utc-1")->title, QString("Deploy (synced)"));
    // Leaving title unset keeps whatever the file now holds, so the second update keeps the synced
    // title and only sets the location.
    change.title = std::nullopt;
    change.location = "Room 2";
    ASSERT_TRUE(store.update("utc-1", change).ok);
    EXPECT_EQ(store.event("utc-1")->title, QString("Deploy (synced)"));
    EXPECT_EQ(store.event("utc-1")->location, QString("Room 2"));
}

TEST_F(CalendarStoreTest, FilesThatCannotBeReadAreSkippedWithoutBlocking) {
    // A named pipe would block a reader until someone writes to it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/home/pipe.ics").constData(), 0600), 0);
    put("home/huge.ics", QByteArray(5 * 1024 * 1024, 'x'));
    // The FIFO and a 5 MiB file of junk neither hang the listing nor add to it: it still has the
    // fixture's eight lines.
    EXPECT_EQ(listing(CalendarStore(root)).size(), 8);
    // A process running as root can read a file with no read permission, so the unreadable-file
    // check below would not hold.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    // The file is left write-only for its owner, so it cannot be read. Its event disappears while
    // the rest of "home" is still listed.
    ASSERT_TRUE(QFile::setPermissions(root + "/home/plain-1.ics", QFileDevice::WriteOwner));
    CalendarStore store(root);
    EXPECT_FALSE(listing(store).join('\n').contains("Dentist"));
    EXPECT_TRUE(listing(store).join('\n').contains("Holiday"));
}

TEST_F(CalendarStoreTest, CreatesInTheDefaultCalendar) {
    const EventDraft draft{"Review", local("2026-07-24 15:00"), local("2026-07-24 15:30"), QString("Room 1"), std::nullopt};
    const StoreResult inWork = CalendarStore(root, "work").create(draft);
    ASSERT_TRUE(inWork.ok) << inWork.error.toStdString();
    EXPECT_EQ(inWork.event.calendar, "work");
    // The new event's file is named after its id plus ".ics".
    EXPECT_TRUE(QFile::exists(root + "/work/" + inWork.event.id + ".ics"));
    // A default that names no calendar, or a folder holding more than events, is refused: the event
    // never lands in another calendar without a word.
    const auto eventFiles = [&] {
        QStringList all;
        for (const QString &cal : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            all += QDir(root + u'/' + cal).entryList({"*.ics"}, QDir::Files);
        return all.size();
    };
    // eventFiles counts the .ics files in every top-level folder. The count is equal before and
    // after, which shows the refused creates wrote nothing anywhere.
    const qsizetype before = eventFiles();
    const StoreResult unknown = CalendarStore(root, "gone").create(draft);
    EXPECT_FALSE(unknown.ok);
    // The error names the missing default in quotes and lists the calendars that exist, "home,
    // work".
    EXPECT_TRUE(unknown.error.contains("\"gone\"") && unknown.error.contains("home, work"))
        << unknown.error.toStdString();
    QDir().mkpath(root + "/Downloads");
    QFile stray(root + "/Downloads/report.pdf");
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    const StoreResult notACalendar = CalendarStore(root, "Downloads").create(draft);
    EXPECT_FALSE(notACalendar.ok);
    // A folder holding a non-event file is refused, and the error names that file.
    EXPECT_TRUE(notACalendar.error.contains("report.pdf")) << notACalendar.error.toStdString();
    EXPECT_EQ(eventFiles(), before);
    QDir(root + "/Downloads").removeRecursively();
    // No default: the first calendar by name.
    const StoreResult inHome = CalendarStore(root).create(draft);
    // With no default, "home" is chosen: the first of "home" and "work" by name.
    EXPECT_EQ(inHome.event.calendar, "home");
    const std::optional<CalendarEvent> back = CalendarStore(root).event(inHome.event.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->start, local("2026-07-24 15:00"));
    EXPECT_EQ(back->end, local("2026-07-24 15:30"));
    EXPECT_EQ(back->location, QString("Room 1"));
    // An end before the start is refused.
    EXPECT_FALSE(CalendarStore(root).create({"x", local("2026-07-24 15:00"), local("2026-07-24 14:00"), {}, {}}).ok);
}

TEST_F(CalendarStoreTest, AccessNeedsAWritableCalendarFolder) {
    EXPECT_EQ(CalendarStore(dir.filePath("missing")).access(), CalendarAccess::Restricted);
    QDir().mkpath(dir.filePath("empty"));
    // A root with no calendar folders is Restricted just like a missing one, and creating in it
    // fails.
    EXPECT_EQ(CalendarStore(dir.filePath("empty")).access(), CalendarAccess::Restricted);
    EXPECT_FALSE(CalendarStore(dir.filePath("empty")).create({"x", local("2026-07-24 15:00"), local("2026-07-24 16:00"), {}, {}}).ok);
    EXPECT_EQ(CalendarStore(root).access(), CalendarAccess::Full);
}

// An Outlook invitation to a series: an HTML description in X-ALT-DESC (commas and all), attendees,
// its own zone. Its third meeting is moved alone: the unknown properties stay byte for byte in the
// series, and the moved meeting carries them as the series has them.
TEST_F(CalendarStoreTest, OneMeetingOfAnInvitedSeriesIsMoved) {
    // The second line starts with a space, so it is a folded continuation of X-ALT-DESC. The text
    // mixes escaped and raw commas with a raw semicolon, which an edit must carry over unchanged.
    const QByteArray altDesc = "X-ALT-DESC;FMTTYPE=text/html:<html><body><p>Hi all, agenda: a, b\\, c; d</p>\n"
                               " <p>See you, Bob</p></body></html>\n";
    const QByteArray invite =
        ics("BEGIN:VEVENT\nUID:040000008200E00074C5B7101A82E008\nDTSTAMP:20260701T000000Z\nSUMMARY:Weekly sync\n"
            "ORGANIZER;CN=\"Bob, Smith\":mailto:bob@example.com\n"
            "ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Doe, Jane\":mailto:jane@example.com\n"
            "DESCRIPTION:Hi all\\, agenda: a\\, b\\, c\n" + altDesc +
            "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\nX-ODD-LIST:one,two,three\n"
            "DTSTART;TZID=Europe/Berlin:20260706T150000\nDTEND;TZID=Europe/Berlin:20260706T153000\n"
            "RRULE:FREQ=WEEKLY;COUNT=5\nEND:VEVENT\n");
    put("work/invite.ics", invite);
    CalendarStore store(root);
    EventChange change;
    change.start = local("2026-07-20 16:00");
    change.end = local("2026-07-20 16:30");
    // 20260720T130000Z is the third meeting, 15:00 Berlin. It is moved to 16:00 for that
    // occurrence only.
    const StoreResult r = store.update("040000008200E00074C5B7101A82E008|20260720T130000Z", change);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(listing(store, "2026-07-13 00:00", "2026-07-28 00:00").filter("Weekly sync"),
              (QStringList{"Weekly sync | 07-13 15:00 – 07-13 15:30 | work", "Weekly sync | 07-20 16:00 – 07-20 16:30 | work",
                           "Weekly sync | 07-27 15:00 – 07-27 15:30 | work"}));
    const QByteArray text = read("work/invite.ics");
    // The series as it was, byte for byte, and the moved meeting after it.
    const QByteArray series = QByteArray(invite).left(invite.indexOf("END:VEVENT\r\n") + 12);
    EXPECT_TRUE(text.startsWith(series)) << text.constData();
    QByteArray crlfAlt = altDesc;
    crlfAlt.replace("\n", "\r\n");
    // Two copies of the folded HTML description, one in the series and one in the override, show
    // the override copies the series' unknown properties exactly.
    EXPECT_EQ(text.count(crlfAlt), 2) << text.constData();
    EXPECT_EQ(text.count("X-ODD-LIST:one,two,three\r\n"), 2) << text.constData();
    // The override's RECURRENCE-ID gives the original start in the series' zone: 15:00 Berlin,
    // which is 13:00Z in the id.
    EXPECT_TRUE(text.contains("RECURRENCE-ID;TZID=Europe/Berlin:20260720T150000\r\n"));
}

// An event file that is a link is written at its target only while that stays in the calendar: one
// leading out of it (another calendar's folder, a home file) is refused and left as it is.
TEST_F(CalendarStoreTest, AnEventFileLinkedOutsideItsCalendarIsNotWrittenThrough) {
    // The relative part leads out of the calendars root, so the file lands in the temporary
    // folder's "outside" folder.
    put("../outside/event.ics", kPlain);
    QFile::remove(root + "/home/plain-1.ics");
    ASSERT_TRUE(QFile::link(dir.filePath("outside/event.ics"), root + "/home/plain-1.ics"));
    CalendarStore store(root);
    EventChange change;
    change.title = "Changed";
    const StoreResult r = store.update("plain-1", change);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.error.contains("outside its calendar")) << r.error.toStdString();
    EXPECT_FALSE(store.remove("plain-1").ok);
    // After both refusals the linked target still holds the original bytes.
    EXPECT_EQ(read("../outside/event.ics"), kPlain);

    // A link to a file in its own calendar is the calendar's file.
    put("home/.plain-target.ics", kPlain);
    QFile::remove(root + "/home/plain-1.ics");
    // The link and its dot-named target are in the same calendar folder, so the update goes
    // through and is written into the target file.
    ASSERT_TRUE(QFile::link(root + "/home/.plain-target.ics", root + "/home/plain-1.ics"));
    const StoreResult inside = store.update("plain-1", change);
    ASSERT_TRUE(inside.ok) << inside.error.toStdString();
    EXPECT_EQ(inside.event.title, QString("Changed"));
    EXPECT_TRUE(read("home/.plain-target.ics").contains("SUMMARY:Changed"));
}

// Another program's writes around our rename, through an edit: a copy it wrote between our check and
// our rename is never undone, and when its next copy lands right after ours the answer says the writes
// met, not that the change was made nor that nothing changed.
TEST_F(CalendarStoreTest, AnEditMeetingAnotherProgramsWritesSaysWhatHappened) {
    struct Case {
        const char *name;
        std::vector<ReplaceStage> writeAt;
        bool ok;
        const char *error; // part of it
        const char *summary; // the title the file ends with
    };
    using S = ReplaceStage;
    const Case cases[] = {
        {"nobody else writes", {}, true, "", "Dentist (moved)"},
        {"a write right before our rename, on every attempt",
         {S::BeforeRename},
         false,
         "the calendar changed while saving; nothing was changed",
         "theirs 3"},
        {"a write before our rename and another right after it",
         {S::BeforeRename, S::AfterRename},
         false,
         "another program rewrote the calendar file at the same moment",
         "theirs 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put("home/plain-1.ics", kPlain);
        const QString path = root + "/home/plain-1.ics";
        int written = 0;
        // The hook is called at each replace stage. For the stages this case lists, it swaps in a
        // competing copy with rename, the way another program saves a file. The written counter
        // numbers each copy, so the final SUMMARY shows which copy landed last.
        setReplaceStageHookForTests([&](ReplaceStage s) {
            // Stages not listed for this case pass through untouched.
            if (std::find(c.writeAt.begin(), c.writeAt.end(), s) == c.writeAt.end()) return;
            QByteArray theirs = kPlain;
            theirs.replace("SUMMARY:Dentist", "SUMMARY:theirs " + QByteArray::number(++written));
            put("home/.sync-tmp", theirs);
            ASSERT_EQ(::rename(QFile::encodeName(root + "/home/.sync-tmp").constData(), QFile::encodeName(path).constData()), 0);
        });
        CalendarStore store(root);
        EventChange change;
        change.title = "Dentist (moved)";
        const StoreResult r = store.update("plain-1", change);
        // The hook is cleared right after the update so that later writes in this loop, and later
        // tests, run without it.
        setReplaceStageHookForTests({});
        EXPECT_EQ(r.ok, c.ok) << r.error.toStdString();
        EXPECT_TRUE(r.error.contains(QString::fromUtf8(c.error))) << r.error.toStdString();
        if (r.ok) {
            EXPECT_EQ(r.event.title, QString("Dentist (moved)"));
        }
        // In the second case "theirs 3" means the before-rename stage was reached three times
        // before the store gave up. In the third case "theirs 2" is the copy that landed after the
        // store's own rename.
        EXPECT_TRUE(read("home/plain-1.ics").contains(QByteArray("SUMMARY:") + c.summary + "\r\n"));
        // With hidden files listed, no ".wenlow-" temporary file is left in the folder in any of
        // the cases.
        EXPECT_EQ(QDir(root + "/home").entryList(QDir::Files | QDir::Hidden).filter(".wenlow-"), QStringList{});
    }
}

} // namespace
} // namespace wenlow::calendar

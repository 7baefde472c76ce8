// Folders a sync program may bring, each beside an ordinary weekly "Team standup" and a "Dentist"
// appointment in the week listed: the ordinary events are always listed, and every note about what a
// limit left out is true. The large folders are written once for the whole program.
#include "calendar/calendar_store.h"
#include "calendar/file_cache.h"
#include "platform/time_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace wenlow::calendar {
namespace {

using namespace std::chrono_literals;

// Berlin: UTC+2 in July. Set before anything reads the zone.
const bool kZoneFixed = [] {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    return true;
}();

// A small budget of work, so the costly series show within a test's time.
ExpansionLimits smallLimits() {
    ExpansionLimits l;
    l.callSteps = 8000;
    l.firstShare = 20;
    l.seriesSteps = 1000;
    return l;
}

QByteArray ics(const QByteArray &body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Fixture//EN\r\n" + body + "END:VCALENDAR\r\n";
}
QByteArray vevent(const QByteArray &uid, const QByteArray &summary, const QByteArray &rest) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + summary + "\r\n" + rest +
           "END:VEVENT\r\n";
}

// Written an hour ago, as a synced folder mostly is (a file changed just now is read again next time).
void put(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(path.section(u'/', 0, -2));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    const timespec past{::time(nullptr) - 3600, 0};
    const timespec times[2] = {past, past};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    // Its change time cannot be set back: readings count as made an hour later instead.
    detail::setReadingLaterForTests(qint64(3600) * 1'000'000'000);
}

void putOrdinary(const QString &root) {
    put(root + "/home/standup.ics", ics(vevent("standup", "Team standup", "DTSTART;TZID=Europe/Berlin:20250106T091500\r\n"
                                                                        "DURATION:PT15M\r\nRRULE:FREQ=WEEKLY\r\n")));
    put(root + "/home/dentist.ics",
        ics(vevent("dentist", "Dentist", "DTSTART:20260722T080000Z\r\nDTEND:20260722T090000Z\r\n")));
}

const QStringList kOrdinary{"Mon 07-20 09:15 Team standup", "Wed 07-22 10:00 Dentist"};

QDateTime local(const char *text) { return QDateTime::fromString(QString::fromLatin1(text), "yyyy-MM-dd HH:mm"); }

QStringList lines(const std::vector<CalendarEvent> &events) {
    QStringList out;
    for (const CalendarEvent &e : events)
        out << e.start.toLocalTime().toString("ddd MM-dd HH:mm ") + e.title.value_or("(none)");
    return out;
}

QString describe(const EventList &l) {
    QStringList parts;
    for (const SeriesCount &c : l.listedInPart)
        parts << QStringLiteral("part %1 %2%3").arg(c.title).arg(c.atLeast ? ">=" : "").arg(c.count);
    parts << "costly " + l.costly.join(",") << "outOfTime " + l.outOfTime.join(",") << "refused " + l.refused.join(",");
    parts << QStringLiteral("files over count %1 bytes %2 large %3 parsed %4")
                 .arg(l.filesOverCount)
                 .arg(l.filesOverBytes)
                 .arg(l.filesTooLarge)
                 .arg(l.filesParsed);
    return parts.join(" | ") + "\n" + lines(l.events).mid(0, 20).join("\n");
}

// The folders, each a calendar root.
class HostileFolders : public ::testing::Test {
protected:
    static inline std::unique_ptr<QTemporaryDir> s_dir;
    static QString root(const char *name) { return s_dir->filePath(QLatin1String(name)); }

    static void SetUpTestSuite() {
        ASSERT_TRUE(kZoneFixed);
        s_dir = std::make_unique<QTemporaryDir>();
        for (const char *name : {"endless", "ordinaryFiles", "costly", "countedFromLongAgo", "exdates", "bigFiles"})
            putOrdinary(root(name));
        // One cheap endless series.
        put(root("endless") + "/home/tick.ics",
            ics(vevent("tick", "Tick", "DTSTART:20200101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n")));
        // 24,000 ordinary one-event files, on other days.
        for (int i = 0; i < 24000; ++i)
            put(root("ordinaryFiles") + QStringLiteral("/home/e%1.ics").arg(i),
                ics(vevent("e" + QByteArray::number(i), "Event",
                           "DTSTART:2025" + QDate(2025, 1, 1).addDays(i % 365).toString("MMdd").toLatin1() +
                               "T100000Z\r\nDURATION:PT1H\r\n")));
        // Nine series that cost much to walk: counted from long ago, so walked from their start.
        for (int i = 0; i < 9; ++i)
            put(root("costly") + QStringLiteral("/home/a%1.ics").arg(i),
                ics(vevent("c" + QByteArray::number(i), "Costly " + QByteArray::number(i),
                           "DTSTART:19000101T000000Z\r\nRRULE:FREQ=DAILY;COUNT=100000\r\n")));
        // The same as written in the wild: every second, counted, from 1990.
        for (int i = 0; i < 9; ++i)
            put(root("countedFromLongAgo") + QStringLiteral("/home/a%1.ics").arg(i),
                ics(vevent("s" + QByteArray::number(i), "Counted " + QByteArray::number(i),
                           "DTSTART:19900101T000000Z\r\nRRULE:FREQ=SECONDLY;COUNT=2000000000\r\n")));
        // 97,533 excluded dates, ten of them in the week listed.
        QByteArray exdates;
        for (int i = 0; i < 97523; ++i)
            exdates += "EXDATE:" +
                       QDateTime::fromSecsSinceEpoch(1577836800LL + 60LL * i, Qt::UTC).toString("yyyyMMdd'T'HHmmss'Z'").toLatin1() +
                       "\r\n";
        for (int i = 0; i < 10; ++i)
            exdates += "EXDATE:" +
                       QDateTime(QDate(2026, 7, 19), QTime(22, 0), Qt::UTC).addSecs(3600 * i).toString("yyyyMMdd'T'HHmmss'Z'").toLatin1() +
                       "\r\n";
        put(root("exdates") + "/home/a-minutes.ics",
            ics(vevent("minutes", "Minutes", "DTSTART:20200101T000000Z\r\nRRULE:FREQ=MINUTELY;INTERVAL=60\r\n" + exdates)));
        // Ten files of 30,000 events each, about 4 MB.
        for (int f = 0; f < 10; ++f) {
            QByteArray body;
            body.reserve(4 << 20);
            for (int i = 0; i < 30000; ++i)
                body += "BEGIN:VEVENT\r\nUID:b" + QByteArray::number(f * 100000 + i) +
                        "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Bulk\r\nDTSTART:20230101T100000Z\r\nEND:VEVENT\r\n";
            put(root("bigFiles") + QStringLiteral("/home/big%1.ics").arg(f), ics(body));
        }
    }
    static void TearDownTestSuite() { s_dir.reset(); }
};

// (24,000 ordinary files: ARepeatedCallReadsOnlyWhatChanged.)
TEST_F(HostileFolders, OrdinaryEventsAreListedAndEveryNoteIsTrue) {
    const struct Case {
        const char *folder;
        QStringList alsoListed; // beside the ordinary events, earliest first
        std::vector<std::pair<QString, qint64>> inPart;
        QStringList costly, outOfTime;
        std::size_t filesOverBytes = 0;
    } cases[] = {
        // Its share of the answer, then the count of the rest: a week of seconds.
        {"endless", {"Mon 07-20 00:00 Tick"}, {{"Tick", 7 * 86400 - 50}}, {}, {}},
        // After every series had its first share, seven spend the most one may (1,000 steps each
        // of the call's 8,000); the call has no work left for the last two. The standup was never at risk.
        {"costly",
         {},
         {},
         {"Costly 0 (home)", "Costly 1 (home)", "Costly 2 (home)", "Costly 3 (home)", "Costly 4 (home)",
          "Costly 5 (home)", "Costly 6 (home)"},
         {"Costly 7 (home)", "Costly 8 (home)"}},
        // Counted from the start without filters: reached by arithmetic, listed in part.
        {"countedFromLongAgo",
         {"Mon 07-20 00:00 Counted 0"},
         {{"Counted 0", 7 * 86400 - 50},
          {"Counted 1", 7 * 86400 - 50},
          {"Counted 2", 7 * 86400 - 50},
          {"Counted 3", 7 * 86400 - 50},
          {"Counted 4", 7 * 86400 - 50},
          {"Counted 5", 7 * 86400 - 50},
          {"Counted 6", 7 * 86400 - 50},
          {"Counted 7", 7 * 86400 - 50},
          {"Counted 8", 7 * 86400 - 50}},
         {},
         {}},
        // Hourly with the first ten hours of the week excluded.
        {"exdates", {"Mon 07-20 10:00 Minutes"}, {{"Minutes", 7 * 24 - 10 - 50}}, {}, {}},
        // The smallest files first: the two ordinary ones and two bulk files fit the bytes of one call.
        {"bigFiles", {}, {}, {}, {}, 8},
    };
    for (const Case &c : cases) {
        const CalendarStore store(root(c.folder), {}, smallLimits());
        const EventList list = store.listEvents(local("2026-07-20 00:00"), local("2026-07-27 00:00"));
        const QString what = QString::fromLatin1(c.folder) + ": " + describe(list);
        const QStringList got = lines(list.events);
        for (const QString &e : kOrdinary + c.alsoListed) EXPECT_TRUE(got.contains(e)) << e.toStdString() << "\n" << what.toStdString();
        std::vector<std::pair<QString, qint64>> inPart;
        for (const SeriesCount &s : list.listedInPart) {
            inPart.push_back({s.title, s.count});
            EXPECT_FALSE(s.atLeast) << what.toStdString();
            EXPECT_EQ(s.calendar, "home");
        }
        EXPECT_EQ(inPart, c.inPart) << what.toStdString();
        EXPECT_EQ(list.costly, c.costly) << what.toStdString();
        EXPECT_EQ(list.outOfTime, c.outOfTime) << what.toStdString();
        EXPECT_TRUE(list.refused.isEmpty()) << what.toStdString();
        EXPECT_EQ(list.filesOverBytes, c.filesOverBytes) << what.toStdString();
        EXPECT_EQ(list.filesOverCount + list.filesTooLarge, 0u) << what.toStdString();
        EXPECT_FALSE(list.truncated) << what.toStdString();
    }
}

// A repeated call parses nothing of an unchanged folder; a file replaced, added or removed is seen.
TEST_F(HostileFolders, ARepeatedCallReadsOnlyWhatChanged) {
    const CalendarStore store(root("ordinaryFiles"), {}, smallLimits());
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    const EventList first = store.listEvents(from, to);
    EXPECT_EQ(first.filesParsed, 24002u);
    EXPECT_EQ(lines(first.events), kOrdinary);
    EXPECT_EQ(first.filesOverCount + first.filesOverBytes, 0u);
    const EventList again = store.listEvents(from, to);
    EXPECT_EQ(again.filesParsed, 0u);
    EXPECT_EQ(lines(again.events), kOrdinary);

    const QString moved = root("ordinaryFiles") + "/home/e7.ics";
    put(moved + ".new", ics(vevent("e7", "Moved here", "DTSTART:20260721T100000Z\r\nDURATION:PT1H\r\n")));
    ASSERT_TRUE(QFile::rename(moved + ".new", moved) || (QFile::remove(moved) && QFile::rename(moved + ".new", moved)));
    ASSERT_TRUE(QFile::remove(root("ordinaryFiles") + "/home/dentist.ics"));
    const EventList changed = store.listEvents(from, to);
    EXPECT_EQ(changed.filesParsed, 1u);
    EXPECT_EQ(lines(changed.events), (QStringList{"Mon 07-20 09:15 Team standup", "Tue 07-21 12:00 Moved here"}));
    putOrdinary(root("ordinaryFiles"));
    EXPECT_EQ(store.listEvents(from, to).filesParsed, 2u);

    // A file written within the clock's coarse tick before it was read may change again unseen: it is
    // read again until it has been quiet for a while. Its time is set ahead of the readings (which
    // count as made an hour later), so a slow machine's calls still come within that while.
    QFile f(root("ordinaryFiles") + "/home/e8.ics");
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("\r\n");
    f.flush();
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(3600 + 600), QFileDevice::FileModificationTime));
    f.close();
    EXPECT_EQ(store.listEvents(from, to).filesParsed, 1u);
    EXPECT_EQ(store.listEvents(from, to).filesParsed, 1u);
}

// Smaller limits than the defaults: what each one cuts is counted apart, and the series the call had
// no work left for are told apart from those that spent the most one may.
TEST(CalendarLimits, WhatEachLimitLeavesOutIsCountedApart) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars");
    putOrdinary(root);
    const QByteArray padding = "DESCRIPTION:" + QByteArray(300, 'x') + "\r\n";
    for (int i = 0; i < 3; ++i)
        put(root + QStringLiteral("/archive/old%1.ics").arg(i),
            ics(vevent("old" + QByteArray::number(i), "Old " + QByteArray::number(i),
                       "DTSTART:19000101T000000Z\r\nRRULE:FREQ=DAILY;COUNT=100000\r\n" + padding)));
    put(root + "/archive/setpos.ics",
        ics(vevent("setpos", "Odd rule", "DTSTART:20260101T000000Z\r\nRRULE:FREQ=HOURLY;BYSETPOS=1\r\n" + padding)));
    put(root + "/archive/dinner.ics", ics(vevent("dinner", "Dinner", "DTSTART:20190101T180000Z\r\n")));
    put(root + "/zz/late.ics", ics(vevent("late", "Late file", "DTSTART:20260723T080000Z\r\nDURATION:PT1H\r\n")));
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");

    ExpansionLimits limits;
    limits.maxFiles = 7;
    limits.callSteps = 300;
    limits.firstShare = 20;
    limits.seriesSteps = 100;
    const EventList list = CalendarStore(root, {}, limits).listEvents(from, to);
    // Not the calendars in name order: the one file dated years away is the one left.
    EXPECT_EQ(list.filesOverCount, 1u) << describe(list).toStdString();
    EXPECT_EQ(list.filesMayMatter, 0u);
    EXPECT_EQ(lines(list.events), kOrdinary + QStringList{"Thu 07-23 10:00 Late file"});
    // 20 steps each first, then 100 each while the call's 300 last.
    EXPECT_EQ(list.costly, (QStringList{"Old 0 (archive)", "Old 1 (archive)"})) << describe(list).toStdString();
    EXPECT_EQ(list.outOfTime, QStringList{"Old 2 (archive)"}) << describe(list).toStdString();
    EXPECT_EQ(list.refused, QStringList{"Odd rule (archive)"});
}

// Many endless series: together they get what the single events leave of the answer, in equal parts;
// the ordinary events are never pushed out.
TEST(CalendarLimits, ManyEndlessSeriesShareWhatTheSingleEventsLeave) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars");
    putOrdinary(root);
    for (int i = 0; i < 30; ++i)
        put(root + QStringLiteral("/home/a%1.ics").arg(i),
            ics(vevent("t" + QByteArray::number(i), "Tick " + QByteArray::number(i),
                       "DTSTART:20200101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n")));
    ExpansionLimits limits = smallLimits();
    const EventList list =
        CalendarStore(root, {}, limits).listEvents(local("2026-07-20 00:00"), local("2026-07-27 00:00"));
    const QStringList got = lines(list.events);
    for (const QString &e : kOrdinary) EXPECT_TRUE(got.contains(e)) << describe(list).toStdString();
    EXPECT_FALSE(list.truncated);
    // 498 places for 30 series: 16 each, and the 18 places left to the earliest next occurrences
    // (all start together: the series met first).
    EXPECT_EQ(list.events.size(), 500u);
    ASSERT_EQ(list.listedInPart.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i)
        EXPECT_EQ(list.listedInPart[i].count, 7 * 86400 - (i < 18 ? 17 : 16)) << list.listedInPart[i].title.toStdString();
}

// An id is looked for first where a listing saw it, then everywhere: a UID another program moved to
// another file is still found, and edits go to the file as it is now.
TEST(CalendarLimits, AnIdIsFoundWhereverItIsNow) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars");
    putOrdinary(root);
    const CalendarStore store(root);
    ASSERT_EQ(lines(store.listEvents(local("2026-07-20 00:00"), local("2026-07-27 00:00")).events), kOrdinary);
    ASSERT_TRUE(QFile::rename(root + "/home/dentist.ics", root + "/home/zz-moved.ics"));
    EventChange change;
    change.title = "Dentist (moved)";
    EXPECT_TRUE(store.update("dentist", change).ok);
    EXPECT_EQ(store.event("dentist")->title, QString("Dentist (moved)"));
    EXPECT_TRUE(store.remove("standup|20260720T071500Z").ok);
    EXPECT_EQ(lines(store.listEvents(local("2026-07-20 00:00"), local("2026-07-27 00:00")).events),
              QStringList{"Wed 07-22 10:00 Dentist (moved)"});
}

// Reading a series' excluded dates is part of what the series spends.
TEST(CalendarLimits, ExcludedDatesCountAgainstTheirSeries) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars");
    putOrdinary(root);
    QByteArray exdates;
    for (int i = 0; i < 30000; ++i)
        exdates += "EXDATE:" +
                   QDateTime::fromSecsSinceEpoch(1577836800LL + 3600LL * i, Qt::UTC).toString("yyyyMMdd'T'HHmmss'Z'").toLatin1() +
                   "\r\n";
    put(root + "/home/excluded.ics",
        ics(vevent("excluded", "Excluded", "DTSTART:20200101T000000Z\r\nRRULE:FREQ=DAILY\r\n" + exdates)));
    ExpansionLimits limits = smallLimits();
    limits.seriesSteps = 50;
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");
    const EventList list = CalendarStore(root, {}, limits).listEvents(from, to);
    EXPECT_EQ(list.costly, QStringList{"Excluded (home)"}) << describe(list).toStdString();
    EXPECT_EQ(lines(list.events), kOrdinary);
    limits.seriesSteps = 1000;
    const EventList enough = CalendarStore(root, {}, limits).listEvents(from, to);
    EXPECT_TRUE(enough.costly.isEmpty()) << describe(enough).toStdString();
    EXPECT_EQ(lines(enough.events).filter("Excluded").size(), 7);

    // Only the excluded dates near the range are read, and those near an occurrence moved into it:
    // one excluded in January stays out of July.
    put(root + "/home/moved.ics",
        ics(vevent("moved", "Weekly", "DTSTART:20260105T080000Z\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\nEXDATE:20260112T080000Z\r\n") +
            vevent("moved", "Moved to July", "RECURRENCE-ID:20260112T080000Z\r\nDTSTART:20260721T080000Z\r\n") +
            vevent("moved", "Also to July", "RECURRENCE-ID:20260119T080000Z\r\nDTSTART:20260721T090000Z\r\n")));
    EXPECT_EQ(lines(CalendarStore(root, {}, limits).listEvents(from, to).events).filter("July"),
              QStringList{"Tue 07-21 11:00 Also to July"});
}

// The limits count work, not time: the same question over the same files gets the same answer, also
// while every core is busy with something else. The budget is small enough that some series are left
// out, so which ones shows too.
TEST(CalendarLimits, TheSameQuestionGetsTheSameAnswerOnABusyMachine) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars");
    putOrdinary(root);
    for (int i = 0; i < 12; ++i)
        put(root + QStringLiteral("/home/old%1.ics").arg(i),
            ics(vevent("old" + QByteArray::number(i), "Old " + QByteArray::number(i),
                       "DTSTART:2010010" + QByteArray::number(1 + i % 9) +
                           "T090000Z\r\nRRULE:FREQ=DAILY;COUNT=" + QByteArray::number(10000 + 100 * i) + "\r\n")));
    ExpansionLimits limits = smallLimits();
    limits.callSteps = 40000;
    limits.seriesSteps = 7000;
    const auto ask = [&] {
        const EventList list =
            CalendarStore(root, {}, limits).listEvents(local("2026-07-20 00:00"), local("2026-07-27 00:00"));
        return describe(list) + u'\n' + lines(list.events).join(u'\n');
    };
    const QString quiet = ask();
    EXPECT_TRUE(quiet.contains("Old 0 (home)")) << quiet.toStdString(); // some series are left out
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        busy.emplace_back([&stop] {
            volatile std::uint64_t x = 0;
            while (!stop.load(std::memory_order_relaxed))
                x = x + 1;
        });
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ask(), quiet) << "question " << i + 1;
    stop = true;
    for (std::thread &t : busy)
        t.join();
}

} // namespace
} // namespace wenlow::calendar

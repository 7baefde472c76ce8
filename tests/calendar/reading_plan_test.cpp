// Which files one listing reads when it cannot read them all: what may touch the range first, what
// an earlier call read costs nothing, and whatever is left unread is counted where it lies.
#include "calendar/calendar_store.h"
#include "calendar/reading_plan.h"
#include "vdir_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace wenlow::calendar {
namespace {

using namespace vdir;

QDateTime local(const char *text) { return QDateTime::fromString(QString::fromLatin1(text), "yyyy-MM-dd HH:mm"); }

QStringList titles(const EventList &list) {
    QStringList out;
    for (const CalendarEvent &e : list.events) out << e.title.value_or("(none)");
    return out;
}

TEST(FileDates, TellWhereAFilesEventsLie) {
    using detail::Nearness;
    const QDate from(2026, 7, 20), to(2026, 7, 27);
    const struct Case {
        const char *name;
        QByteArray text;
        Nearness nearness;
        qint64 daysAway;
    } cases[] = {
        {"in range", vevent("a", "A", "DTSTART:20260722T100000Z\r\n"), Nearness::Touches, 0},
        {"a zone's own dates are not the event's",
         "BEGIN:VTIMEZONE\r\nBEGIN:STANDARD\r\nDTSTART:20260722T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
             vevent("a", "A", "DTSTART;TZID=X:20250101T100000\r\n"),
         Nearness::Elsewhere, 563},
        {"an alarm's dates are not the event's",
         vevent("a", "A", "DTSTART;VALUE=DATE:20200101\r\nBEGIN:VALARM\r\nDTSTART:20260722T000000Z\r\nEND:VALARM\r\n"),
         Nearness::Elsewhere, 2390},
        {"after the range", vevent("a", "A", "DTSTART:20260810T100000Z\r\n"), Nearness::Elsewhere, 12},
        {"started before, ends within", vevent("a", "A", "DTSTART:20260701T100000Z\r\nDTEND:20260721T100000Z\r\n"),
         Nearness::Touches, 0},
        {"lasts into it", vevent("a", "A", "DTSTART:20260710T100000Z\r\nDURATION:P2W\r\n"), Nearness::Touches, 0},
        {"a margin for zones", vevent("a", "A", "DTSTART:20260728T230000Z\r\n"), Nearness::Touches, 0},
        {"recurring, whenever it started", vevent("a", "A", "DTSTART:19900101T100000Z\r\nRRULE:FREQ=YEARLY\r\n"),
         Nearness::Touches, 0},
        {"the nearest of several", vevent("a", "A", "DTSTART:20260101T100000Z\r\n") + vevent("b", "B", "DTSTART:20260714T100000Z\r\n"),
         Nearness::Elsewhere, 4},
        {"no date at all", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", Nearness::CannotTell, 0},
        {"not iCalendar", "hello", Nearness::CannotTell, 0},
    };
    for (const Case &c : cases) {
        const detail::FileDates d = detail::datesOf(c.text, from, to);
        EXPECT_EQ(d.nearness, c.nearness) << c.name;
        EXPECT_EQ(d.daysAway, c.daysAway) << c.name;
    }
}

// A call that cannot parse every new file parses those whose dates may touch the range first, the
// largest invitation among them too; the rest are counted by calendar and said to hold nothing in
// range. The next call spends its limits on what is left: what the first parsed is free.
TEST(ReadingPlan, TheFilesThatMatterAreReadFirstAndALaterCallReadsOn) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars");
    put(root + "/home/invitation.ics",
        ics(vevent("invite", "Planning", "DTSTART:20260721T080000Z\r\nDURATION:PT1H\r\nDESCRIPTION:" +
                                             QByteArray(300 * 1024, 'x') + "\r\n")));
    put(root + "/home/standup.ics", ics(vevent("standup", "Standup", "DTSTART:20250106T081500Z\r\nDURATION:PT15M\r\n"
                                                                      "RRULE:FREQ=WEEKLY\r\n")));
    for (int i = 0; i < 6; ++i)
        put(root + QStringLiteral("/archive/old%1.ics").arg(i),
            ics(vevent("old" + QByteArray::number(i), "Old", "DTSTART:20190101T100000Z\r\n")));
    put(root + "/work/late.ics", ics(vevent("late", "Late", "DTSTART:20260724T080000Z\r\nDURATION:PT1H\r\n")));
    const QDateTime from = local("2026-07-20 00:00"), to = local("2026-07-27 00:00");

    ExpansionLimits limits;
    limits.maxFiles = 4;
    const CalendarStore store(root, {}, limits);
    const EventList first = store.listEvents(from, to);
    EXPECT_EQ(titles(first), (QStringList{"Standup", "Planning", "Late"}));
    EXPECT_EQ(first.filesParsed, 4u);
    EXPECT_EQ(first.filesOverCount, 5u);
    EXPECT_EQ(first.filesMayMatter, 0u);
    EXPECT_EQ(first.unreadByCalendar, (std::vector<std::pair<QString, std::size_t>>{{"archive", 5}}));

    const EventList second = store.listEvents(from, to);
    EXPECT_EQ(second.filesParsed, 4u);
    EXPECT_EQ(second.filesOverCount, 1u);
    EXPECT_EQ(titles(second), titles(first));
    const EventList third = store.listEvents(from, to);
    EXPECT_EQ(third.filesParsed, 1u);
    EXPECT_EQ(third.filesOverCount, 0u);
    EXPECT_TRUE(third.unreadByCalendar.empty());
    EXPECT_EQ(store.listEvents(from, to).filesParsed, 0u);

    // The text parsed is what a listing reads of a file: the invitation's description costs nothing,
    // and a file over the limit is one that may matter when its dates say so.
    ExpansionLimits bytes;
    bytes.maxReadBytes = 10;
    for (const char *name : {"/home/invitation.ics", "/home/standup.ics", "/work/late.ics"}) {
        QFile f(root + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        bytes.maxReadBytes += detail::listingText(f.readAll()).size();
    }
    put(root + "/work/big.ics", ics(vevent("big", "Big", "DTSTART:20260725T080000Z\r\nLOCATION:" +
                                                          QByteArray(2000, 'l') + "\r\n")));
    const EventList tight = CalendarStore(root, {}, bytes).listEvents(from, to);
    EXPECT_EQ(titles(tight), (QStringList{"Standup", "Planning", "Late"}));
    EXPECT_EQ(tight.filesOverBytes, 7u);
    EXPECT_EQ(tight.filesMayMatter, 1u);
    EXPECT_EQ(tight.unreadByCalendar, (std::vector<std::pair<QString, std::size_t>>{{"archive", 6}, {"work", 1}}));
}

// The files one call looks at are shared equally by the calendars: a crowded one cannot push a
// small one out, whatever their names.
TEST(ReadingPlan, CalendarsShareTheFilesLookedAt) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars");
    for (int i = 0; i < 10; ++i)
        put(root + QStringLiteral("/a-crowded/e%1.ics").arg(i),
            ics(vevent("e" + QByteArray::number(i), "Crowded", "DTSTART:20260721T080000Z\r\n")));
    put(root + "/z-small/dentist.ics", ics(vevent("dentist", "Dentist", "DTSTART:20260722T080000Z\r\n")));
    ExpansionLimits limits;
    limits.maxListedFiles = 4;
    const EventList list = CalendarStore(root, {}, limits).listEvents(local("2026-07-20 00:00"), local("2026-07-27 00:00"));
    EXPECT_EQ(titles(list), (QStringList{"Crowded", "Crowded", "Crowded", "Dentist"}));
    EXPECT_EQ(list.filesOverListed, 7u);
    EXPECT_EQ(list.filesMayMatter, 7u);
    EXPECT_EQ(list.unreadByCalendar, (std::vector<std::pair<QString, std::size_t>>{{"a-crowded", 7}}));
}

} // namespace
} // namespace wenlow::calendar

// How an answer's places are shared between single events and series: every place is used, every
// series gets one while they last, and what is left out is counted.
#include "calendar/answer_shares.h"
#include "calendar/calendar_store.h"
#include "vdir_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>

namespace wenlow::calendar {
namespace {

using namespace vdir;

QDateTime day(int n) { return QDateTime(QDate(2026, 1, 1).addDays(n), QTime(12, 0)); }

TEST(SeriesPlaces, EveryPlaceIsUsedAndTheEarliestGetThemFirst) {
    const struct Case {
        const char *name;
        std::vector<std::size_t> sizes;
        std::size_t room, cap;
        std::vector<std::size_t> keep;
    } cases[] = {
        {"all fit", {3, 1, 0}, 10, 50, {3, 1, 0}},
        {"the cap holds", {80, 2}, 200, 50, {50, 2}},
        {"equal parts, the rest to the earliest next", {10, 10, 10}, 20, 50, {7, 6, 7}},
        {"more series than places: one each, earliest first", {1, 1, 1, 1}, 2, 50, {1, 0, 1, 0}},
        {"no room", {5, 5}, 0, 50, {0, 0}},
    };
    for (const Case &c : cases) {
        // Series i's occurrence k is on day 10k + (0, 3, 1, 2)[i]: series 0 starts first, then 2.
        const int offset[] = {0, 3, 1, 2};
        const std::vector<std::size_t> keep = detail::seriesPlaces(
            c.sizes, c.room, c.cap, [&](std::size_t i, std::size_t k) { return day(int(10 * k) + offset[i]); });
        EXPECT_EQ(keep, c.keep) << c.name;
        std::size_t wanted = 0;
        for (const std::size_t n : c.sizes) wanted += std::min(n, c.cap);
        EXPECT_EQ(std::accumulate(keep.begin(), keep.end(), std::size_t(0)), std::min(wanted, c.room)) << c.name;
    }
}

// A year of birthdays: more series than an answer has places. Each place goes to a birthday, the
// earliest first, and the one left is named with its count. Beside a busy calendar the series
// keep half the answer: the weekly standup and the 1:1 are there, every place is filled, and every
// occurrence left out is counted.
TEST(AnswerShares, MoreSeriesThanPlaces) {
    ASSERT_TRUE(kZoneFixed);
    QTemporaryDir dir;
    const QString root = dir.filePath("calendars");
    for (int i = 0; i < 501; ++i)
        put(root + QStringLiteral("/birthdays/b%1.ics").arg(i),
            ics(vevent("b" + QByteArray::number(i), "Birthday " + QByteArray::number(i),
                       "DTSTART;VALUE=DATE:" + QDate(1981, 1, 1).addDays(i % 365).toString("yyyyMMdd").toLatin1() +
                           "\r\nRRULE:FREQ=YEARLY\r\n")));
    ExpansionLimits limits; // the series' work never runs out
    limits.callSteps = limits.firstShare = limits.seriesSteps = std::uint64_t(1) << 40;
    const QDateTime from(QDate(2026, 1, 1), QTime(0, 0)), to(QDate(2027, 1, 1), QTime(0, 0));
    const EventList birthdays = CalendarStore(root, {}, limits).listEvents(from, to);
    EXPECT_EQ(birthdays.events.size(), 500u);
    ASSERT_EQ(birthdays.listedInPart.size(), 1u);
    EXPECT_EQ(birthdays.listedInPart[0].count, 1);
    EXPECT_EQ(birthdays.listedInPart[0].title, "Birthday 364"); // the latest in the year
    EXPECT_FALSE(birthdays.truncated);

    QDir(root + "/birthdays").removeRecursively();
    for (int i = 0; i < 300; ++i)
        put(root + QStringLiteral("/birthdays/b%1.ics").arg(i),
            ics(vevent("b" + QByteArray::number(i), "Birthday",
                       "DTSTART;VALUE=DATE:" + QDate(1981, 1, 2).addDays(i).toString("yyyyMMdd").toLatin1() +
                           "\r\nRRULE:FREQ=YEARLY\r\n")));
    put(root + "/work/standup.ics", ics(vevent("standup", "Standup", "DTSTART:20250106T081500Z\r\nDURATION:PT15M\r\n"
                                                                      "RRULE:FREQ=WEEKLY\r\n")));
    put(root + "/work/one-on-one.ics", ics(vevent("one", "1:1", "DTSTART:20250107T140000Z\r\nDURATION:PT30M\r\n"
                                                                 "RRULE:FREQ=WEEKLY;INTERVAL=2\r\n")));
    for (int i = 0; i < 600; ++i)
        put(root + QStringLiteral("/work/m%1.ics").arg(i),
            ics(vevent("m" + QByteArray::number(i), "Meeting",
                       "DTSTART:2026" + QDate(2026, 1, 1).addDays(i % 365).toString("MMdd").toLatin1() +
                           "T100000Z\r\nDURATION:PT1H\r\n")));
    const EventList busy = CalendarStore(root, {}, limits).listEvents(from, to);
    EXPECT_EQ(busy.events.size(), 500u);
    std::size_t meetings = 0, standups = 0, oneOnOnes = 0;
    for (const CalendarEvent &e : busy.events) {
        meetings += e.title == "Meeting";
        standups += e.title == "Standup";
        oneOnOnes += e.title == "1:1";
    }
    EXPECT_EQ(meetings, 250u);
    EXPECT_EQ(standups, 1u);
    EXPECT_EQ(oneOnOnes, 1u);
    EXPECT_TRUE(busy.truncated);
    qint64 left = 0;
    for (const SeriesCount &c : busy.listedInPart) left += c.count;
    EXPECT_EQ(left, 300 + 52 + 26 - 250);
}

} // namespace
} // namespace wenlow::calendar

#include "platform/time_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace wenlow;
using namespace std::chrono;

TEST(Time, ParsesZonedTimesAndRefusesTheRest) {
    constexpr long long base = 1767323045; // 2026-01-02T03:04:05Z
    struct Case {
        const char *text;
        std::optional<long long> millis; // since the epoch
    } cases[] = {
        {"2026-01-02T03:04:05Z", base * 1000},
        {"2026-01-02T03:04:05.123Z", base * 1000 + 123},
        {"2026-01-02T03:04:05.123456789Z", base * 1000 + 123},
        {"2026-01-02T03:04:05.9z", base * 1000 + 900},
        {"2026-01-02T05:04:05+02:00", base * 1000},
        {"2026-01-02T00:34:05-02:30", base * 1000},
        {"2026-01-02T05:04:05+0200", base * 1000},
        {"2026-01-02 03:04:05Z", base * 1000},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1000},
        {"2024-02-29T00:00:00Z", 1709164800000LL},
        {"2262-01-01T00:00:00Z", 9214646400000LL},
        {"1678-01-01T00:00:00Z", -9214560000000LL},
        // refused
        {"2026-01-02T03:04:05", std::nullopt},   // no zone
        {"2026-01-02T03:04:05.Z", std::nullopt}, // empty fraction
        {"2026-01-02", std::nullopt},
        {"2026-13-02T03:04:05Z", std::nullopt},
        {"2026-02-29T03:04:05Z", std::nullopt}, // not a leap year
        {"2026-04-31T03:04:05Z", std::nullopt},
        {"2026-01-02T24:00:00Z", std::nullopt},
        {"2026-01-02T03:04:05+25:00", std::nullopt},
        {"2026-01-02T03:04:05Zjunk", std::nullopt},
        {"2026-01-02T03:04:05+02", std::nullopt},
        {"", std::nullopt},
        // beyond what the clock can hold (sentinels some tools write)
        {"0001-01-01T00:00:00Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"2263-01-01T00:00:00+00:00", std::nullopt},
        {"not a time", std::nullopt},
        {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x96-01-02T03:04:05Z", std::nullopt}, // full-width digits
    };
    for (const auto &c : cases) {
        const auto t = parseIso8601(c.text);
        if (!c.millis) {
            EXPECT_FALSE(t) << c.text;
            continue;
        }
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(duration_cast<milliseconds>(t->time_since_epoch()).count(), *c.millis) << c.text;
    }
}

TEST(Time, FormatsInUtcAndRoundTrips) {
    const TimePoint t = TimePoint(milliseconds(1767323045123LL));
    EXPECT_EQ(formatIso8601(t), "2026-01-02T03:04:05Z");
    EXPECT_EQ(formatIso8601(t, true), "2026-01-02T03:04:05.123Z");
    EXPECT_EQ(formatIso8601(TimePoint(milliseconds(-1))), "1969-12-31T23:59:59Z");
    EXPECT_EQ(formatIso8601(TimePoint(milliseconds(-1)), true), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(parseIso8601(formatIso8601(t, true)), t);
}

// Wall-clock times inside a change: a gap takes the offset from before it, a repeated hour the first.
TEST(WallClock, PlacesTimesAroundClockChangesAsICalendarSays) {
    struct Case {
        const char *zone, *local, *utc;
    } cases[] = {
        {"Europe/Berlin", "2026-03-29 02:30", "2026-03-29 01:30"},    // gap
        {"Europe/Berlin", "2026-10-25 02:30", "2026-10-25 00:30"},    // twice: the summer one
        {"America/New_York", "2026-03-08 02:30", "2026-03-08 07:30"}, // gap
        {"America/New_York", "2026-11-01 01:30", "2026-11-01 05:30"}, // twice
        {"America/Santiago", "2026-09-06 00:00", "2026-09-06 04:00"}, // midnight does not exist
        {"America/Santiago", "2026-04-04 23:30", "2026-04-05 02:30"}, // twice
        {"America/Santiago", "2026-07-01 12:00", "2026-07-01 16:00"}, // ordinary
    };
    for (const Case &c : cases) {
        // Read as a date and a time apart: as a local time, one in a gap would already be invalid.
        const QString text = QString::fromLatin1(c.local);
        const QDate date = QDate::fromString(text.left(10), "yyyy-MM-dd");
        const QTime time = QTime::fromString(text.mid(11), "HH:mm");
        const QString utc = QString::fromLatin1(c.utc);
        const QDateTime expected(QDate::fromString(utc.left(10), "yyyy-MM-dd"), QTime::fromString(utc.mid(11), "HH:mm"),
                                 Qt::UTC);
        EXPECT_EQ(wallClockInstant(date, time, QTimeZone(c.zone)), expected) << c.zone << " " << c.local;
        // The same in the process's local zone.
        const QByteArray old = qgetenv("TZ");
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(wallClockInstant(date, time), expected) << c.zone << " " << c.local << " (local)";
        ::setenv("TZ", old.constData(), 1);
        if (old.isEmpty()) ::unsetenv("TZ");
        ::tzset();
    }
}

// The detail tabs' texts and derived values, with a pinned clock and locale.
#include "detail/detail_format.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

using namespace wenlow;
using namespace std::chrono;

namespace {

// A fixed instant passed as now to every formatter, so the relative texts do not depend on when
// the tests run.
const TimePoint kNow = TimePoint(seconds(1'800'000'000)); // Fri 15 Jan 2027 08:00 UTC
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);
const QLocale kBrazil(QLocale::Portuguese, QLocale::Brazil);

// Pins the process time zone to UTC before any test, so the absolute reset form (weekday and clock
// time) reads the same on every host; tzset makes the C library reread TZ after setenv changes it.
class UtcZone : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// The namespace-scope initializer registers the environment before main runs the tests; gtest owns
// the pointer afterwards.
const auto *g_utc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Offsets kNow by fractional seconds, converted with duration_cast, which truncates toward zero
// any fraction finer than the clock's tick.
TimePoint after(double s) { return kNow + duration_cast<TimePoint::duration>(duration<double>(s)); }

TEST(DetailFormat, ContextPercentAndTone) {
    struct Case {
        int64_t used, window, pct;
        const char *tone;
    };
    // Percent rounds half up: 139000 of 200000 is 69.5 and gives 70, while 138999 gives 69. Tones
    // switch at 70 (amber) and 90 (salmon), anything over 100 stays salmon, and a zero window
    // gives 0 rather than dividing.
    for (const Case c : {Case{139000, 200000, 70, "amber"}, Case{179000, 200000, 90, "salmon"},
                         Case{138999, 200000, 69, "lime"}, Case{230000, 200000, 115, "salmon"},
                         Case{5000, 0, 0, "lime"}, Case{0, 0, 0, "lime"}}) {
        SCOPED_TRACE(c.used);
        EXPECT_EQ(contextPercent(c.used, c.window), c.pct);
        EXPECT_EQ(limitTone(contextPercent(c.used, c.window)), QString::fromLatin1(c.tone));
    }
    // The plan usage cells share the rule.
    for (auto [pct, tone] : {std::pair{69, "lime"}, {70, "amber"}, {89, "amber"}, {90, "salmon"}, {100, "salmon"}, {130, "salmon"}})
        EXPECT_EQ(limitTone(pct), QString::fromLatin1(tone)) << pct;
}

TEST(DetailFormat, ThousandsAndDurations) {
    struct Thousands {
        int64_t n;
        const char *en, *pt;
    };
    // One decimal unless the value is a whole thousand, so 999 reads 1.0k rather than 1k; there is
    // no larger unit at a million, the sign is kept, and the decimal separator follows the locale.
    for (const Thousands c : {Thousands{0, "0k", "0k"}, {1000, "1k", "1k"}, {2000, "2k", "2k"}, {1500, "1.5k", "1,5k"},
                              {999, "1.0k", "1,0k"}, {84200, "84.2k", "84,2k"}, {999999, "1000.0k", "1000,0k"},
                              {-2500, "-2.5k", "-2,5k"}}) {
        EXPECT_EQ(formatThousands(c.n, kEnglish), QString::fromUtf8(c.en)) << c.n;
        EXPECT_EQ(formatThousands(c.n, kBrazil), QString::fromUtf8(c.pt)) << c.n;
    }
    // Seconds only below a minute, minutes truncated (3599 s is 59m), and from an hour on hours
    // plus minutes with no day unit, so 129600 s is 36h 0m.
    for (auto [s, text] : {std::pair<int64_t, const char *>{0, "0s"}, {45, "45s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"},
                           {3600, "1h 0m"}, {7500, "2h 5m"}, {129600, "36h 0m"}, {-5, "-5s"}})
        EXPECT_EQ(formatDuration(s), QString::fromLatin1(text)) << s;
}

TEST(DetailFormat, ResetTexts) {
    struct Case {
        std::optional<double> in;
        const char *text;
    };
    // No reset gives a dash, a reset at or before now gives resetting…, under a day a truncated
    // relative time (9599.6 s is 159.99 minutes, so 2h 39m; 30 s is 0m), and a full day or more
    // the weekday and clock time: three days, six hours and five minutes after Friday 08:00 is
    // Monday 14:05.
    for (const Case c : {Case{std::nullopt, "\u2014"}, {0.0, "resetting\u2026"}, {-30.0, "resetting\u2026"},
                         {30.0, "resets in 0m"}, {3599.0, "resets in 59m"}, {3600.0, "resets in 1h 0m"},
                         {9599.6, "resets in 2h 39m"}, {86399.9, "resets in 23h 59m"},
                         {86400.0, "resets Sat 08:00"}, {3 * 86400.0 + 6 * 3600 + 300, "resets Mon 14:05"}}) {
        const auto when = c.in ? std::optional<TimePoint>(after(*c.in)) : std::nullopt;
        EXPECT_EQ(formatResetText(when, kNow, kEnglish), QString::fromUtf8(c.text)) << c.in.value_or(-1);
    }
    // The date form follows the locale's weekday names.
    const QString pt = formatResetText(after(86400), kNow, kBrazil);
    // Only the weekday follows the locale, lower case with its accent in Portuguese; the English
    // prefix and the 24-hour time stay.
    EXPECT_TRUE(pt.startsWith(QStringLiteral("resets s\u00E1b"))) << pt.toStdString();
    EXPECT_TRUE(pt.endsWith(QStringLiteral(" 08:00"))) << pt.toStdString();
}

TEST(DetailFormat, ActiveTimeAndBurnRate) {
    Session s;
    // A default Session has no start time, so both texts come back as empty optionals.
    EXPECT_FALSE(activeText(s, kNow)); // no start time
    EXPECT_FALSE(burnRateText(s, kNow));

    struct Case {
        double startedAgo, cost;
        const char *active; // "" for none
        const char *burn;   // "" for none
    };
    // Active time truncates to whole minutes (119.9 s is 1m); a start 0.4 s ahead of now reads 0s,
    // while 2 s ahead gives nothing. The burn rate needs at least two minutes and a nonzero cost:
    // 1.0 over 120 s is 1.0 × 3600 / 120 = $30.00/h.
    for (const Case c : {Case{30, 0.5, "Active 30s", ""}, {120.0, 1.0, "Active 2m", "$30.00/h"},
                         {119.9, 1.0, "Active 1m", ""}, {7200, 0.0, "Active 2h 0m", ""},
                         {3600, 3.4, "Active 1h 0m", "$3.40/h"}, {-0.4, 1.0, "Active 0s", ""}, {-2, 1.0, "", ""}}) {
        SCOPED_TRACE(c.startedAgo);
        s.startedAt = after(-c.startedAgo);
        s.costUsdValue = c.cost;
        EXPECT_EQ(activeText(s, kNow).value_or(QString()), QString::fromLatin1(c.active));
        EXPECT_EQ(burnRateText(s, kNow).value_or(QString()), QString::fromLatin1(c.burn));
    }
}

TEST(DetailFormat, PlanPercent) {
    // Rounds half up (1 of 8 is 12.5, so 13), and an empty plan gives 0 instead of dividing by
    // zero.
    for (auto [done, count, pct] : {std::tuple{0, 0, 0}, {0, 5, 0}, {1, 3, 33}, {2, 3, 67}, {1, 8, 13}, {3, 3, 100}})
        EXPECT_EQ(todoPercent(done, count), pct) << done << "/" << count;
}

// Run once more by CTest with LC_ALL=pt_BR.UTF-8: the default locale follows the process's.
TEST(DetailFormat, ProcessLocale) {
    // A default-constructed QLocale is the process default, so the equalities hold under any
    // locale and the Portuguese texts are checked only when the run sets one.
    const QLocale system;
    EXPECT_EQ(formatThousands(1500), formatThousands(1500, system));
    EXPECT_EQ(formatResetText(after(86400), kNow), formatResetText(after(86400), kNow, system));
    if (system.language() == QLocale::Portuguese) {
        EXPECT_EQ(formatThousands(1500), QStringLiteral("1,5k"));
        EXPECT_TRUE(formatResetText(after(86400), kNow).startsWith(QStringLiteral("resets s\u00E1b")));
    }
}

} // namespace

#pragma once
// Texts and small derived values of the session detail tabs. Pure functions: the clock and the
// locale are parameters, so tests pin both.

#include "model/model.h"

#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

namespace wenlow {

// The tone of a percentage of a limit: "lime" below 70, "amber" from 70 to 89, "salmon" from 90.
QString limitTone(int64_t percent);

// ctxUsed over ctxWindow as a whole percentage, rounded half away from zero; 0 for an empty window.
// Not clamped: a session past its window reads above 100.
int64_t contextPercent(int64_t used, int64_t window);

// A token count in thousands: "2k" for whole thousands, else one decimal with the locale's decimal
// separator ("1.5k", "1,5k"; 999 gives "1.0k").
QString formatThousands(int64_t count, const QLocale &locale = QLocale());

// A short elapsed time: "45s", "59m", "2h 5m" (hours are not split into days; negatives keep "s").
QString formatDuration(int64_t seconds);

// When a plan-usage window resets: "—" with no time, "resetting…" once due, "resets in 2h 40m"
// within a day, else "resets " and the weekday with a 24-hour time in the locale's own words.
QString formatResetText(const std::optional<TimePoint> &resetsAt, TimePoint now, const QLocale &locale = QLocale());

// Whole seconds from `startedAt` to `now`, cut toward zero (a start 0.4 s ahead gives 0).
std::optional<int64_t> activeSeconds(const std::optional<TimePoint> &startedAt, TimePoint now);
// "Active 12m"; none without a start time or for a start in the future.
std::optional<QString> activeText(const Session &session, TimePoint now);
// "$3.40/h": the cost per hour so far, once at least 120 s have passed and something was spent.
std::optional<QString> burnRateText(const Session &session, TimePoint now);

// Plan progress: done items over all, in whole percent, ties away from zero; 0 without items.
int64_t todoPercent(int64_t done, int64_t count);

} // namespace wenlow

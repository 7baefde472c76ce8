#pragma once
// RFC 3339 / ISO 8601 times. Parsing requires a zone ("Z" or "+hh:mm"); fractions are optional.

#include <QDateTime>
#include <QTimeZone>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wenlow {

using TimePoint = std::chrono::system_clock::time_point;

std::optional<TimePoint> parseIso8601(std::string_view text);
// "2026-01-02T03:04:05Z", or with milliseconds "2026-01-02T03:04:05.123Z".
std::string formatIso8601(TimePoint t, bool withMilliseconds = false);

// A wall-clock time (a date and time read as if in UTC, in seconds) to the instant it names, given the
// zone's offset at any instant. As RFC 5545 (3.3.5) says: a time in a gap takes the offset from before
// the gap; a time the clock shows twice takes the first. Qt 6.4 makes a time in a gap invalid instead.
qint64 wallClockToUtc(qint64 wallSeconds, const std::function<int(qint64 utcSeconds)> &offsetAt);
// The same for a date and time in `zone` (invalid: the system's local zone); the answer is in UTC.
QDateTime wallClockInstant(const QDate &date, const QTime &time, const QTimeZone &zone = QTimeZone());
// The local zone's offset at an instant (follows TZ).
int localOffsetAt(qint64 utcSeconds);

} // namespace wenlow

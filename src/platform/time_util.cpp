/*
 * Turns RFC 3339 text into system-clock instants and back, and turns a wall-clock reading into the
 * instant it names. parseIso8601 checks the fixed 19-character date and time with digits(), then
 * reads an optional fraction and a required zone, and builds the seconds count with daysFromCivil.
 * wallClockToUtc resolves a wall time against any offset function, either a QTimeZone or the
 * process's local zone.
 */
#include "platform/time_util.h"

#include <cstdio>
#include <ctime>

namespace wenlow {
namespace {

// Reads exactly `n` ASCII digits at `pos`. It fails when they run past the end or include a
// non-digit, and `out` is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int &out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(int y, unsigned m, unsigned d) {
    // Treats March as the first month so that a leap day falls at the end of the year. For
    // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
    y -= m <= 2;
    // Rounds negative years down, not toward zero, so each era holds whole 400-year cycles.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

} // namespace

std::optional<TimePoint> parseIso8601(std::string_view s) {
    int Y, M, D, h, m, sec;
    if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
        !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
    // A second of 60 (a leap second) is accepted and counts as the next minute's 0.
    if (M < 1 || M > 12 || D < 1 || D > kDays[M - 1] + (M == 2 && leap) || h > 23 || m > 59 || sec > 60)
        return std::nullopt;
    size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // The first fraction digit is worth 10^8 ns, so ".5" gives 500000000. After nine digits
        // the scale reaches 0, and any further digits are consumed but add nothing.
        long long scale = 100000000;
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt; // a zone is required
    long long offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
        size_t p = pos + 3;
        // The colon is optional, so both "+0200" and "+02:00" are read.
        if (p < s.size() && s[p] == ':') ++p;
        if (!digits(s, p, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // The offset is subtracted below: "10:00+02:00" becomes 08:00 UTC.
        offset = sign * (oh * 3600LL + om * 60LL);
        pos = p + 2;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const long long secs = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400LL + h * 3600LL +
                           m * 60LL + sec - offset;
    // The clock counts nanoseconds in 64 bits (about 1677 to 2262); a sentinel such as
    // "0001-01-01T00:00:00Z" or "9999-12-31T23:59:59Z" lies outside and reads as no time.
    constexpr long long kLimit = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count();
    if (secs <= -kLimit || secs >= kLimit) return std::nullopt;
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::string formatIso8601(TimePoint t, bool withMilliseconds) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    long long secs = ms / 1000;
    long long frac = ms % 1000;
    // Moves a negative remainder into the seconds. For -1 ms this gives secs -1 and frac 999, that
    // is 1969-12-31T23:59:59.999Z.
    if (frac < 0) {
        frac += 1000;
        secs -= 1;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[96];
    if (withMilliseconds)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    else
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

int localOffsetAt(qint64 utcSeconds) {
    const std::time_t tt = static_cast<std::time_t>(utcSeconds);
    std::tm tm{};
    // A time localtime_r cannot convert reads as offset 0.
    if (!localtime_r(&tt, &tm)) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

qint64 wallClockToUtc(qint64 wall, const std::function<int(qint64)> &offsetAt) {
    // Offsets lie within about -12h..+14h, so the instant is within 15 hours of the wall time read as UTC.
    constexpr qint64 kSpan = 15 * 3600;
    const int before = offsetAt(wall - kSpan);
    const int after = offsetAt(wall + kSpan);
    // With one offset across the whole 30-hour window there is a single answer, confirmed once
    // more at the instant itself.
    if (before == after) {
        const qint64 t = wall - before;
        if (offsetAt(t) == before) return t;
    }
    // Example: the offset goes from +3600 to +7200 at 01:00Z. Wall 02:30 gives early 01:30Z, which
    // shows +7200, and late 00:30Z, which shows +3600. Neither fits, so the answer is early (03:30
    // on the clock). The other way round (+7200 to +3600), both 00:30Z and 01:30Z fit and 00:30Z
    // is chosen.
    const qint64 early = wall - before, late = wall - after;
    const bool earlyFits = offsetAt(early) == before, lateFits = offsetAt(late) == after;
    if (earlyFits && lateFits) return std::min(early, late); // shown twice: the first
    if (earlyFits) return early;
    if (lateFits) return late;
    return early; // in a gap: the offset from before it
}

QDateTime wallClockInstant(const QDate &date, const QTime &time, const QTimeZone &zone) {
    if (!date.isValid() || !time.isValid()) return {};
    // The wall seconds drop the milliseconds; they are added back at the end.
    const qint64 wall = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    qint64 utc;
    if (zone.isValid())
        utc = wallClockToUtc(wall, [&zone](qint64 t) {
            return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(t, Qt::UTC));
        });
    else
        utc = wallClockToUtc(wall, localOffsetAt);
    return QDateTime::fromMSecsSinceEpoch(utc * 1000 + time.msec(), Qt::UTC);
}

} // namespace wenlow

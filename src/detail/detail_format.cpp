/*
 * Turns session figures and times into the short texts and percentages the detail tabs show. Every
 * function works only on its arguments: the caller passes `now` and the locale, and no state is
 * kept between calls. User-facing words go through the translator under the "Wenlow" context.
 */
#include "detail/detail_format.h"

#include "monitoring/formatters.h"

#include <QCoreApplication>
#include <QDateTime>

#include <chrono>
#include <cmath>

namespace wenlow {
namespace {
QString tr(const char *english) { return QCoreApplication::translate("Wenlow", english); }
// Fractional seconds from `from` to `to`, negative when `to` is earlier.
double secondsBetween(TimePoint from, TimePoint to) { return std::chrono::duration<double>(to - from).count(); }
} // namespace

QString limitTone(int64_t percent) {
    if (percent >= 90) return QStringLiteral("salmon");
    if (percent >= 70) return QStringLiteral("amber");
    return QStringLiteral("lime");
}

int64_t contextPercent(int64_t used, int64_t window) {
    if (window == 0) return 0;
    // For example, 150000 used of a 200000 window gives 0.75 × 100 = 75; llround takes a 12.5 up
    // to 13.
    return std::llround(double(used) / double(window) * 100.0);
}

QString formatThousands(int64_t count, const QLocale &locale) {
    const double k = double(count) / 1000.0;
    // Exact thousands skip the decimal: 2000 gives k = 2.0, which equals its rounding, so "2k".
    // 1500 falls through to the fixed text "1.5".
    if (k == std::round(k)) return QString::number(int64_t(k)) + QLatin1Char('k');
    QString text = QString::fromStdString(formatFixed(k, 1));
    const QString point = locale.decimalPoint();
    // Any '.' in the fixed text becomes the locale's decimal point, or stays '.' when the locale
    // reports an empty one.
    text.replace(QLatin1Char('.'), point.isEmpty() ? QStringLiteral(".") : point);
    return text + QLatin1Char('k');
}

QString formatDuration(int64_t seconds) {
    if (seconds < 60) return QString::number(seconds) + QLatin1Char('s');
    if (seconds < 3600) return QString::number(seconds / 60) + QLatin1Char('m');
    // For 3725 s this gives 1 h and (3725 % 3600) / 60 = 2, so "1h 2m". Leftover seconds are
    // dropped.
    return QStringLiteral("%1h %2m").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

QString formatResetText(const std::optional<TimePoint> &resetsAt, TimePoint now, const QLocale &locale) {
    if (!resetsAt) return QStringLiteral("\u2014");
    const double x = secondsBetween(now, *resetsAt);
    if (x <= 0) return tr("resetting\u2026");
    if (x < 86400) {
        // Seconds are cut toward zero: 9659.7 s becomes 9659, which is 2 h and (9659 % 3600) / 60
        // = 40 min, so "resets in 2h 40m". Under an hour only minutes show, so 59 s reads "0m".
        const int64_t s = int64_t(x);
        const int64_t m = (s % 3600) / 60;
        const QString duration = s < 3600 ? QStringLiteral("%1m").arg(m) : QStringLiteral("%1h %2m").arg(s / 3600).arg(m);
        return tr("resets in %1").arg(duration);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(resetsAt->time_since_epoch()).count();
    // A day or more away, the reset is shown as a local weekday and time instead of a countdown.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    // Abbreviated weekday and a 24-hour time, in the locale's words.
    const QString text = locale.dayName(when.date().dayOfWeek(), QLocale::ShortFormat) + QLatin1Char(' ') +
                         locale.toString(when.time(), QStringLiteral("HH:mm"));
    return tr("resets %1").arg(text);
}

std::optional<int64_t> activeSeconds(const std::optional<TimePoint> &startedAt, TimePoint now) {
    if (!startedAt) return std::nullopt;
    return int64_t(secondsBetween(*startedAt, now));
}

std::optional<QString> activeText(const Session &session, TimePoint now) {
    const auto s = activeSeconds(session.startedAt, now);
    // A negative count means the start lies after `now`.
    if (!s || *s < 0) return std::nullopt;
    return tr("Active %1").arg(formatDuration(*s));
}

std::optional<QString> burnRateText(const Session &session, TimePoint now) {
    if (!session.startedAt || !(session.costUsdValue > 0)) return std::nullopt;
    const double elapsed = secondsBetween(*session.startedAt, now);
    // At exactly 120 s with $0.50 spent, the rate is 0.50 / (120 / 3600) = $15.00/h.
    if (elapsed < 120) return std::nullopt;
    const double rate = session.costUsdValue / (elapsed / 3600.0);
    return QStringLiteral("$") + QString::fromStdString(formatFixed(std::max(rate, 0.0), 2)) + QStringLiteral("/h");
}

int64_t todoPercent(int64_t done, int64_t count) {
    // A count of zero or less returns 0 before the division.
    if (count <= 0) return 0;
    return std::llround(double(done) / double(count) * 100.0);
}

} // namespace wenlow

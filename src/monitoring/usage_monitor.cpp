#include "monitoring/usage_monitor.h"

#include "platform/regular_file.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cmath>
#include <sys/stat.h>

namespace wenlow {
namespace {

// The file's content-modification time, to the nanosecond, so two writes within one second differ.
std::optional<TimePoint> modificationTime(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since));
}

} // namespace

std::optional<ClaudeUsage::Window> parseUsageWindow(const QJsonValue &value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue used = object.value(QStringLiteral("used_percentage"));
    if (!used.isDouble()) return std::nullopt;
    const double pct = used.toDouble();
    // Beyond ±2^63 the rounded figure has no integer to go to.
    if (!std::isfinite(pct) || std::fabs(pct) >= 9.2e18) return std::nullopt;
    ClaudeUsage::Window window;
    window.usedPct = static_cast<int64_t>(std::llround(pct));
    const QJsonValue resets = object.value(QStringLiteral("resets_at"));
    // Times past what the clock's nanoseconds can hold (year 2262) are no reset time either.
    if (resets.isDouble() && resets.toDouble() > 0 && resets.toDouble() < 9.2e9) {
        const std::chrono::duration<double> seconds(resets.toDouble());
        window.resetsAt = TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds));
    }
    return window;
}

UsageMonitor::UsageMonitor(QString url, QObject *parent) : QObject(parent), m_url(std::move(url)) {}

UsageMonitor::~UsageMonitor() = default;

void UsageMonitor::start(std::chrono::milliseconds interval) {
    read();
    if (!m_timer) {
        // The timer is our child: it stops with the monitor, so its action never outlives it.
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &UsageMonitor::read);
    }
    m_timer->start(interval);
}

void UsageMonitor::read() {
    const std::optional<TimePoint> mtime = modificationTime(m_url);
    if (!mtime || mtime == m_lastMtime) return;
    // Noted before the content is read: a file that does not parse is tried again only once rewritten.
    m_lastMtime = mtime;

    // Runs on the main thread: opened without blocking and checked on the descriptor, since the name
    // may have been given to a FIFO or device since the look above.
    const RegularFileRead file = readRegularFile(m_url, static_cast<std::size_t>(kMaxFileBytes));
    if (!file.bytes) return;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(*file.bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return;
    const QJsonValue limits = doc.object().value(QStringLiteral("rate_limits"));
    if (!limits.isObject()) return;

    ClaudeUsage usage;
    usage.fiveHour = parseUsageWindow(limits.toObject().value(QStringLiteral("five_hour")));
    usage.sevenDay = parseUsageWindow(limits.toObject().value(QStringLiteral("seven_day")));
    usage.capturedAt = *mtime;
    m_claudeUsage = usage.isEmpty() ? std::nullopt : std::optional<ClaudeUsage>(usage);
    Q_EMIT published();
}

} // namespace wenlow

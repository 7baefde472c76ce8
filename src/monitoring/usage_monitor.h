#pragma once
// The Claude plan's usage (five-hour and weekly windows) from the usage file that the status-line
// script rewrites each time Claude Code runs it. Polled every 3 seconds on the main thread; the
// content is read only when the file's modification time has changed.

#include "model/model.h"

#include <QByteArray>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class QTimer;

namespace wenlow {

// One window from the value under "five_hour" or "seven_day": none unless it is an object whose
// "used_percentage" is a number (rounded half away from zero; a value that does not fit a 64-bit
// integer gives none). "resets_at" counts when it is a number of seconds greater than 0.
std::optional<ClaudeUsage::Window> parseUsageWindow(const QJsonValue &value);

// Main thread only.
class UsageMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPollInterval{3000};
    // A usage file larger than this is not the status line's document: skipped.
    static constexpr qint64 kMaxFileBytes = 1 << 20;

    explicit UsageMonitor(QString url, QObject *parent = nullptr);
    ~UsageMonitor() override;

    const std::optional<ClaudeUsage> &claudeUsage() const { return m_claudeUsage; }
    const QString &url() const { return m_url; }

    // Reads once at once, then every `interval`.
    void start(std::chrono::milliseconds interval = kPollInterval);
    // One poll.
    void read();

Q_SIGNALS:
    // Every time a new file gave a usage (or none), also when it equals the one before.
    void published();

private:
    QString m_url;
    QTimer *m_timer = nullptr;
    std::optional<TimePoint> m_lastMtime;
    std::optional<ClaudeUsage> m_claudeUsage;
};

} // namespace wenlow

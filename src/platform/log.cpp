/*
 * Writes each log line to standard error under one shared lock, flushed at once, so lines from
 * different threads never interleave.
 */
#include "platform/log.h"

#include <QByteArray>

#include <cstdio>
#include <mutex>

namespace wenlow {

void logLine(std::string_view line) {
    static std::mutex m;
    std::lock_guard lock(m);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void logLine(const QString &line) {
    const QByteArray b = line.toUtf8();
    logLine(std::string_view(b.constData(), static_cast<size_t>(b.size())));
}

} // namespace wenlow

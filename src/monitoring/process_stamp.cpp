/*
 * Tells whether a JSON record still names a running process, by matching its recorded id and start
 * time against those of the live process.
 */
#include "monitoring/process_stamp.h"

#include "monitoring/process_discovery.h"

#include <QString>

namespace wenlow {

bool startedAt(int32_t pid, const QJsonValue &recorded) {
    QString text;
    // Strings and numbers both become decimal text, so 4711 and "4711" match alike; any other JSON
    // type never matches.
    if (recorded.isString())
        text = recorded.toString();
    else if (recorded.isDouble())
        text = QString::number(recorded.toInteger(-1));
    else
        return false;
    const std::optional<uint64_t> started = processStartTime(pid);
    return started && text == QString::number(*started);
}

bool namesLiveProcess(const QJsonObject &record, int32_t pid) {
    return pid > 0 && record.value(QLatin1String("pid")).toInteger(-1) == pid &&
           startedAt(pid, record.value(QLatin1String("proc_start")));
}

} // namespace wenlow

#pragma once

#include <QJsonObject>
#include <QJsonValue>

#include <cstdint>

namespace wenlow {

// Files other programs write for one process (a hook's session map, a plugin's state) name it by
// id and start time. Ids are reused, so such a file is trusted only while that very process lives.

// Whether `recorded` (a string or a number of clock ticks) is when the live process `pid` started.
bool startedAt(int32_t pid, const QJsonValue &recorded);

// Whether `record` names the live process `pid`: its "pid" and its "proc_start".
bool namesLiveProcess(const QJsonObject &record, int32_t pid);

} // namespace wenlow

#pragma once
// Failures of side effects go to the system log (standard error, collected by the journal)
// with a component prefix, e.g. "PillBridge: socket() falhou: 13".

#include <QString>
#include <string_view>

namespace wenlow {
void logLine(const QString &line);
void logLine(std::string_view line);
} // namespace wenlow

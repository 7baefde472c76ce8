#pragma once
// The calendar tool server ("wenlow-calendar"): lists, creates, reschedules and deletes the user's
// events in the local calendar collection.

#include "assistant/tools/mcp_protocol.h"
#include "calendar/calendar_store.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <optional>

namespace wenlow::tools {

QJsonArray calendarToolDefinitions();
ToolResult calendarCallTool(const QString &name, const QJsonObject &arguments, const calendar::CalendarStore &store);

// An ISO 8601 time with a zone, else a local "yyyy-MM-ddTHH:mm[:ss[.f]]", "yyyy-MM-dd HH:mm" or
// "yyyy-MM-dd" (midnight).
std::optional<QDateTime> parseCalendarDate(const QString &text);

// The text shown when the calendars cannot be used, naming the folder they are looked for in.
QString calendarAccessText(const QString &root);

ToolServer calendarToolServer();

} // namespace wenlow::tools

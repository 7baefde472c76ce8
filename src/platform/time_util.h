#pragma once
// RFC 3339 / ISO 8601 times. Parsing requires a zone ("Z" or "+hh:mm"); fractions are optional.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wenlow {

using TimePoint = std::chrono::system_clock::time_point;

std::optional<TimePoint> parseIso8601(std::string_view text);
// "2026-01-02T03:04:05Z", or with milliseconds "2026-01-02T03:04:05.123Z".
std::string formatIso8601(TimePoint t, bool withMilliseconds = false);

} // namespace wenlow

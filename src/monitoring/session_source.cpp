#include "monitoring/session_source.h"

namespace wenlow {

std::optional<std::string> shortenActivityDetail(const std::optional<std::string> &detail) {
    return detail;
}

std::string activityLabel(std::string_view tool, const std::optional<std::string> &detail) {
    (void)detail;
    return std::string(tool);
}

} // namespace wenlow

#include "model/model.h"

#include <algorithm>
#include <cmath>

namespace wenlow {

const char *agentWord(AgentKind kind) {
    switch (kind) {
    case AgentKind::claude: return "claude";
    case AgentKind::opencode: return "opencode";
    case AgentKind::cursor: return "cursor";
    case AgentKind::codex: return "codex";
    }
    return "claude";
}

std::optional<AgentKind> agentKindFromWord(std::string_view word) {
    if (word == "claude") return AgentKind::claude;
    if (word == "opencode") return AgentKind::opencode;
    if (word == "cursor") return AgentKind::cursor;
    if (word == "codex") return AgentKind::codex;
    return std::nullopt;
}

const SessionProgress &SessionProgress::empty() {
    static const SessionProgress value;
    return value;
}

const SessionAccount &SessionAccount::empty() {
    static const SessionAccount value;
    return value;
}

std::string ChatMessage::text() const {
    if (auto u = std::get_if<User>(&kind)) return u->text;
    if (auto a = std::get_if<Assistant>(&kind)) return a->text;
    return {};
}

std::optional<int64_t> Session::cacheHitPercent() const {
    // In floating point: the counts may have saturated, and their sum must not overflow.
    const double sum = static_cast<double>(inTok) + static_cast<double>(cacheTok);
    if (sum < 1) return std::nullopt;
    // Not clamped to 100: only kept within what the result can hold.
    const double pct = std::clamp(static_cast<double>(cacheReadTok) / sum * 100.0, -9.0e18, 9.0e18);
    return static_cast<int64_t>(std::round(pct)); // std::round rounds halves away from zero
}

} // namespace wenlow

#include "monitoring/process_discovery.h"

namespace wenlow {

size_t LiveProcessHash::operator()(const LiveProcess &p) const noexcept {
    size_t h = std::hash<int32_t>()(p.pid);
    h = h * 31 + std::hash<int>()(int(p.cli));
    h = h * 31 + std::hash<std::string>()(p.cwd);
    return h;
}

std::vector<LiveProcess> scanLiveAgentProcesses() { return scanLiveAgentProcesses("/proc"); }
std::vector<LiveProcess> scanLiveAgentProcesses(const std::string &) { return {}; }
std::vector<int32_t> listAllProcessIDs(const std::string &) { return {}; }
std::optional<std::vector<std::string>> processArguments(int32_t, const std::string &) { return std::nullopt; }
std::optional<std::string> processExecutablePath(int32_t, const std::string &) { return std::nullopt; }
std::optional<std::string> processWorkingFolder(int32_t, const std::string &) { return std::nullopt; }
std::optional<AgentKind> classifyAgentCommand(std::string_view) { return std::nullopt; }
std::optional<AgentKind> classifyAgentProcess(const std::string &, const std::optional<std::vector<std::string>> &) {
    return std::nullopt;
}

} // namespace wenlow

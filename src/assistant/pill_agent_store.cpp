#include "assistant/pill_agent_store.h"

namespace wenlow {

std::string pillPathSlug(const std::string &cwd) {
    std::string key = cwd;
    for (char &c : key)
        if (c == '/' || c == '.') c = '-';
    return key;
}

PillAgentStore::PillAgentStore(const Clock &clock, std::chrono::seconds graceWindow, QObject *parent)
    : QObject(parent), m_clock(clock), m_graceWindow(graceWindow) {}

PillAgentStore::~PillAgentStore() = default;

PillAgent *PillAgentStore::agent(const std::string &projectKey) {
    auto it = m_entries.find(projectKey);
    if (it != m_entries.end()) return it->second.agent.get();
    Entry entry{std::make_unique<PillAgent>(projectKey), m_clock.now()};
    PillAgent *made = entry.agent.get();
    m_entries.emplace(projectKey, std::move(entry));
    Q_EMIT agentsChanged();
    return made;
}

PillAgent *PillAgentStore::existingAgent(const std::string &projectKey) const {
    auto it = m_entries.find(projectKey);
    return it == m_entries.end() ? nullptr : it->second.agent.get();
}

void PillAgentStore::prune(const std::set<std::string> &liveKeys) {
    const auto now = m_clock.now();
    bool dropped = false;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        Entry &entry = it->second;
        if (liveKeys.count(it->first)) {
            entry.lastSeen = now;
        } else if (!entry.agent->isBusy() && now - entry.lastSeen > m_graceWindow) {
            it = m_entries.erase(it);
            dropped = true;
            continue;
        }
        ++it;
    }
    if (dropped) Q_EMIT agentsChanged();
}

} // namespace wenlow

/*
 * Maps each folder slug to one PillAgent made by the factory, with the time that folder was last
 * seen live. agent() and agentFor create an entry on first ask, and each prune call either
 * restamps an entry or drops it.
 */
#include "assistant/pill_agent_store.h"

#include <QtGlobal>

namespace wenlow {

bool isPillMockEnabled() {
    // Only the exact value "1" turns demo mode on; "true" or "01" leave it off.
    return qEnvironmentVariableIsSet("WENLOW_MOCK") && qgetenv("WENLOW_MOCK") == QByteArrayLiteral("1");
}

PillAgentStore::PillAgentStore(const Clock &clock, std::chrono::seconds graceWindow, AgentFactory factory,
                               QObject *parent)
    : QObject(parent), m_clock(clock), m_graceWindow(graceWindow), m_factory(std::move(factory)) {
    if (!m_factory) {
        m_factory = [](PillAgent::Scope scope, bool mock) { return std::make_unique<PillAgent>(std::move(scope), mock); };
    }
}

PillAgentStore::~PillAgentStore() = default;

PillAgent *PillAgentStore::agent(const Session &session) {
    const std::string key = pillPathSlug(session.cwd);
    auto it = m_entries.find(key);
    if (it != m_entries.end()) return it->second.agent.get();
    // A new entry is stamped as seen now, so a folder asked about but not yet passed to prune
    // still gets a full grace window. A folder already kept returns its agent, and the first
    // asker's scope stays.
    Entry entry{m_factory(PillAgent::Scope{session.id, session.cwd}, isPillMockEnabled()), m_clock.now()};
    PillAgent *made = entry.agent.get();
    made->setParent(this); // the entry deletes it first, which also takes it off the children
    m_entries.emplace(key, std::move(entry));
    Q_EMIT agentsChanged();
    return made;
}

PillAgent *PillAgentStore::agentFor(const QString &sessionId, const QString &cwd) {
    Session s;
    s.id = sessionId.toStdString();
    s.cwd = cwd.toStdString();
    return agent(s);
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
        // Keys in liveKeys are restamped; any other entry is dropped only when idle and seen more
        // than the window ago. With 60 s, an idle entry last seen 61 s ago goes, one seen exactly
        // 60 s ago stays, and a busy one stays however old.
        if (liveKeys.count(it->first)) {
            entry.lastSeenLive = now;
        } else if (!entry.agent->isBusy() && now - entry.lastSeenLive > m_graceWindow) {
            it = m_entries.erase(it);
            dropped = true;
            continue;
        }
        ++it;
    }
    if (dropped) Q_EMIT agentsChanged();
}

} // namespace wenlow

#pragma once
// One assistant conversation per project folder, kept while the folder has live sessions and for a
// grace window after its last one went away; a conversation that is answering is never dropped.
// Main thread only.

#include "assistant/pill_agent.h"
#include "model/model.h"
#include "platform/clock.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace wenlow {

// True when WENLOW_MOCK is exactly "1": new conversations answer with canned replies.
bool isPillMockEnabled();

class PillAgentStore : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kDefaultGraceWindow{60};
    // Makes a conversation; tests hand in conversations with fake runners.
    using AgentFactory = std::function<std::unique_ptr<PillAgent>(PillAgent::Scope scope, bool mock)>;

    explicit PillAgentStore(const Clock &clock = Clock::system(),
                            std::chrono::seconds graceWindow = kDefaultGraceWindow, AgentFactory factory = nullptr,
                            QObject *parent = nullptr);
    ~PillAgentStore() override;

    std::chrono::seconds graceWindow() const { return m_graceWindow; }

    // The conversation of the session's folder, shared by the folder's sessions (each turn carries
    // the session whose tab asked; see PillAgent::send). Asking does not count as seeing the folder live.
    PillAgent *agent(const Session &session);
    // The same for the views, which know a session by its id and working folder. The conversation
    // stays the store's (it is its QObject child, so QML never takes it over).
    Q_INVOKABLE wenlow::PillAgent *agentFor(const QString &sessionId, const QString &cwd);
    // The kept conversation for a project key, or none.
    PillAgent *existingAgent(const std::string &projectKey) const;
    size_t count() const { return m_entries.size(); }

    // Stamps every kept key in `liveKeys` as seen now; drops every other one that is idle and was
    // last seen more than the grace window ago.
    void prune(const std::set<std::string> &liveKeys);

Q_SIGNALS:
    void agentsChanged();

private:
    struct Entry {
        std::unique_ptr<PillAgent> agent;
        Clock::TimePoint lastSeenLive;
    };
    const Clock &m_clock;
    std::chrono::seconds m_graceWindow;
    AgentFactory m_factory;
    std::map<std::string, Entry> m_entries;
};

} // namespace wenlow

#pragma once
// One assistant conversation per project key, kept while the project has live sessions and for a grace
// window after its last one went away. Main thread only.

#include "assistant/pill_agent.h"
#include "platform/clock.h"

#include <QObject>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace wenlow {

// The project key of a working folder: every "/" and "." becomes "-"; an empty folder gives "".
std::string pillPathSlug(const std::string &cwd);

class PillAgentStore : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kDefaultGraceWindow{60};

    explicit PillAgentStore(const Clock &clock = Clock::system(),
                            std::chrono::seconds graceWindow = kDefaultGraceWindow, QObject *parent = nullptr);
    ~PillAgentStore() override;

    std::chrono::seconds graceWindow() const { return m_graceWindow; }

    // The conversation for a project key, made (and stamped as seen now) the first time it is asked for.
    PillAgent *agent(const std::string &projectKey);
    // The cached conversation for a key, or none.
    PillAgent *existingAgent(const std::string &projectKey) const;
    size_t count() const { return m_entries.size(); }

    // Stamps every cached key in `liveKeys` as seen now; drops every other one that is idle and was last
    // seen more than the grace window ago.
    void prune(const std::set<std::string> &liveKeys);

Q_SIGNALS:
    void agentsChanged();

private:
    struct Entry {
        std::unique_ptr<PillAgent> agent;
        Clock::TimePoint lastSeen;
    };
    const Clock &m_clock;
    std::chrono::seconds m_graceWindow;
    std::map<std::string, Entry> m_entries;
};

} // namespace wenlow

#pragma once
// The interface of the per-agent session sources, and the one-line label of a tool call.

#include "model/model.h"
#include "monitoring/prices.h"
#include "monitoring/process_discovery.h"

#include <optional>
#include <string>
#include <string_view>

namespace wenlow {

// A source keeps state from one pass to the next. Called only on its own worker, which the monitor
// gives each source: never from two threads at once.
class SessionSource {
public:
    explicit SessionSource(AgentKind cli) : m_cli(cli) {}
    virtual ~SessionSource() = default;
    SessionSource(const SessionSource &) = delete;
    SessionSource &operator=(const SessionSource &) = delete;

    // The agent this source serves.
    AgentKind cli() const { return m_cli; }

    // The session of one process, or none when there is nothing to show yet (not an error).
    // `rate`: reais per US dollar; `prices`: model prices and context windows.
    virtual std::optional<Session> snapshot(const LiveProcess &process, double rate, const PriceTable &prices) = 0;

    // Around the snapshots of one monitor pass, so a source may share work between the processes of
    // that pass (one scan of the agent's files for all of them). Snapshots outside a pass stand alone.
    virtual void beginPass() {}
    virtual void endPass() {}

    // Any thread, when the monitor goes away: a read under way gives up soon, and later ones at once.
    virtual void cancel() {}

private:
    const AgentKind m_cli;
};

// "Editing main.cpp", "Running npm test", "Delegating: …"; unknown tools keep their own name.
std::string activityLabel(std::string_view tool, const std::optional<std::string> &detail);

// Trimmed; a path becomes its last component; first line only; at most 42 characters, else 41
// and "…". None when there is nothing left.
std::optional<std::string> shortenActivityDetail(const std::optional<std::string> &detail);

} // namespace wenlow

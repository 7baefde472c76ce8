#pragma once
// The agent's own record of a conversation, as a delivery reads it: Claude Code's transcript or
// Codex's rollout, both JSON lines appended as the agent goes. Only what is appended after the
// record was opened is read, and at most kMaxBytes of it, so a delivery never reads a whole
// transcript nor counts an earlier prompt with the same words.

#include "integrations/pane_delivery.h"
#include "model/model.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>
#include <string>

namespace wenlow {

class AgentRecord final : public DeliveryRecord {
public:
    static constexpr std::uint64_t kMaxBytes = 4u << 20;

    // Notes where `path` ends now; the prompts counted later are those appended after it. For Codex,
    // `pid` (when given) is its process: after /new its terminal shows a thread that `path` is not,
    // and a prompt typed there lands in a rollout the process opens later, which counts too.
    AgentRecord(AgentKind agent, std::string path, std::int32_t pid = 0);

    // User entries holding `prompt` (white space aside, as the agent writes a paste or a queued
    // prompt) appended since the record was opened. None
    // when the record cannot tell: it could not be read or was rewritten, or the prompt is one of
    // the agent's commands (a leading "/" or "!"), which it does not record as a prompt.
    std::optional<int> promptsSinceStart(const std::string &prompt) override;

private:
    AgentKind m_agent;
    std::string m_path;
    std::optional<std::uint64_t> m_start;
    // What was counted so far, for which text, and where the next unread line begins.
    QString m_wanted;
    std::uint64_t m_next = 0;
    int m_count = 0;
    int m_queued = 0; // counted on entering the queue, not yet taken into a turn
    // Codex's process, the rollouts it held when the record was opened, and those it opened since
    // (with where their next unread line begins and what they showed).
    std::int32_t m_pid = 0;
    std::set<std::string> m_heldAtStart;
    struct Opened {
        std::string path;
        std::uint64_t next = 0;
        int count = 0;
    };
    std::vector<Opened> m_opened;
    int openedSinceStart(const QString &wanted);
    std::optional<int> ownPrompts(const QString &wanted); // in `path` alone
};

// The rollouts (Codex's "rollout-*.jsonl") that process `pid` holds open, by the paths the kernel gives.
std::set<std::string> heldRollouts(std::int32_t pid);

// The text of a user's prompt in one record line, for `agent`; none for any other line (answers,
// tool results, bookkeeping).
std::optional<std::string> recordedPrompt(AgentKind agent, const std::string &line);

} // namespace wenlow

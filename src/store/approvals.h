#pragma once
// The permission requests of the agents as the store keeps them: each filed under the session it names
// as an action card in that session's conversation, counted while it waits, listed as a stand-in while
// no listed session carries it, and bound to the agent's own tool call so that an answer given in the
// agent's terminal (or an agent that ended) is seen. Plain state on the main thread: the store owns it,
// shares its conversations and session list with it, and tells the views what changed.

#include "integrations/pending_approval.h"
#include "model/model.h"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wenlow {

class Approvals {
public:
    using Chats = std::map<std::string, std::vector<ChatMessage>>;

    // The messages kept per session at most: past this the oldest that wait for nothing go (a card
    // that still waits for the user is never dropped). Requests come from other processes; a
    // stream of them must not grow the store without end.
    static constexpr std::size_t kMaxChatMessages = 200;
    // The sessions whose chats are kept at most. A request names its own session key, so made-up keys
    // would otherwise add chats without end: past this, chats of sessions that are neither live nor
    // shown and hold no card still waiting for the user go.
    static constexpr std::size_t kMaxChatSessions = 64;
    // Stand-ins listed at most (see isStandIn); the last one says how many requests wait unlisted.
    static constexpr std::size_t kMaxStandIns = 16;

    // What a request said beside its card, by the card's message id.
    struct RequestInfo {
        AgentKind source = AgentKind::claude;
        std::string cwd;
        std::string tool;
        std::string detail;
        std::optional<std::string> toolCall; // the agent's call it asks about, once seen
        int32_t askedBy = 0;                 // the process that held the session when the call was seen
        std::string anchor;                  // the id of the thread message the card follows
        int32_t agentPid = 0;                // the process that asked, when its hook named it
        std::string agentStart;
    };

    // Requests the agents settled on their own side, found by followAgents.
    struct Settled {
        std::map<std::string, int> bySession; // how many, by session
        std::vector<std::string> withdrawn;   // their request ids: their hooks are to be let go
    };

    enum class Ending { dropped, answeredByAgent, agentEnded };

    // `chats`, `liveSessions` and `selected` are the store's: the cards live in its conversations.
    Approvals(Chats &chats, const std::vector<Session> &liveSessions, const std::optional<std::string> &selected)
        : m_chats(chats), m_liveSessions(liveSessions), m_selected(selected) {}
    Approvals(const Approvals &) = delete;
    Approvals &operator=(const Approvals &) = delete;

    // ---- Filing ----
    // The session id a request is filed under: the session it names (see approvals.cpp).
    std::string sessionId(const PendingApproval &request) const;
    // Adds the request's card to its session's conversation and counts it as waiting.
    void file(const PendingApproval &request);
    // Waiting requests by session.
    const std::map<std::string, int> &pending() const { return m_pendingApprovals; }
    void setPendingCount(const std::string &sessionId, int count);
    // Remembers the listed copy of each session with a waiting request (see standIns).
    void noteListed();

    // ---- Stand-ins ----
    // Whether this session stands in for one the monitor does not list (a request was its first
    // word, or it left the list while its request still waits).
    bool isStandIn(const std::string &sessionId) const;
    std::vector<Session> standIns() const;

    // ---- Binding ----
    // Follows the listed sessions' own records for their waiting cards: where each was asked, and
    // whether the agent went on without us (those cards stop waiting; their counts are the caller's).
    Settled followAgents();
    // Ends the wait of the card carrying `requestId`: the session it was filed under, if any.
    std::optional<std::string> endWait(const std::string &requestId, Ending how);

    // ---- Cards ----
    const RequestInfo *requestInfo(const std::string &messageId) const;
    bool isExpired(const std::string &messageId) const { return m_droppedActions.count(messageId) > 0; }
    bool wasAnsweredByAgent(const std::string &messageId) const { return m_answeredByAgent.count(messageId) > 0; }
    bool agentEndedBeforeAnswer(const std::string &messageId) const { return m_agentEnded.count(messageId) > 0; }
    // Dropped, answered in the terminal, or its agent ended: no decision from here reaches anyone.
    bool settledWithoutUs(const std::string &messageId) const;
    // False once the process that asked for the card's request has ended (true when it is unknown).
    bool askerLives(const std::string &messageId) const;
    bool canDecide(const std::string &sessionId, const std::string &messageId) const;
    std::set<std::string> decidableIds(const std::string &sessionId) const;
    static bool waitsForUser(const ChatMessage &m);

    // ---- Bounds ----
    // Drops the oldest messages of chats[key] that wait for nothing while it is over the cap.
    void capChat(const std::string &key);
    void capChatSessions(const std::string &keep);

private:
    void forgetMessage(const std::string &messageId);

    Chats &m_chats;
    const std::vector<Session> &m_liveSessions;
    const std::optional<std::string> &m_selected;
    std::map<std::string, int> m_pendingApprovals;
    // Action messages whose request the server dropped: shown, but no longer decidable.
    std::set<std::string> m_droppedActions;
    std::set<std::string> m_answeredByAgent;
    std::set<std::string> m_agentEnded;
    std::map<std::string, RequestInfo> m_requests;
    // The last listed copy of each session that has a waiting request.
    std::map<std::string, Session> m_lastListed;
};

} // namespace wenlow

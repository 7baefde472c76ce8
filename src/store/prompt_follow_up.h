#pragma once
// What became of the prompts sent from a composer: why a session's last prompt was not delivered,
// the words kept for its composer, and prompts reported as not delivered that showed up in their
// session's conversation after all (a plugin that confirmed too late). Plain state on the main
// thread: the store owns it, shares its session list with it, and tells the views what changed.

#include "integrations/delivery_outcome.h"
#include "model/model.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wenlow {

class PromptFollowUp {
public:
    // `liveSessions` is the store's list: the conversations are read there.
    explicit PromptFollowUp(const std::vector<Session> &liveSessions) : m_liveSessions(liveSessions) {}
    PromptFollowUp(const PromptFollowUp &) = delete;
    PromptFollowUp &operator=(const PromptFollowUp &) = delete;

    // Why the session's last prompt was not delivered, until dismissed or the next send.
    std::optional<std::string> deliveryNotice(const std::string &sessionId) const;
    void setNotice(const std::string &sessionId, std::string why);
    // Whether there was one to dismiss.
    bool dismissNotice(const std::string &sessionId);
    // The text of an undelivered prompt, handed once to the composer that shows its session.
    std::optional<std::string> takeUndelivered(const std::string &sessionId);
    // Prompts (session id, text) that arrived after all and whose copy is already back in a
    // composer's field (the composer's to remove). Handed over once.
    std::vector<std::pair<std::string, std::string>> takeArrived();

    // How often the session's conversation holds `text` as the user's message.
    int userMessagesWithText(const std::string &sessionId, const std::string &text) const;
    // A delivery of `text` ended: unless delivered, the notice is set to its words, the words are
    // kept for the composer (see takeUndelivered) and watched for in the conversation, which held
    // them `seenBefore` times when they were sent.
    void noteDelivery(const std::string &sessionId, const std::string &text, const DeliveryOutcome &outcome,
                      int seenBefore);
    // Whether a prompt reported as not delivered is still watched for.
    bool watching() const { return !m_unconfirmed.empty(); }
    // Looks for the watched prompts in the conversations: those that arrived lose their notice and
    // their kept copy. Whether any did.
    bool noteArrivedPrompts();

private:
    const std::vector<Session> &m_liveSessions;
    std::map<std::string, std::string> m_deliveryNotices;
    std::map<std::string, std::string> m_undelivered;
    // Prompts reported as not delivered, by session: the text and how often the conversation held
    // it when it was sent (one more means it arrived).
    std::map<std::string, std::vector<std::pair<std::string, int>>> m_unconfirmed;
    std::vector<std::pair<std::string, std::string>> m_arrived; // session id, text
};

} // namespace wenlow

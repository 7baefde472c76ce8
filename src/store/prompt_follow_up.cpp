#include "store/prompt_follow_up.h"

#include <QString>

#include <utility>

namespace wenlow {

std::optional<std::string> PromptFollowUp::deliveryNotice(const std::string &sessionId) const {
    const auto it = m_deliveryNotices.find(sessionId);
    if (it == m_deliveryNotices.end()) return std::nullopt;
    return it->second;
}

void PromptFollowUp::setNotice(const std::string &sessionId, std::string why) {
    m_deliveryNotices[sessionId] = std::move(why);
}

bool PromptFollowUp::dismissNotice(const std::string &sessionId) { return m_deliveryNotices.erase(sessionId) > 0; }

std::optional<std::string> PromptFollowUp::takeUndelivered(const std::string &sessionId) {
    const auto it = m_undelivered.find(sessionId);
    if (it == m_undelivered.end()) return std::nullopt;
    std::string text = std::move(it->second);
    m_undelivered.erase(it);
    return text;
}

std::vector<std::pair<std::string, std::string>> PromptFollowUp::takeArrived() { return std::exchange(m_arrived, {}); }

namespace {
// A conversation records a prompt as the agent took it: typed into a terminal, its line breaks
// became spaces, its tabs spaces, and a decomposed accent composed.
QString comparable(const std::string &text) {
    return QString::fromStdString(text).normalized(QString::NormalizationForm_C).simplified();
}

// Takes `text`, one whole entry of the kept prompts joined by line feeds, out of `kept`.
bool removeEntry(std::string &kept, const std::string &text) {
    if (kept == text) {
        kept.clear();
        return true;
    }
    if (kept.rfind(text + "\n", 0) == 0) {
        kept.erase(0, text.size() + 1);
        return true;
    }
    const std::string inner = "\n" + text;
    const size_t at = kept.find(inner);
    if (at == std::string::npos || (at + inner.size() < kept.size() && kept[at + inner.size()] != '\n')) return false;
    kept.erase(at, inner.size());
    return true;
}
} // namespace

int PromptFollowUp::userMessagesWithText(const std::string &sessionId, const std::string &text) const {
    const QString wanted = comparable(text);
    int n = 0;
    for (const Session &s : m_liveSessions)
        if (s.id == sessionId)
            for (const ChatMessage &m : s.thread)
                if (m.isUser() && comparable(m.text()) == wanted) ++n;
    return n;
}

bool PromptFollowUp::noteArrivedPrompts() {
    bool any = false;
    for (auto it = m_unconfirmed.begin(); it != m_unconfirmed.end();) {
        const std::string &id = it->first;
        auto &prompts = it->second;
        for (auto p = prompts.begin(); p != prompts.end();) {
            if (userMessagesWithText(id, p->first) <= p->second) {
                ++p;
                continue;
            }
            // It reached the agent after all: the notice was wrong, and a copy sent again would
            // make the agent run it twice.
            m_deliveryNotices.erase(id);
            if (const auto kept = m_undelivered.find(id); kept != m_undelivered.end()) {
                const bool removed = removeEntry(kept->second, p->first);
                if (kept->second.empty()) m_undelivered.erase(kept);
                if (!removed) m_arrived.emplace_back(id, p->first);
            } else {
                m_arrived.emplace_back(id, p->first);
            }
            p = prompts.erase(p);
            any = true;
        }
        it = prompts.empty() ? m_unconfirmed.erase(it) : std::next(it);
    }
    return any;
}

void PromptFollowUp::noteDelivery(const std::string &sessionId, const std::string &text,
                                  const DeliveryOutcome &outcome, int seenBefore) {
    if (!outcome.delivered()) {
        m_deliveryNotices[sessionId] = outcome.words();
        // The user's words are never dropped: they go back to the session's composer, unless they
        // were typed and entered and only their arrival is not seen yet, or may still arrive (sent
        // again, they could arrive twice).
        std::string &kept = m_undelivered[sessionId];
        if (outcome.state() == DeliveryState::notSent) kept = kept.empty() ? text : kept + "\n" + text;
        // Watched for in the conversation, since an answer that came too late may be wrong.
        m_unconfirmed[sessionId].emplace_back(text, seenBefore);
    }
}

} // namespace wenlow

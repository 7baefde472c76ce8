#include "store/app_store.h"

#include "integrations/terminal_backends.h"
#include "model/demo_data.h"
#include "model/session_equality.h"
#include "monitoring/formatters.h"
#include "platform/settings.h"
#include "platform/sound.h"
#include "platform/uuid.h"
#include "store/app_store_variant.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <climits>
#include <set>
#include <utility>

namespace wenlow {
namespace {

// Settings keys that setMode and setPillOffset write and the constructor reads back.
const QString kSurfaceModeKey = QStringLiteral("surfaceMode");
const QString kPillOffsetKey = QStringLiteral("pillOffset");

QString q(const std::string &s) { return QString::fromStdString(s); }

// The conversation a session id names: the id without the "@<pid>" a process beside the first one
// on the same conversation carries.
std::string conversationOf(const std::string &sessionId) { return sessionId.substr(0, sessionId.find('@')); }

} // namespace

// A null sound falls back to the shared player. m_approvals and m_followUp are built from m_chats,
// m_liveSessions and m_selected, which the header declares before them, so those members are
// already initialised when the two are constructed.
AppStore::AppStore(SoundPlayer *sound, QObject *parent)
    : QObject(parent), m_sound(sound ? sound : &SoundPlayer::shared()), m_chats(sampleChats()),
      m_approvals(m_chats, m_liveSessions, m_selected), m_followUp(m_liveSessions) {
    // Restores go through the setters so the values are written back at once.
    const auto storedMode = Settings::shared().stringValue(kSurfaceModeKey);
    // Any stored value other than "notch", including none at all, gives the pill.
    setMode(storedMode && *storedMode == u"notch" ? SurfaceMode::notch : SurfaceMode::pill);

    QSizeF offset(0, 0);
    // Only a two-element array of numbers is accepted: [12.5, -40] restores QSizeF(12.5, -40),
    // while a missing key, a string or [1] leaves (0, 0).
    if (const auto v = Settings::shared().value(kPillOffsetKey); v && v->isArray()) {
        const QJsonArray list = v->toArray();
        if (list.size() == 2 && list.at(0).isDouble() && list.at(1).isDouble())
            offset = QSizeF(list.at(0).toDouble(), list.at(1).toDouble());
    }
    // Called even with the default, because setPillOffset writes before it compares: a malformed
    // stored value is replaced at once.
    setPillOffset(offset);
}

AppStore::~AppStore() = default;

// ---- Published fields -----------------------------------------------------------------------

void AppStore::setMode(SurfaceMode mode) {
    // Written before the equality check, so a repeated set still stores the name; only a real
    // change emits modeChanged.
    Settings::shared().setValue(kSurfaceModeKey, surfaceModeName(mode));
    if (m_mode == mode) return;
    m_mode = mode;
    Q_EMIT modeChanged();
}

void AppStore::setPillOffset(QSizeF offset) {
    Settings::shared().setValue(kPillOffsetKey, QJsonArray{offset.width(), offset.height()});
    if (m_pillOffset == offset) return;
    m_pillOffset = offset;
    Q_EMIT pillOffsetChanged();
}

// Unlike the offset, the drag translation is never written to Settings.
void AppStore::setPillDragTranslation(QSizeF translation) {
    if (m_pillDragTranslation == translation) return;
    m_pillDragTranslation = translation;
    Q_EMIT pillDragTranslationChanged();
}

void AppStore::setExpanded(bool expanded) {
    if (m_expanded == expanded) return;
    m_expanded = expanded;
    // Collapsing drops any kept ended page, so reopening the panel shows the live selection.
    if (!expanded) leaveEndedPage();
    Q_EMIT expandedChanged();
}

void AppStore::setRoute(DetailRoute route) {
    if (m_route == route) return;
    m_route = route;
    // Every route other than detail leaves the ended page.
    if (route != DetailRoute::detail) leaveEndedPage();
    Q_EMIT routeChanged();
}

void AppStore::setSelected(std::optional<std::string> id) {
    if (m_selected == id) return;
    m_selected = std::move(id);
    // A new selection always drops the ended page; pageSession shares the selectedSessionChanged
    // signal, so the emit below covers it.
    m_endedPage.reset();
    Q_EMIT selectedChanged();
    Q_EMIT selectedSessionChanged();
}

void AppStore::setTab(DetailTab tab) {
    if (m_tab == tab) return;
    m_tab = tab;
    Q_EMIT tabChanged();
}

void AppStore::setChatInput(std::string text) {
    if (m_chatInput == text) return;
    m_chatInput = std::move(text);
    Q_EMIT chatInputChanged();
}

// No equality check: every call emits chatsChanged.
void AppStore::setChats(std::map<std::string, std::vector<ChatMessage>> chats) {
    m_chats = std::move(chats);
    Q_EMIT chatsChanged();
}

// noSessions empties sessions(), so the derived signals fire along with its own.
void AppStore::setNoSessions(bool on) {
    if (m_noSessions == on) return;
    m_noSessions = on;
    Q_EMIT noSessionsChanged();
    Q_EMIT sessionsChanged();
    Q_EMIT selectedSessionChanged();
}

void AppStore::setLiveSessions(const std::vector<Session> &sessions) {
    // The monitor hands over its list after every refresh, mostly unchanged: bindings and the list
    // model are not woken for nothing. Whether a session can take a prompt changes without the list
    // changing (an agent suspended in its terminal), so that is asked again each time.
    if (sameSessions(sessions, m_liveSessions)) {
        refreshCanSend();
        return;
    }
    // The session of the open page may end here: the page keeps showing it (see pageSession()),
    // with its conversation and progress.
    std::optional<Session> shown = m_expanded && m_route == DetailRoute::detail ? selectedSession() : std::nullopt;
    const std::optional<Session> before = selectedSession();
    m_liveSessions = sessions;
    // A pick holds while its process still shares the conversation.
    std::erase_if(m_pickedTerminals, [&](const auto &pick) {
        return std::none_of(m_liveSessions.begin(), m_liveSessions.end(), [&](const Session &s) {
            return s.pid == pick.second && !s.sharedWith.empty() && conversationOf(s.id) == pick.first;
        });
    });
    if (m_followUp.watching()) noteArrivedPrompts();
    m_approvals.noteListed();
    // The selected agent moved to another conversation (/clear, /new, /resume, its first prompt): the
    // same process in the same folder now shows under a new id, and the page follows it.
    bool followed = false;
    // Only a selection that had a real pid and vanished from the new list is followed; the first
    // session with the same pid, agent and cwd wins. m_selected is set directly, not through
    // setSelected, so the ended page is not reset here, and selectedChanged is emitted at the end
    // with the other signals.
    if (before && before->pid > 0 && !selectedSession()) {
        for (const Session &s : m_liveSessions) {
            if (s.pid == before->pid && s.agent == before->agent && s.cwd == before->cwd) {
                m_selected = s.id;
                followed = true;
                break;
            }
        }
    }
    // followAgents may lower waiting counts through setPendingCount before keepShownPage decides
    // about the page.
    followAgents();
    // Runs after the follow above, so a followed selection is listed again and no ended page is
    // kept for it.
    keepShownPage(shown);
    // Without the asynchronous check, canSendPrompt answers are remembered only for one published
    // list; a changed list forgets them so they are asked again.
    if (!checkCanSendPrompts) m_canSendCache.clear();
    refreshCanSend();
    if (followed) Q_EMIT selectedChanged();
    Q_EMIT liveSessionsChanged();
    Q_EMIT sessionsChanged();
    Q_EMIT selectedSessionChanged();
}

void AppStore::setClaudeUsage(std::optional<ClaudeUsage> usage) {
    if (m_claudeUsage == usage) return;
    m_claudeUsage = std::move(usage);
    Q_EMIT claudeUsageChanged();
}

// Called after a change that may drop the selected session: if it is still listed, any ended page
// goes; if it vanished while a page was open, that last copy becomes the ended page; with neither,
// m_endedPage keeps what it had.
void AppStore::keepShownPage(const std::optional<Session> &shown) {
    if (selectedSession())
        m_endedPage.reset();
    else if (shown)
        m_endedPage = shown;
}

// Emits every signal unconditionally, even when the count is unchanged.
void AppStore::setPendingCount(const std::string &sessionId, int count) {
    // A stand-in leaves the list with its last request: an open page on it stays, as for an ended session.
    std::optional<Session> shown = m_expanded && m_route == DetailRoute::detail ? selectedSession() : std::nullopt;
    m_approvals.setPendingCount(sessionId, count);
    keepShownPage(shown);
    Q_EMIT pendingApprovalsChanged();
    Q_EMIT sessionsChanged();
    Q_EMIT selectedSessionChanged();
}

// ---- Derived values ---------------------------------------------------------------------------

std::vector<Session> AppStore::sessions() const {
    // Fast path: with nothing waiting and no terminal picked, the live list is returned as it is.
    if (m_noSessions) return {};
    if (pendingApprovals().empty() && m_pickedTerminals.empty()) return m_liveSessions;
    std::vector<Session> out = m_liveSessions;
    // A waiting request is always in front of the user, listed or not.
    if (!pendingApprovals().empty())
        for (Session &standIn : m_approvals.standIns())
            out.push_back(std::move(standIn));
    // terminalPicked is recomputed for every shared session, so it is true only for the pid picked
    // for that conversation.
    for (Session &s : out) {
        if (!s.sharedWith.empty()) {
            const auto picked = m_pickedTerminals.find(conversationOf(s.id));
            s.terminalPicked = picked != m_pickedTerminals.end() && picked->second == s.pid;
        }
        // Only a count of 1 or more marks a session waiting; its sub-line is filled only when it
        // is empty.
        const auto it = pendingApprovals().find(s.id);
        if (it == pendingApprovals().end() || it->second < 1) continue;
        s.status = SessionStatus::waiting;
        s.live = LiveState::awaiting;
        s.needsApproval = true;
        if (s.sub.empty()) s.sub = QCoreApplication::translate("Wenlow", "Awaiting approval").toStdString();
    }
    return out;
}

// Builds the whole derived list on each read.
int AppStore::runningCount() const {
    int n = 0;
    for (const Session &s : sessions())
        if (s.status == SessionStatus::running) ++n;
    return n;
}

std::optional<Session> AppStore::selectedSession() const {
    if (!m_selected) return std::nullopt;
    for (Session &s : sessions())
        if (s.id == *m_selected) return std::move(s);
    return std::nullopt;
}

// A listed selection always wins over the kept copy.
std::optional<Session> AppStore::pageSession() const {
    if (auto s = selectedSession()) return s;
    return m_endedPage;
}

// True only while the selection is not listed; once the same id is listed again, the live session
// answers instead.
bool AppStore::hasEnded(const std::string &sessionId) const {
    return m_endedPage && m_endedPage->id == sessionId && !selectedSession();
}

// Emits only when there was a page to drop.
void AppStore::leaveEndedPage() {
    if (!m_endedPage) return;
    m_endedPage.reset();
    Q_EMIT selectedSessionChanged();
}

// Listed sessions first, then the ended page, otherwise an empty progress.
SessionProgress AppStore::progress(const std::string &sessionId) const {
    for (const Session &s : sessions())
        if (s.id == sessionId) return s.progress;
    if (hasEnded(sessionId)) return m_endedPage->progress;
    return SessionProgress::empty();
}

std::vector<ChatMessage> AppStore::messages(const std::string &sessionId) const {
    std::vector<ChatMessage> out;
    for (const Session &s : sessions())
        if (s.id == sessionId) {
            out = s.thread;
            break;
        }
    // The ended page's thread is used only when the id is not listed.
    if (hasEnded(sessionId)) out = m_endedPage->thread;
    const auto it = m_chats.find(sessionId);
    // With no messages added by the app, the thread is returned as it is.
    if (it == m_chats.end()) return out;
    // A card stands where the agent asked: after the message its session's thread ended with while
    // the request waited. One whose message has left the thread's window came before all of it;
    // one that never saw its thread (and the demo cards) comes last.
    std::map<std::string, std::vector<const ChatMessage *>> after;
    std::vector<const ChatMessage *> first, last;
    std::set<std::string> threadIds;
    for (const ChatMessage &m : out) threadIds.insert(m.id);
    for (const ChatMessage &m : it->second) {
        const Approvals::RequestInfo *info = m_approvals.requestInfo(m.id);
        if (!info || info->anchor.empty())
            last.push_back(&m);
        else if (threadIds.count(info->anchor))
            after[info->anchor].push_back(&m);
        else
            first.push_back(&m);
    }
    // With no anchored or early cards, the rest simply follow the thread in their own order.
    if (after.empty() && first.empty()) {
        for (const ChatMessage *m : last) out.push_back(*m);
        return out;
    }
    // Example: thread A, B, C; card X anchored on B, Y anchored on a message no longer in the
    // thread, Z without info: the result is Y, A, B, X, C, Z.
    std::vector<ChatMessage> merged;
    merged.reserve(out.size() + it->second.size());
    for (const ChatMessage *m : first) merged.push_back(*m);
    for (ChatMessage &m : out) {
        // The id is copied before the message is moved into merged.
        const std::string id = m.id;
        merged.push_back(std::move(m));
        if (const auto a = after.find(id); a != after.end())
            for (const ChatMessage *card : a->second) merged.push_back(*card);
    }
    for (const ChatMessage *m : last) merged.push_back(*m);
    return merged;
}

bool AppStore::isStandIn(const std::string &sessionId) const { return m_approvals.isStandIn(sessionId); }

bool AppStore::canSendPromptCached(const Session &session) const {
    if (isStandIn(session.id)) return false;
    if (checkCanSendPrompts) {
        const auto it = m_canSendCache.find(session.id);
        return it != m_canSendCache.end() && it->second.can;
    }
    if (!canSendPrompt) return false;
    const auto it = m_canSendCache.find(session.id);
    if (it != m_canSendCache.end()) return it->second.can;
    const bool can = canSendPrompt(session);
    m_canSendCache[session.id] = can;
    return can;
}

// At most one question is out at a time: a call made meanwhile only sets m_canSendAgain, and the
// answer's handler asks once more.
void AppStore::refreshCanSend() {
    if (!checkCanSendPrompts) return;
    if (m_canSendAsking) {
        m_canSendAgain = true;
        return;
    }
    std::vector<Session> asked;
    for (const Session &s : sessions())
        if (s.id.rfind("mock:", 0) != 0 && !isStandIn(s.id)) asked.push_back(s);
    // With nobody to ask, the cache is emptied directly, without a question going out.
    if (asked.empty()) return applyCanSend({});
    m_canSendAsking = true;
    // The QPointer lets the queued handler see that the store was destroyed before the answer
    // came.
    QPointer<AppStore> self(this);
    // The answer may come from another thread: the store is looked at only on the main thread.
    checkCanSendPrompts(std::move(asked), [self](SendChecks answers) {
        QCoreApplication *app = QCoreApplication::instance();
        // With no application object there is no main thread to hand over to, and the answer is
        // dropped.
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [self, answers = std::move(answers)]() mutable {
                if (!self) return;
                self->m_canSendAsking = false;
                self->applyCanSend(std::move(answers));
                // exchange reads and clears the flag in one step, so a single follow-up question
                // covers any number of calls made while waiting.
                if (std::exchange(self->m_canSendAgain, false)) self->refreshCanSend();
            },
            Qt::QueuedConnection);
    });
}

std::string AppStore::sendUnavailableReason(const std::string &sessionId) const {
    if (isStandIn(sessionId))
        return "no process is known to hold this conversation now: only its permission request is shown, and "
               "no prompt is typed for it";
    const auto it = m_canSendCache.find(sessionId);
    return it == m_canSendCache.end() || it->second.can ? std::string() : it->second.why;
}

void AppStore::applyCanSend(SendChecks answers) {
    // Equal answers change nothing and emit nothing.
    if (answers == m_canSendCache) return;
    m_canSendCache = std::move(answers);
    Q_EMIT canSendChanged();
}

std::optional<std::string> AppStore::deliveryNotice(const std::string &sessionId) const {
    return m_followUp.deliveryNotice(sessionId);
}

void AppStore::dismissDeliveryNotice(const std::string &sessionId) {
    // Emits only when dismissNotice reports that a notice was removed.
    if (m_followUp.dismissNotice(sessionId)) Q_EMIT deliveryChanged();
}

std::optional<std::string> AppStore::takeUndelivered(const std::string &sessionId) {
    return m_followUp.takeUndelivered(sessionId);
}

std::vector<std::pair<std::string, std::string>> AppStore::takeArrived() { return m_followUp.takeArrived(); }

// Both signals go out only when PromptFollowUp reports something that arrived.
void AppStore::noteArrivedPrompts() {
    if (!m_followUp.noteArrivedPrompts()) return;
    Q_EMIT deliveryChanged();
    Q_EMIT undeliveredPromptArrived();
}

// Reached on the main thread through the queued call that sendChat sets up. Clearing m_sending
// first lets that session's composer send again.
void AppStore::finishDelivery(const std::string &sessionId, const std::string &text, DeliveryOutcome outcome,
                              int seenBefore) {
    m_sending.erase(sessionId);
    m_followUp.noteDelivery(sessionId, text, outcome, seenBefore);
    Q_EMIT deliveryChanged();
    if (!outcome.delivered()) Q_EMIT promptUndelivered(q(sessionId));
    // The conversation may show it already (a plugin that confirmed too late).
    if (!outcome.delivered()) noteArrivedPrompts();
    // The session may have changed (suspended, ended): the composer should say so at once.
    refreshCanSend();
}

bool AppStore::canDecide(const std::string &sessionId, const std::string &messageId) const {
    return m_approvals.canDecide(sessionId, messageId);
}

std::set<std::string> AppStore::decidableIds(const std::string &sessionId) const {
    return m_approvals.decidableIds(sessionId);
}

// ---- Approvals ------------------------------------------------------------------------------

std::string AppStore::sessionId(const PendingApproval &request) const { return m_approvals.sessionId(request); }

void AppStore::receiveApproval(const PendingApproval &request) { receiveApprovals({request}); }

void AppStore::receiveApprovals(const std::vector<PendingApproval> &requests) {
    // An empty burst emits nothing and plays no chime.
    if (requests.empty()) return;
    // A burst is filed in one go: the views hear of it once, not once per request.
    std::optional<Session> shown = m_expanded && m_route == DetailRoute::detail ? selectedSession() : std::nullopt;
    for (const PendingApproval &request : requests)
        m_approvals.file(request);
    keepShownPage(shown);
    Q_EMIT chatsChanged();
    Q_EMIT pendingApprovalsChanged();
    Q_EMIT sessionsChanged();
    Q_EMIT selectedSessionChanged();
    // Runs after the filing, so the new cards are followed along with the rest.
    followAgents();

    // One chime per burst, and only while the panel is collapsed.
    if (!m_expanded) m_sound->play(QStringLiteral("Glass"));
}

// Each settled session's count drops by the number settled, floored at 0: a count of 3 with 2
// settled becomes 1; a session without a count uses n itself and so ends at 0. Hooks are released
// only after the counts are updated, and only when onApprovalWithdrawn is set.
void AppStore::followAgents() {
    const Approvals::Settled settled = m_approvals.followAgents();
    if (settled.bySession.empty()) return;
    Q_EMIT chatsChanged();
    for (const auto &[key, n] : settled.bySession) {
        const auto count = pendingApprovals().find(key);
        setPendingCount(key, std::max(0, (count == pendingApprovals().end() ? n : count->second) - n));
    }
    if (onApprovalWithdrawn)
        for (const std::string &requestId : settled.withdrawn)
            onApprovalWithdrawn(requestId);
}

void AppStore::approvalDropped(const std::string &requestId) { endWait(requestId, Approvals::Ending::dropped); }

void AppStore::approvalAnsweredByAgent(const std::string &requestId) {
    endWait(requestId, Approvals::Ending::answeredByAgent);
}

void AppStore::approvalAgentEnded(const std::string &requestId) { endWait(requestId, Approvals::Ending::agentEnded); }

// Unknown or already ended requests give no key and change nothing; otherwise the session's count
// drops by one, floored at 0, and a missing count is taken as 1, so it ends at 0.
void AppStore::endWait(const std::string &requestId, Approvals::Ending how) {
    const std::optional<std::string> key = m_approvals.endWait(requestId, how);
    if (!key) return;
    Q_EMIT chatsChanged();
    const auto it = pendingApprovals().find(*key);
    setPendingCount(*key, std::max(0, (it == pendingApprovals().end() ? 1 : it->second) - 1));
}

void AppStore::decide(const std::string &messageId, ActionStatus status) {
    // Pending is no decision: it must not reach the hook as a denial.
    if (status == ActionStatus::pending || !m_selected) return;
    const std::string selected = *m_selected;
    // Looks the card up by id in the selected session's conversation; it is called again after the
    // decision closure instead of reusing an earlier pointer.
    auto findMessage = [&]() -> ChatMessage * {
        const auto it = m_chats.find(selected);
        if (it == m_chats.end()) return nullptr;
        for (ChatMessage &m : it->second)
            if (m.id == messageId) return &m;
        return nullptr;
    };
    // A card whose request the server already gave up on, or the agent settled, takes no decision.
    if (m_approvals.settledWithoutUs(messageId)) return;
    ChatMessage *msg = findMessage();
    if (!msg || !msg->isAction()) return;
    // Settled once: a second click must not relabel a decision the agent already received.
    if (msg->action()->status != ActionStatus::pending) return;

    // A card tied to a hook request is answered through the owner; a card without a requestId is
    // settled here, with a written reply.
    if (msg->requestId) {
        const std::string requestId = *msg->requestId;
        // The agent that asked is gone (its hook may not have noticed yet): nothing would read the
        // answer. The card says so, and the hook is let go.
        if (!m_approvals.askerLives(messageId)) {
            if (onApprovalWithdrawn) onApprovalWithdrawn(requestId);
            endWait(requestId, Approvals::Ending::agentEnded);
            return;
        }
        // The owner answers the waiting hook; one that finds nobody waiting any more (the hook gave
        // up a moment ago) reports the request dropped at once, and the card must not show a
        // decision that never reached the agent.
        if (onApprovalDecision) onApprovalDecision(requestId, status == ActionStatus::approved);
        if (m_approvals.isExpired(messageId)) return;
        // onApprovalDecision ran code outside the store, so the card is found again and must still
        // carry the same request before it is relabelled.
        msg = findMessage();
        if (!msg || msg->requestId != requestId) return;
        msg->action()->status = status;
        // Clearing requestId keeps any later look-up from matching this request again.
        msg->requestId.reset();
        Q_EMIT chatsChanged();
        const auto count = pendingApprovals().find(selected);
        // The selected session's count drops by one, floored at 0; a missing count is taken as 1.
        setPendingCount(selected, std::max(0, (count == pendingApprovals().end() ? 1 : count->second) - 1));
        return;
    }
    msg->action()->status = status;
    ChatMessage reply;
    reply.id = newUuidText();
    // The reply text follows the decision: approved or otherwise.
    reply.kind = ChatMessage::Assistant{status == ActionStatus::approved ? "Approved. Proceeding with the action\u2026"
                                                                          : "Okay, I won't go ahead with that action."};
    m_chats[selected].push_back(std::move(reply));
    // Keeps the conversation within the bounds Approvals sets.
    m_approvals.capChat(selected);
    Q_EMIT chatsChanged();
}

// ---- Navigation and composer ----------------------------------------------------------------

void AppStore::select(const QString &sessionId) {
    // The selection is set first, then the metrics tab, then the detail route, so the page opens
    // on the new session's metrics.
    setSelected(sessionId.toStdString());
    setTab(DetailTab::metrics);
    setRoute(DetailRoute::detail);
}

// Only a listed session with a positive pid that shares its conversation is picked, keyed by the
// conversation id without "@<pid>"; unknown ids do nothing.
void AppStore::pickTerminal(const QString &sessionId) {
    const std::string id = sessionId.toStdString();
    for (const Session &s : m_liveSessions) {
        if (s.id != id || s.sharedWith.empty() || s.pid <= 0) continue;
        m_pickedTerminals[conversationOf(id)] = s.pid;
        // Cached canSendPrompt answers are forgotten, because the picked process changes which
        // session can take a prompt.
        if (!checkCanSendPrompts) m_canSendCache.clear();
        Q_EMIT sessionsChanged();
        Q_EMIT selectedSessionChanged();
        refreshCanSend();
        return;
    }
}

void AppStore::openPanel() {
    if (!m_expanded) setExpanded(true);
}

// From the detail page back goes to the list; from the list it collapses the panel.
void AppStore::back() {
    if (m_route == DetailRoute::detail)
        setRoute(DetailRoute::list);
    else
        setExpanded(false);
}

void AppStore::decide(const QString &messageId, const QString &status) {
    const auto s = actionStatusFromName(status);
    // Unknown names and "pending" are ignored before the typed decide is reached.
    if (!s || *s == ActionStatus::pending) return;
    decide(messageId.toStdString(), *s);
}

void AppStore::sendChat() {
    const QString trimmed = q(m_chatInput).trimmed();
    // Nothing happens for blank input, and the field keeps its text.
    if (trimmed.isEmpty()) return;
    const auto session = selectedSession();
    if (!session) return;
    const std::string text = trimmed.toStdString();
    if (isStandIn(session->id)) {
        // No process is known to hold this conversation: the words stay in the field, with why.
        m_followUp.setNotice(session->id, sendUnavailableReason(session->id));
        Q_EMIT deliveryChanged();
        return;
    }
    // "mock:" sessions get a local echo and a written reply instead of a delivery.
    if (session->id.rfind("mock:", 0) == 0) {
        auto &list = m_chats[session->id];
        list.push_back(ChatMessage{newUuidText(), ChatMessage::User{text}, std::nullopt});
        list.push_back(ChatMessage{newUuidText(), ChatMessage::Assistant{"Got it. Processing your request\u2026"},
                                   std::nullopt});
        m_approvals.capChat(session->id);
        Q_EMIT chatsChanged();
    } else if (onDeliverPrompt) {
        // One prompt at a time per session; the text stays in the field until the last one is done.
        if (m_sending.count(session->id)) return;
        const std::string id = session->id;
        m_sending.insert(id);
        m_followUp.dismissNotice(id);
        Q_EMIT deliveryChanged();
        // The field clears at once; an undelivered text comes back later through takeUndelivered.
        setChatInput({});
        QPointer<AppStore> self(this);
        // Counted before the prompt goes out and handed back with the outcome to PromptFollowUp.
        const int seenBefore = m_followUp.userMessagesWithText(id, text);
        onDeliverPrompt(*session, text, [self, id, text, seenBefore](DeliveryOutcome outcome) {
            QCoreApplication *app = QCoreApplication::instance();
            if (!app) return;
            QMetaObject::invokeMethod(
                app,
                [self, id, text, seenBefore, outcome = std::move(outcome)]() mutable {
                    if (self) self->finishDelivery(id, text, std::move(outcome), seenBefore);
                },
                Qt::QueuedConnection);
        });
        // Returns early because the field was already cleared above.
        return;
    } else if (onSendPrompt) {
        // Fire-and-forget path; the field clears below, as it also does when no sending closure is
        // set.
        onSendPrompt(*session, text);
    }
    setChatInput({});
}

// ---- QML helpers --------------------------------------------------------------------------------

QVariantList AppStore::messagesFor(const QString &sessionId) const {
    // Each message gets a "decidable" key from canDecide, false for anything that is not an action
    // card.
    const std::string id = sessionId.toStdString();
    QVariantList out;
    for (const ChatMessage &m : messages(id)) {
        QVariantMap v = toVariant(m);
        v.insert(QStringLiteral("decidable"), m.isAction() && canDecide(id, m.id));
        out << v;
    }
    return out;
}

QVariantMap AppStore::progressFor(const QString &sessionId) const { return toVariant(progress(sessionId.toStdString())); }

bool AppStore::canSendPromptTo(const QString &sessionId) const {
    // False outright when neither closure is set; otherwise only listed sessions can answer true.
    if (!canSendPrompt && !checkCanSendPrompts) return false;
    for (const Session &s : sessions())
        if (s.id == sessionId.toStdString()) return canSendPromptCached(s);
    return false;
}

// Only a listed session is compacted; unknown ids and an unset closure do nothing.
void AppStore::compactContext(const QString &sessionId) {
    if (!onCompactContext) return;
    for (const Session &s : sessions())
        if (s.id == sessionId.toStdString()) return onCompactContext(s);
}

void AppStore::openSettings() {
    if (onOpenSettings) onOpenSettings();
}

void AppStore::pillDropped() {
    if (onPillDropped) onPillDropped();
}

QString AppStore::modeName() const { return surfaceModeName(m_mode); }
void AppStore::setModeName(const QString &name) {
    // Unknown names are ignored and leave the mode as it was.
    if (const auto m = surfaceModeFromName(name)) setMode(*m);
}
QString AppStore::routeName() const { return detailRouteName(m_route); }
void AppStore::setRouteName(const QString &name) {
    if (const auto r = detailRouteFromName(name)) setRoute(*r);
}
QString AppStore::selectedName() const { return m_selected ? q(*m_selected) : QString(); }
void AppStore::setSelectedName(const QString &id) {
    // An empty string clears the selection.
    setSelected(id.isEmpty() ? std::nullopt : std::optional<std::string>(id.toStdString()));
}
QString AppStore::tabName() const { return detailTabName(m_tab); }
void AppStore::setTabName(const QString &name) {
    if (const auto t = detailTabFromName(name)) setTab(*t);
}
QString AppStore::chatInputText() const { return q(m_chatInput); }
void AppStore::setChatInputText(const QString &text) { setChatInput(text.toStdString()); }

QVariantMap AppStore::chatsVariant() const {
    // Every conversation is converted again on each read.
    QVariantMap out;
    for (const auto &[id, list] : m_chats) {
        QVariantList l;
        for (const ChatMessage &m : list) l << toVariant(m);
        out.insert(q(id), l);
    }
    return out;
}

QVariantList AppStore::liveSessionsVariant() const {
    QVariantList out;
    for (const Session &s : m_liveSessions) out << toVariant(s);
    return out;
}

QVariantMap AppStore::pendingApprovalsVariant() const {
    QVariantMap out;
    for (const auto &[id, n] : pendingApprovals())
        out.insert(q(id), n);
    return out;
}

QVariant AppStore::claudeUsageVariant() const { return m_claudeUsage ? QVariant(toVariant(*m_claudeUsage)) : QVariant(); }

QVariantList AppStore::sessionsVariant() const {
    QVariantList out;
    for (const Session &s : sessions()) out << toVariant(s);
    return out;
}

QVariant AppStore::selectedSessionVariant() const {
    const auto s = selectedSession();
    return s ? QVariant(toVariant(*s)) : QVariant();
}

QVariant AppStore::pageSessionVariant() const {
    const auto s = pageSession();
    if (!s) return {};
    QVariantMap v = toVariant(*s);
    // "ended" is true only for the kept copy of a session that left the list.
    v.insert(QStringLiteral("ended"), hasEnded(s->id));
    return v;
}

} // namespace wenlow

#pragma once
// The overlay's one observable store: shape and position, what the expanded panel shows, the live
// sessions as the monitor last published them, the messages the app adds to a conversation, and the
// permission requests waiting in each session. Main thread only; producers on other threads hand their
// results over with queued calls. Services are reached only through the closures the delegate sets.
//
// C++ code uses the typed accessors; QML binds to the properties, where enums are their words
// ("pill"/"notch", "list"/"detail", "metrics"/"progress"/"chat"/"pill"), an absent selection is "",
// sessions and messages are maps (see app_store_variant.h for their keys).
//
// The permission requests (approvals.h) and what became of the prompts sent (prompt_follow_up.h) are
// kept by classes of their own; the store publishes what they hold and tells the views when it changes.

#include "integrations/pending_approval.h"
#include "model/model.h"
#include "store/approvals.h"
#include "store/prompt_follow_up.h"

#include <QObject>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wenlow {

class SoundPlayer;

class AppStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mode READ modeName WRITE setModeName NOTIFY modeChanged)
    Q_PROPERTY(QSizeF pillOffset READ pillOffset WRITE setPillOffset NOTIFY pillOffsetChanged)
    Q_PROPERTY(QSizeF pillDragTranslation READ pillDragTranslation WRITE setPillDragTranslation NOTIFY
                   pillDragTranslationChanged)
    Q_PROPERTY(bool expanded READ expanded WRITE setExpanded NOTIFY expandedChanged)
    Q_PROPERTY(QString route READ routeName WRITE setRouteName NOTIFY routeChanged)
    Q_PROPERTY(QString selected READ selectedName WRITE setSelectedName NOTIFY selectedChanged)
    Q_PROPERTY(QString tab READ tabName WRITE setTabName NOTIFY tabChanged)
    Q_PROPERTY(QString chatInput READ chatInputText WRITE setChatInputText NOTIFY chatInputChanged)
    Q_PROPERTY(bool noSessions READ noSessions WRITE setNoSessions NOTIFY noSessionsChanged)
    // Published raw fields as QML values (read-only there).
    Q_PROPERTY(QVariantMap chats READ chatsVariant NOTIFY chatsChanged)
    Q_PROPERTY(QVariantList liveSessions READ liveSessionsVariant NOTIFY liveSessionsChanged)
    Q_PROPERTY(QVariantMap pendingApprovals READ pendingApprovalsVariant NOTIFY pendingApprovalsChanged)
    Q_PROPERTY(QVariant claudeUsage READ claudeUsageVariant NOTIFY claudeUsageChanged)
    // Derived values; they change whenever liveSessions, pendingApprovals, noSessions or selected do.
    Q_PROPERTY(QVariantList sessions READ sessionsVariant NOTIFY sessionsChanged)
    Q_PROPERTY(int runningCount READ runningCount NOTIFY sessionsChanged)
    Q_PROPERTY(QVariant selectedSession READ selectedSessionVariant NOTIFY selectedSessionChanged)
    // The session the detail page shows: the selected one, or the one that ended under the open page
    // (its map then has "ended": true).
    Q_PROPERTY(QVariant pageSession READ pageSessionVariant NOTIFY selectedSessionChanged)

public:
    // `sound` plays "Glass" for a request arriving while the panel is collapsed; nullptr uses the
    // shared player. Restores `surfaceMode` and `pillOffset` from Settings::shared().
    explicit AppStore(SoundPlayer *sound = nullptr, QObject *parent = nullptr);
    ~AppStore() override;

    // ---- Published fields (typed) -------------------------------------------------------------
    SurfaceMode mode() const { return m_mode; }
    void setMode(SurfaceMode mode); // also stores "pill"/"notch" under surfaceMode
    QSizeF pillOffset() const { return m_pillOffset; }
    void setPillOffset(QSizeF offset); // also stores [width, height] under pillOffset
    QSizeF pillDragTranslation() const { return m_pillDragTranslation; }
    void setPillDragTranslation(QSizeF translation);
    bool expanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    DetailRoute route() const { return m_route; }
    void setRoute(DetailRoute route);
    const std::optional<std::string> &selected() const { return m_selected; }
    void setSelected(std::optional<std::string> id);
    DetailTab tab() const { return m_tab; }
    void setTab(DetailTab tab);
    const std::string &chatInput() const { return m_chatInput; }
    void setChatInput(std::string text);
    const std::map<std::string, std::vector<ChatMessage>> &chats() const { return m_chats; }
    void setChats(std::map<std::string, std::vector<ChatMessage>> chats);
    bool noSessions() const { return m_noSessions; }
    void setNoSessions(bool on);
    const std::vector<Session> &liveSessions() const { return m_liveSessions; }
    // A list equal to the current one, field by field, changes nothing and emits nothing.
    void setLiveSessions(const std::vector<Session> &sessions);
    const std::map<std::string, int> &pendingApprovals() const { return m_approvals.pending(); }
    const std::optional<ClaudeUsage> &claudeUsage() const { return m_claudeUsage; }
    void setClaudeUsage(std::optional<ClaudeUsage> usage);

    // ---- Closures set by the delegate and controllers (unset: calling them does nothing) -----
    std::function<void()> onOpenSettings;
    std::function<void()> onPillDropped;
    std::function<void(const std::string &requestId, bool allow)> onApprovalDecision;
    // Lets a waiting request go without a decision (the agent settled it itself): its hook ends
    // and the agent keeps what it did.
    std::function<void(const std::string &requestId)> onApprovalWithdrawn;
    std::function<void(const Session &session, const std::string &text)> onSendPrompt;
    std::function<bool(const Session &session)> canSendPrompt; // unset counts as false
    std::function<void(const Session &session)> onCompactContext;
    // Delivers a prompt and answers what became of it through `done`, on any thread. When set,
    // sendChat uses it instead of onSendPrompt.
    using DeliveryDone = std::function<void(DeliveryOutcome outcome)>;
    std::function<void(const Session &session, const std::string &text, DeliveryDone done)> onDeliverPrompt;
    // Asks which sessions can take a prompt without blocking; `done` gets the answers by session id,
    // on any thread. When set, it is asked again after every list the monitor publishes, and
    // canSendPromptCached answers from the latest answers instead of calling canSendPrompt.
    using CanSendDone = std::function<void(SendChecks answers)>;
    std::function<void(std::vector<Session> sessions, CanSendDone done)> checkCanSendPrompts;

    // ---- Derived values (computed on every read) -----------------------------------------------
    // liveSessions with waiting ones marked (empty while noSessions is on).
    std::vector<Session> sessions() const;
    int runningCount() const;
    std::optional<Session> selectedSession() const;
    // The selected session, or the last one the open detail page showed of it when it ended there:
    // the page stays until the user leaves it (back, another selection, collapse), so what they
    // typed or dictated stays in front of them.
    std::optional<Session> pageSession() const;
    // Whether `sessionId` is the session that ended under the open page.
    bool hasEnded(const std::string &sessionId) const;
    SessionProgress progress(const std::string &sessionId) const;
    // The visible session's own thread followed by the messages the app added for it.
    std::vector<ChatMessage> messages(const std::string &sessionId) const;
    // Whether the session can take a prompt: the latest answer of checkCanSendPrompts when that is
    // set (false until the first one), else canSendPrompt's answer, asked once per published session
    // list (the question may run tmux) and remembered until the monitor publishes a changed list;
    // neither set: false.
    bool canSendPromptCached(const Session &session) const;
    // Why the session cannot take a prompt, by the latest answer of checkCanSendPrompts ("" when it
    // can, or when the answer gave no reason).
    std::string sendUnavailableReason(const std::string &sessionId) const;
    // A prompt of this session's composer is on its way (sendChat sends no other meanwhile).
    bool isSending(const std::string &sessionId) const { return m_sending.count(sessionId) > 0; }
    // Why the session's last prompt was not delivered, until dismissed or the next send.
    std::optional<std::string> deliveryNotice(const std::string &sessionId) const;
    void dismissDeliveryNotice(const std::string &sessionId);
    // The text of an undelivered prompt, handed once to the composer that shows its session.
    std::optional<std::string> takeUndelivered(const std::string &sessionId);
    // Prompts reported as not delivered that showed up in their session's conversation after all
    // (a plugin that confirmed too late): their notice is gone, and so is the copy kept here; the
    // copies already back in a composer's field are the composer's to remove. Handed over once.
    std::vector<std::pair<std::string, std::string>> takeArrived();
    // Asks checkCanSendPrompts again for the visible sessions (one question at a time).
    void refreshCanSend();
    // Whether the request behind this action message went away undecided (the card shows it expired).
    bool isExpired(const std::string &messageId) const { return m_approvals.isExpired(messageId); }
    // Whether the agent settled the request behind this action message itself (answered in its own
    // terminal): the card says so and takes no decision.
    bool wasAnsweredByAgent(const std::string &messageId) const { return m_approvals.wasAnsweredByAgent(messageId); }
    // Whether the agent process that asked ended before anyone answered (its call was closed by the
    // process that took the conversation up after it): the card says so and takes no decision.
    bool agentEndedBeforeAnswer(const std::string &messageId) const {
        return m_approvals.agentEndedBeforeAnswer(messageId);
    }
    // Whether this listed session stands in for one the monitor does not list (a request was its
    // first word, or it left the list while its request still waits). It takes no prompt.
    bool isStandIn(const std::string &sessionId) const;
    // Whether the action message with this id still takes a decision (pending and not dropped).
    bool canDecide(const std::string &sessionId, const std::string &messageId) const;
    // The ids of every action message of the session that still takes a decision (one pass, for
    // views that would otherwise ask canDecide once per message).
    std::set<std::string> decidableIds(const std::string &sessionId) const;

    // The bounds of the conversations and of the stand-ins (see approvals.h).
    static constexpr std::size_t kMaxChatMessages = Approvals::kMaxChatMessages;
    static constexpr std::size_t kMaxChatSessions = Approvals::kMaxChatSessions;
    static constexpr std::size_t kMaxStandIns = Approvals::kMaxStandIns;

    // ---- Operations (main thread) --------------------------------------------------------------
    // Files a request from the approval server under its session and adds its action card.
    void receiveApproval(const PendingApproval &request);
    // Several requests at once (a burst taken in one hop to the main thread): one change for the
    // views, one chime.
    void receiveApprovals(const std::vector<PendingApproval> &requests);
    // The session id a request is filed under: the session it names (see approvals.cpp).
    std::string sessionId(const PendingApproval &request) const;
    // The server gave up on a request (stale, or its hook hung up): its card no longer takes a
    // decision and the session's waiting count goes down. Unknown ids are ignored.
    void approvalDropped(const std::string &requestId);
    // The agent reported the request settled on its own side (answered in its terminal): its card
    // says so and takes no decision, and the session's waiting count goes down. Unknown ids are ignored.
    void approvalAnsweredByAgent(const std::string &requestId);
    // The agent that asked ended before an answer (its hook says so): the card says that at once.
    void approvalAgentEnded(const std::string &requestId);
    // Settles an action card of the selected session; only `approved` or `rejected` make sense.
    void decide(const std::string &messageId, ActionStatus status);

    Q_INVOKABLE void select(const QString &sessionId);
    // Picks this session's terminal for the conversation it shares with other processes (see
    // Session::sharedWith): its prompts go to this process from now on, the others' still go nowhere.
    // Forgotten once the conversation is no longer shared. Nothing for a session that shares nothing.
    Q_INVOKABLE void pickTerminal(const QString &sessionId);
    Q_INVOKABLE void openPanel();
    Q_INVOKABLE void back();
    // status: "approved" or "rejected"; anything else is ignored.
    Q_INVOKABLE void decide(const QString &messageId, const QString &status);
    Q_INVOKABLE void sendChat();

    // QML-side helpers around the closures and derived values.
    Q_INVOKABLE QVariantList messagesFor(const QString &sessionId) const;
    Q_INVOKABLE QVariantMap progressFor(const QString &sessionId) const;
    Q_INVOKABLE bool canSendPromptTo(const QString &sessionId) const;
    Q_INVOKABLE void compactContext(const QString &sessionId);
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void pillDropped();

    // Word forms used by the properties.
    QString modeName() const;
    void setModeName(const QString &name);
    QString routeName() const;
    void setRouteName(const QString &name);
    QString selectedName() const;
    void setSelectedName(const QString &id);
    QString tabName() const;
    void setTabName(const QString &name);
    QString chatInputText() const;
    void setChatInputText(const QString &text);
    QVariantMap chatsVariant() const;
    QVariantList liveSessionsVariant() const;
    QVariantMap pendingApprovalsVariant() const;
    QVariant claudeUsageVariant() const;
    QVariantList sessionsVariant() const;
    QVariant selectedSessionVariant() const;
    QVariant pageSessionVariant() const;

Q_SIGNALS:
    void modeChanged();
    void pillOffsetChanged();
    void pillDragTranslationChanged();
    void expandedChanged();
    void routeChanged();
    void selectedChanged();
    void tabChanged();
    void chatInputChanged();
    void chatsChanged();
    void noSessionsChanged();
    void liveSessionsChanged();
    void pendingApprovalsChanged();
    void claudeUsageChanged();
    // Derived: emitted after any change that can alter sessions / runningCount / selectedSession.
    void sessionsChanged();
    void selectedSessionChanged();
    // canSendPromptCached may answer differently.
    void canSendChanged();
    // A delivery started or ended, or a notice came or went.
    void deliveryChanged();
    // A prompt of `sessionId` was not delivered: its text waits in takeUndelivered.
    void promptUndelivered(const QString &sessionId);
    // A prompt reported as not delivered showed up in its conversation: see takeArrived.
    void undeliveredPromptArrived();

private:
    void finishDelivery(const std::string &sessionId, const std::string &text, DeliveryOutcome outcome,
                        int seenBefore);
    void noteArrivedPrompts();
    void applyCanSend(SendChecks answers);
    void leaveEndedPage();

    void setPendingCount(const std::string &sessionId, int count);
    // Follows the listed sessions' own records for their waiting cards (see Approvals::followAgents),
    // letting go of the hooks of those the agent settled itself.
    void followAgents();
    void keepShownPage(const std::optional<Session> &shown);
    // Ends the wait of the card carrying `requestId`.
    void endWait(const std::string &requestId, Approvals::Ending how);

    SoundPlayer *m_sound;
    SurfaceMode m_mode = SurfaceMode::pill;
    QSizeF m_pillOffset{0, 0};
    QSizeF m_pillDragTranslation{0, 0};
    bool m_expanded = false;
    DetailRoute m_route = DetailRoute::list;
    std::optional<std::string> m_selected;
    DetailTab m_tab = DetailTab::metrics;
    std::string m_chatInput;
    std::map<std::string, std::vector<ChatMessage>> m_chats;
    bool m_noSessions = false;
    std::vector<Session> m_liveSessions;
    std::optional<ClaudeUsage> m_claudeUsage;
    // The process the user picked for each shared conversation (by the conversation's own id).
    std::map<std::string, int32_t> m_pickedTerminals;
    mutable SendChecks m_canSendCache;
    std::optional<Session> m_endedPage; // see pageSession()
    bool m_canSendAsking = false; // a checkCanSendPrompts question is out
    bool m_canSendAgain = false;  // and another was wanted meanwhile
    std::set<std::string> m_sending;
    // The requests and their cards (in m_chats), and what became of the prompts sent; both read
    // the members above, so they come after them.
    Approvals m_approvals;
    PromptFollowUp m_followUp;
};

} // namespace wenlow

#pragma once
// The long-lived services the application delegate starts and talks to. The delegate decides what is
// started, when and how it is wired; this interface is the only place that knows the services' own
// types, so the delegate's decisions can be exercised without a display or live agents.

#include "integrations/delivery_outcome.h"
#include "integrations/pending_approval.h"
#include "model/model.h"
#include "platform/instance_lock.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wenlow {

class AppStore;
class PillAgentStore;

class AppServices {
public:
    using SessionsHandler = std::function<void(const std::vector<Session> &)>;
    using UsageHandler = std::function<void(const std::optional<ClaudeUsage> &)>;
    // Called on the approval server's own threads.
    using ApprovalHandler = std::function<void(const PendingApproval &)>;
    using DroppedHandler = std::function<void(const std::string &requestId)>;

    virtual ~AppServices() = default;

    // The overlay panel, placed and shown at once.
    virtual void startOverlay(AppStore &store, PillAgentStore &pillAgents) = 0;
    // The preferences controller (no window yet) and the menu-bar item, whose menu opens the
    // preferences through `openPreferences`.
    virtual void startPreferencesAndStatusItem(AppStore &store, std::function<void()> openPreferences) = 0;
    virtual void showPreferences() = 0;
    virtual void startUpdater() = 0;
    virtual void startExchangeRate() = 0;
    // One refresh of the model prices, not awaited.
    virtual void refreshPrices() = 0;
    // Starts the session monitor (demo data when `demo`); `publish` gets the current list at once and
    // then the list after every refresh, changed or not, on the main thread.
    virtual void startMonitor(bool demo, SessionsHandler publish) = 0;
    // The sessions whose permission requests wait for the user, marked in the sessions snapshot.
    virtual void markSessionsNeedingApproval(std::set<std::string> sessionIds) = 0;
    // Starts the usage monitor; `publish` as for the monitor.
    virtual void startUsage(UsageHandler publish) = 0;
    // Called before startApprovals: the handler of requests the agent settled itself (answered in
    // its own terminal), on the server's thread. Unset, they come as dropped.
    virtual void setApprovalAnsweredHandler(DroppedHandler) {}
    // Likewise for requests whose agent ended before an answer (its hook says so).
    virtual void setApprovalAgentEndedHandler(DroppedHandler) {}
    // Starts the approval server with its callbacks.
    virtual void startApprovals(ApprovalHandler onApproval, DroppedHandler onDropped) = 0;
    virtual void respondApproval(const std::string &requestId, bool allow) = 0;
    // respondApproval, answering whether the decision reached a hook that still waited.
    virtual bool answerApproval(const std::string &requestId, bool allow) {
        respondApproval(requestId, allow);
        return true;
    }
    // Lets a waiting request go without a decision (the agent settled it itself).
    virtual void withdrawApproval(const std::string &) {}
    // Stops the approval server and removes its socket file.
    virtual void stopApprovals() = 0;
    // Whether the session can take a prompt now; may block (the real one asks tmux).
    virtual bool canSendPrompt(const Session &session) = 0;
    // canSendPrompt for each session, asked off the main thread in the real services; `done` gets the
    // answers by session id (the real services also say why a session cannot), on any thread.
    virtual void checkCanSendPrompts(std::vector<Session> sessions, std::function<void(SendChecks)> done) {
        SendChecks answers;
        for (const Session &s : sessions)
            answers[s.id] = canSendPrompt(s);
        done(std::move(answers));
    }
    virtual void sendPrompt(const std::string &text, const Session &session) = 0;
    // Delivers and reports what became of the text through `done` (none: the session took it; else
    // why not, such as a session that cannot take prompts now), which may run on another thread.
    // The real services never block the caller: the delivery runs on a worker.
    virtual void deliverPrompt(const std::string &text, const Session &session,
                               std::function<void(DeliveryOutcome)> done) {
        sendPrompt(text, session);
        done({});
    }
    virtual void compactContext(const Session &session) = 0;
};

// The real services.
std::unique_ptr<AppServices> makeAppServices();

} // namespace wenlow

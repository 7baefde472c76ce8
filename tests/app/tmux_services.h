#pragma once
// Application services for tests of the composer's delivery: the delegate's own wiring with a real
// prompt sender on a test's tmux server; the monitor is the test (it publishes lists by hand) and
// every other service does nothing.
#include "app/app_services.h"
#include "integrations/prompt_sender.h"
#include "integrations/tmux_backend.h"

#include <memory>
#include <string>
#include <vector>

namespace wenlow::test {

class TmuxServices final : public AppServices {
public:
    explicit TmuxServices(std::vector<std::string> serverArgs) {
        std::vector<std::unique_ptr<TerminalBackend>> backends;
        backends.push_back(std::make_unique<TmuxBackend>(std::move(serverArgs)));
        sender = std::make_unique<PromptSender>(std::move(backends));
    }
    std::unique_ptr<PromptSender> sender;
    SessionsHandler publish;

    void startOverlay(AppStore &, PillAgentStore &) override {}
    void startPreferencesAndStatusItem(AppStore &, std::function<void()>) override {}
    void showPreferences() override {}
    void startUpdater() override {}
    void startExchangeRate() override {}
    void refreshPrices() override {}
    void startMonitor(bool, SessionsHandler handler) override { publish = std::move(handler); }
    void markSessionsNeedingApproval(std::set<std::string>) override {}
    void startUsage(UsageHandler) override {}
    void startApprovals(ApprovalHandler, DroppedHandler) override {}
    void respondApproval(const std::string &, bool) override {}
    void stopApprovals() override {}
    bool canSendPrompt(const Session &s) override { return sender->canSend(s); }
    void sendPrompt(const std::string &text, const Session &s) override { sender->send(text, s); }
    void deliverPrompt(const std::string &text, const Session &s,
                       std::function<void(DeliveryOutcome)> done) override {
        sender->deliverInBackground(text, s, std::move(done));
    }
    void checkCanSendPrompts(std::vector<Session> sessions,
                             std::function<void(SendChecks)> done) override {
        sender->canSendInBackground(std::move(sessions), std::move(done));
    }
    void compactContext(const Session &s) override { sender->compact(s); }
};

} // namespace wenlow::test

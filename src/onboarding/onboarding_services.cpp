/*
 * Puts the onboarding wizard's services onto the real system: the keychain, the agent CLIs and
 * their approval and status-line installers, the local calendar folder, microphone permission,
 * tmux and dictation. Most methods pass straight through to the matching free function, sometimes
 * turning its result into the wizard's own enums. The only state kept is the dictation engine. It
 * is made on the first model preparation and reused after that.
 */
#include "onboarding/onboarding_services.h"

#include "assistant/pill_workspace.h"
#include "voice/audio_input.h"
#include "voice/dictation_engine.h"
#include "integrations/executable_lookup.h"
#include "integrations/installers.h"
#include "integrations/status_line.h"
#include "calendar/calendar_store.h"
#include "integrations/tmux_backend.h"
#include "platform/keychain/keychain.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

namespace wenlow {
namespace {

class SystemOnboardingServices final : public OnboardingServices {
public:
    // The stored value comes back as a QString through std::string. An account with nothing stored
    // gives none.
    std::optional<QString> keychainRead(const QString &account) override {
        auto bytes = Keychain::read(account.toStdString());
        if (!bytes) return std::nullopt;
        return QString::fromStdString(*bytes);
    }
    bool keychainWrite(const QString &text, const QString &account) override {
        return Keychain::write(text.toStdString(), account.toStdString());
    }

    std::optional<QString> locateClaude() override { return locateClaudeBinary(); }
    std::optional<QString> findOpenCode() override { return findOpenCodeExecutable(); }
    std::optional<QString> findCodex() override { return findCodexExecutable(); }

    void migrateLegacyApprovalsFlag() override { wenlow::migrateLegacyApprovalsFlag(); }
    bool ensureClaudeApprovals() override { return wenlow::ensureClaudeApprovals(); }
    bool ensureOpenCodeApprovals() override { return wenlow::ensureOpenCodeApprovals(); }
    bool ensureCodexApprovals() override { return wenlow::ensureCodexApprovals(); }
    UninstallResult uninstallClaudeApprovals() override { return wenlow::uninstallClaudeApprovals(); }
    UninstallResult uninstallOpenCodeApprovals() override { return wenlow::uninstallOpenCodeApprovals(); }
    UninstallResult uninstallCodexApprovals() override { return wenlow::uninstallCodexApprovals(); }
    // The installer reports a problem only by filling the passed failure, so the returned value
    // stays default-constructed when it writes nothing.
    StatusLineFailure ensureStatusLineInstalled() override {
        StatusLineFailure failure;
        wenlow::ensureStatusLineInstalled(&failure);
        return failure;
    }
    StatusLineFailure uninstallStatusLine() override {
        StatusLineFailure failure;
        wenlow::uninstallStatusLine(&failure);
        return failure;
    }
    bool statusLineInstalled() override { return wenlow::statusLineInstalled(); }

    // The calendars are a local folder: full access when it holds a calendar we can write.
    OnboardingCalendarStatus calendarStatus() override {
        // A store is built from the configured root on each call, so a folder just set by
        // createCalendarFolder or useCalendarFolder is seen at once.
        calendar::CalendarStore store(calendar::CalendarStore::configuredRoot());
        return store.access() == calendar::CalendarAccess::Full ? OnboardingCalendarStatus::fullAccess
                                                      : OnboardingCalendarStatus::restricted;
    }
    // There is no permission to ask for: the answer is the current status, given at once on the
    // calling thread. A null callback is ignored.
    void requestCalendarAccess(std::function<void(bool)> done) override {
        if (done) done(calendarStatus() == OnboardingCalendarStatus::fullAccess);
    }

    OnboardingMicStatus micStatus() override {
        switch (systemMicrophonePermission()->status()) {
        case MicAuthorization::Authorized: return OnboardingMicStatus::authorized;
        case MicAuthorization::Denied: return OnboardingMicStatus::denied;
        case MicAuthorization::Restricted: return OnboardingMicStatus::restricted;
        // NotDetermined falls through to the return below, which gives notDetermined.
        case MicAuthorization::NotDetermined: break;
        }
        return OnboardingMicStatus::notDetermined;
    }
    void requestMicAccess(std::function<void(bool)> done) override {
        systemMicrophonePermission()->request(std::move(done));
    }
    std::unique_ptr<AudioInput> makeMicInput() override { return makeSystemAudioInput(); }
    void openMicSettings() override { openSystemMicrophoneSettings(); }
    void openCalendarSettings() override {
        // The calendars are a folder of files: show it.
        QDesktopServices::openUrl(QUrl::fromLocalFile(calendar::CalendarStore::configuredRoot()));
    }

    CalendarFolderState calendarFolderState() override { return wenlow::calendarFolderState(); }
    CalendarFolderState createCalendarFolder() override { return wenlow::createCalendarFolder(); }
    CalendarFolderState useCalendarFolder(const QString &path) override { return wenlow::useCalendarFolder(path); }

    // The argument is unused: automation is granted exactly when a tmux executable is found, and
    // unavailable otherwise.
    AutomationPermission automationPermission(bool) override {
        return tmuxExecutable() ? AutomationPermission::granted : AutomationPermission::unavailable;
    }

    QStringList dictationLocales() override { return DictationEngine::supportedLocales(); }
    void prepareDictationModel(const QString &locale, std::function<void()> done) override {
        // The engine is kept across calls, so later preparations reuse it rather than making a new
        // one.
        if (!m_engine) m_engine = std::make_unique<DictationEngine>();
        // Progress reports are dropped, and done runs whatever the outcome, success or failure, if
        // it is non-null.
        m_engine->prepareModel(locale, [](double) {}, [done = std::move(done)](DictationOutcome) {
            if (done) done();
        });
    }

private:
    std::unique_ptr<DictationEngine> m_engine;
};

} // namespace

std::shared_ptr<OnboardingServices> makeSystemOnboardingServices() {
    // Each call gives a separate instance with its own lazily made dictation engine.
    return std::make_shared<SystemOnboardingServices>();
}

} // namespace wenlow

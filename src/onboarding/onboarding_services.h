#pragma once
// Everything outside the wizard that the wizard store calls, behind one interface so tests can use a
// fake. The lookups and the keyring calls may block (a login shell, the Secret Service): the store
// calls them on a worker thread. Everything else runs on the main thread.

#include "integrations/installers.h"
#include "integrations/status_line.h"
#include "onboarding/calendar_setup.h"
#include "voice/audio_input.h"
#include "integrations/prompt_sender.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace wenlow {

enum class OnboardingCalendarStatus { notDetermined, fullAccess, restricted, denied, writeOnly };
enum class OnboardingMicStatus { notDetermined, restricted, denied, authorized };

class OnboardingServices {
public:
    virtual ~OnboardingServices() = default;

    // Keyring (worker thread).
    virtual std::optional<QString> keychainRead(const QString &account) = 0;
    virtual bool keychainWrite(const QString &text, const QString &account) = 0;

    // Program lookups (worker thread).
    virtual std::optional<QString> locateClaude() = 0;
    virtual std::optional<QString> findOpenCode() = 0;
    virtual std::optional<QString> findCodex() = 0;

    // Installers (main thread). The flags live in the settings.
    virtual void migrateLegacyApprovalsFlag() = 0;
    virtual bool ensureClaudeApprovals() = 0;
    virtual bool ensureOpenCodeApprovals() = 0;
    virtual bool ensureCodexApprovals() = 0;
    virtual UninstallResult uninstallClaudeApprovals() = 0;
    virtual UninstallResult uninstallOpenCodeApprovals() = 0;
    virtual UninstallResult uninstallCodexApprovals() = 0;
    // The status line: what kept it from being put in or taken out (empty when it is done).
    virtual StatusLineFailure ensureStatusLineInstalled() = 0;
    virtual StatusLineFailure uninstallStatusLine() = 0;
    virtual bool statusLineInstalled() = 0;

    // Calendar access; `done` may run on any thread.
    virtual OnboardingCalendarStatus calendarStatus() = 0;
    virtual void requestCalendarAccess(std::function<void(bool granted)> done) = 0;

    // Microphone; `done` runs on the main thread.
    virtual OnboardingMicStatus micStatus() = 0;
    virtual void requestMicAccess(std::function<void(bool granted)> done) = 0;
    virtual void openMicSettings() = 0;
    virtual void openCalendarSettings() = 0;
    // The calendar folder: what keeps it from being used, making it with one calendar, and using a
    // folder the user chose (main thread).
    virtual CalendarFolderState calendarFolderState() = 0;
    virtual CalendarFolderState createCalendarFolder() = 0;
    virtual CalendarFolderState useCalendarFolder(const QString &path) = 0;

    // A new, stopped level meter over the default input (main thread).
    virtual std::unique_ptr<AudioInput> makeMicInput() = 0;

    // Whether prompts can be typed into sessions (worker thread). There is no Automation permission
    // on this platform: tmux is the way prompts reach Claude Code and Codex, so granted means tmux
    // is installed and unavailable that it is not.
    virtual AutomationPermission automationPermission(bool askIfNeeded) = 0;

    // Dictation: the supported locale identifiers (worker thread) and a model preparation (main
    // thread; `done` on the main thread).
    virtual QStringList dictationLocales() = 0;
    virtual void prepareDictationModel(const QString &locale, std::function<void()> done) = 0;
};

// The real services: installers, lookups, keyring, calendar folder, voice layer.
std::shared_ptr<OnboardingServices> makeSystemOnboardingServices();

} // namespace wenlow

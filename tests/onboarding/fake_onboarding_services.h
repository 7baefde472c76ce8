/*
 * Implements OnboardingServices for wizard tests: most calls append a string to a mutex-guarded
 * log that tests read with calls() and count() and empty with clear(), while public fields script
 * the answers. Installer methods either flip the same settings flags through ensure() and
 * uninstall(), or, with realInstallers, hand off to the real functions. The three calendar-folder
 * calls always reach the real functions. Permission and model requests only store their callbacks,
 * so a test decides when and how each one finishes. waitFor keeps the Qt event loop turning until
 * a condition holds or time runs out.
 */
#pragma once
// A scripted stand-in for everything the wizard store calls outside itself; it records each call.
// Installers set the same settings flags the real ones do, so detection sees them; with
// `realInstallers` they are the real installers, writing into the test's temporary home.

#include "voice/voice_fakes.h"
#include "integrations/installers.h"
#include "integrations/status_line.h"
#include "onboarding/onboarding_services.h"
#include "platform/keychain/keychain.h"
#include "platform/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace wenlow::test {

class FakeOnboardingServices final : public OnboardingServices {
public:
    // The Settings reference must outlive the fake; ensure, uninstall and statusLineInstalled read
    // and write it directly.
    explicit FakeOnboardingServices(Settings &settings) : m_settings(settings) {}

    // With throughKeychain the process's Keychain answers. Otherwise the in-memory stored value is
    // returned, which is nullopt until a write succeeds or a test sets it.
    std::optional<QString> keychainRead(const QString &account) override {
        log("keychainRead " + account.toStdString());
        if (throughKeychain) {
            const auto bytes = Keychain::read(account.toStdString());
            return bytes ? std::optional<QString>(QString::fromStdString(*bytes)) : std::nullopt;
        }
        return stored;
    }
    bool keychainWrite(const QString &text, const QString &account) override {
        // The logged entry includes the written text, so a test can assert exactly what was saved.
        log("keychainWrite " + account.toStdString() + " [" + text.toStdString() + "]");
        if (throughKeychain) return Keychain::write(text.toStdString(), account.toStdString());
        // failWrites applies only to the in-memory path; through the Keychain, its own result is
        // returned.
        if (failWrites) return false;
        stored = text;
        return true;
    }
    // Each lookup returns its scripted path, with nullopt meaning the program was not found.
    std::optional<QString> locateClaude() override { return lookup("locateClaude", claudePath); }
    std::optional<QString> findOpenCode() override { return lookup("findOpenCode", openCodePath); }
    std::optional<QString> findCodex() override { return lookup("findCodex", codexPath); }

    void migrateLegacyApprovalsFlag() override {
        log("migrate");
        if (realInstallers) wenlow::migrateLegacyApprovalsFlag();
    }
    bool ensureClaudeApprovals() override {
        // logged() receives the result after the real installer has already run, so its log entry
        // follows the installer's work.
        if (realInstallers) return logged("ensureClaude", wenlow::ensureClaudeApprovals());
        return ensure("ensureClaude", kApprovalsInstalledClaudeKey, claudeInstalls);
    }
    bool ensureOpenCodeApprovals() override {
        if (realInstallers) return logged("ensureOpenCode", wenlow::ensureOpenCodeApprovals());
        return ensure("ensureOpenCode", kApprovalsInstalledOpenCodeKey, openCodeInstalls);
    }
    bool ensureCodexApprovals() override {
        if (realInstallers) return logged("ensureCodex", wenlow::ensureCodexApprovals());
        return ensure("ensureCodex", kApprovalsInstalledCodexKey, codexInstalls);
    }
    UninstallResult uninstallClaudeApprovals() override {
        if (realInstallers) return logged("uninstallClaude", wenlow::uninstallClaudeApprovals());
        return uninstall("uninstallClaude", kApprovalsInstalledClaudeKey);
    }
    UninstallResult uninstallOpenCodeApprovals() override {
        if (realInstallers) return logged("uninstallOpenCode", wenlow::uninstallOpenCodeApprovals());
        return uninstall("uninstallOpenCode", kApprovalsInstalledOpenCodeKey);
    }
    UninstallResult uninstallCodexApprovals() override {
        if (realInstallers) return logged("uninstallCodex", wenlow::uninstallCodexApprovals());
        return uninstall("uninstallCodex", kApprovalsInstalledCodexKey);
    }
    StatusLineFailure ensureStatusLineInstalled() override {
        StatusLineFailure failure;
        // The comma expression calls the real installer with &failure, throws away its return
        // value, and passes the filled-in failure on to logged.
        if (realInstallers) return logged("ensureStatusLine", (wenlow::ensureStatusLineInstalled(&failure), failure));
        ensure("ensureStatusLine", kStatusLineInstalledKey, statusLineInstalls);
        // A scripted success returns a default StatusLineFailure, and a scripted failure returns
        // cannotChange naming /blocked/settings.json.
        return statusLineInstalls ? failure : statusLineFailure();
    }
    StatusLineFailure uninstallStatusLine() override {
        StatusLineFailure failure;
        if (realInstallers) return logged("uninstallStatusLine", (wenlow::uninstallStatusLine(&failure), failure));
        return uninstall("uninstallStatusLine", kStatusLineInstalledKey) ? failure : statusLineFailure();
    }
    bool statusLineInstalled() override {
        // An unset key counts as not installed.
        return m_settings.boolValue(QString::fromLatin1(kStatusLineInstalledKey)).value_or(false);
    }

    OnboardingCalendarStatus calendarStatus() override { return calendar; }
    // The callback is only stored, so the request stays open until the test calls pendingCalendar;
    // a second request replaces the first.
    void requestCalendarAccess(std::function<void(bool)> done) override {
        log("requestCalendar");
        pendingCalendar = std::move(done);
    }
    OnboardingMicStatus micStatus() override { return mic; }
    void requestMicAccess(std::function<void(bool)> done) override {
        log("requestMic");
        pendingMic = std::move(done);
    }
    void openMicSettings() override { log("openMicSettings"); }
    std::unique_ptr<AudioInput> makeMicInput() override {
        log("makeMicInput");
        // Every input made here shares micInput, so the test drives the audio of inputs the wizard
        // created.
        return std::make_unique<fakes::FakeAudioInput>(micInput);
    }
    void openCalendarSettings() override { log("openCalendarSettings"); }
    // The calendar folder is real files under the test's home.
    CalendarFolderState calendarFolderState() override { return wenlow::calendarFolderState(); }
    CalendarFolderState createCalendarFolder() override {
        log("createCalendarFolder");
        return wenlow::createCalendarFolder();
    }
    CalendarFolderState useCalendarFolder(const QString &path) override {
        log("useCalendarFolder " + path.toStdString());
        return wenlow::useCalendarFolder(path);
    }
    AutomationPermission automationPermission(bool ask) override {
        // Logs whether the wizard asked to prompt; the answer is always the scripted automation
        // value.
        log(ask ? "automation ask" : "automation");
        return automation;
    }
    QStringList dictationLocales() override { return locales; }
    void prepareDictationModel(const QString &locale, std::function<void()> done) override {
        log("prepare [" + locale.toStdString() + "]");
        // Each completion is queued, and the test can finish them in any order.
        pendingPreparations.push_back(std::move(done));
    }

    // Returns a copy taken under the lock, so a caller can iterate while other threads keep
    // logging.
    std::vector<std::string> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }
    // Only exact matches count: entries such as keychainRead carry the account, so the full string
    // is needed.
    int count(const std::string &call) {
        int n = 0;
        for (const auto &c : calls()) n += c == call;
        return n;
    }

    // While true, every lookup sleeps in 5 ms steps until a test clears it. It is atomic because
    // lookups read it while the test thread writes it.
    std::atomic<bool> holdLookups{false};
    std::optional<QString> stored, claudePath, openCodePath, codexPath;
    // Setting one of the *Installs fields to false makes that fake install return false without
    // setting its flag.
    bool failWrites = false, claudeInstalls = true, openCodeInstalls = true, codexInstalls = true,
         statusLineInstalls = true, failRemovals = false, realInstallers = false;
    bool throughKeychain = false; // keyring calls go to the process's Keychain (a fake one in tests)
    std::atomic<int> lookupDelayMs{0}; // each program lookup takes this long (a slow login shell)
    OnboardingCalendarStatus calendar = OnboardingCalendarStatus::fullAccess;
    OnboardingMicStatus mic = OnboardingMicStatus::authorized;
    AutomationPermission automation = AutomationPermission::unavailable;
    QStringList locales;
    std::shared_ptr<fakes::AudioInputState> micInput = std::make_shared<fakes::AudioInputState>();
    std::function<void(bool)> pendingCalendar, pendingMic;
    std::vector<std::function<void()>> pendingPreparations;

private:
    void log(const std::string &s) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(s);
    }
    // The fixed lookupDelayMs wait comes first, and holdLookups can then stretch it without limit.
    std::optional<QString> lookup(const char *name, const std::optional<QString> &path) {
        log(name);
        if (lookupDelayMs > 0) QThread::msleep(lookupDelayMs);
        while (holdLookups) QThread::msleep(5); // a slow login shell
        return path;
    }
    template <class R> R logged(const char *name, R result) {
        log(name);
        return result;
    }
    StatusLineFailure statusLineFailure() const {
        return {StatusLineFailure::Reason::cannotChange, QStringLiteral("/blocked/settings.json")};
    }
    // Returns true only when the flag goes from unset or false to true, so the first successful
    // call returns true and a repeat returns false. A scripted failure returns false before the
    // flag is touched.
    bool ensure(const char *name, const char *flag, bool succeeds) {
        log(name);
        const QString key = QString::fromLatin1(flag);
        const bool before = m_settings.boolValue(key).value_or(false);
        if (!succeeds) return false;
        m_settings.setValue(key, true);
        return !before;
    }
    // With failRemovals the flag is left as it was and the result names the blocked file.
    UninstallResult uninstall(const char *name, const char *flag) {
        log(name);
        if (failRemovals) return {false, QStringLiteral("/blocked/settings.json")};
        m_settings.setValue(QString::fromLatin1(flag), false);
        return {};
    }

    Settings &m_settings;
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// Each round runs pending Qt events for up to 20 ms, so queued signals and callbacks reach the
// code under test. The timeout is checked only after the condition fails, so a condition that is
// already true returns at once even with timeoutMs 0.
inline bool waitFor(const std::function<bool()> &done, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

} // namespace wenlow::test

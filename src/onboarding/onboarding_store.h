#pragma once
// The first-run wizard's state and its side effects: the current step, the wizard language, the
// permission and detection states the steps show, the switches, the GitHub token. Three fields are
// stored settings, written on every assignment (never at construction). Main thread only; program
// lookups and keyring calls run on worker threads and come back here.

#include "onboarding/onboarding_services.h"
#include "onboarding/onboarding_strings.h"

#include <QObject>
#include <QUrl>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace wenlow {

class Settings;

inline constexpr const char *kOnboardingCompletedKey = "wenlow.onboardingCompleted";
inline constexpr const char *kOnboardingGithubAccount = "pill.github.pat";

// "pt…" (any case) gives Portuguese; anything else, "C" and empty included, English.
OnboardingLanguage onboardingLanguageFromLocaleName(const QString &name);
// The user's UI language: the first of LANGUAGE's list the wizard speaks (unless the locale is C),
// else the first set of LC_ALL, LC_MESSAGES, LANG.
QString userUiLocaleName();
// Trims spaces, tabs and line breaks from both ends (a pasted token often brings a newline).
QString trimToken(const QString &text);

class OnboardingStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(int step READ stepIndex NOTIFY stepChanged)
    Q_PROPERTY(int stepCount READ stepCount CONSTANT)
    Q_PROPERTY(QString lang READ langCode WRITE setLangCode NOTIFY langChanged)
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY langChanged)
    Q_PROPERTY(QString dictationLocale READ dictationLocale WRITE setDictationLocale NOTIFY dictationLocaleChanged)
    Q_PROPERTY(int micState READ micStateIndex NOTIFY micStateChanged)
    Q_PROPERTY(int automationState READ automationStateIndex NOTIFY automationChanged)
    Q_PROPERTY(bool automationUnavailable READ automationUnavailable NOTIFY automationChanged)
    Q_PROPERTY(bool automationChecking READ automationChecking NOTIFY automationChanged)
    Q_PROPERTY(int claudeAgentState READ claudeAgentStateIndex NOTIFY agentsChanged)
    Q_PROPERTY(int openCodeAgentState READ openCodeAgentStateIndex NOTIFY agentsChanged)
    Q_PROPERTY(int codexAgentState READ codexAgentStateIndex NOTIFY agentsChanged)
    Q_PROPERTY(bool approvalsOn READ approvalsOn NOTIFY approvalsOnChanged)
    Q_PROPERTY(QString approvalsNote READ approvalsNote NOTIFY approvalsOnChanged)
    Q_PROPERTY(bool approvalsNoteIsFailure READ approvalsNoteIsFailure NOTIFY approvalsOnChanged)
    Q_PROPERTY(bool statusLineOn READ statusLineOn NOTIFY statusLineOnChanged)
    Q_PROPERTY(QString statusLineNote READ statusLineNote NOTIFY statusLineOnChanged)
    Q_PROPERTY(bool statusLineNoteIsFailure READ statusLineNoteIsFailure NOTIFY statusLineOnChanged)
    Q_PROPERTY(bool calendarOn READ calendarOn NOTIFY calendarChanged)
    Q_PROPERTY(bool calendarDenied READ calendarDenied NOTIFY calendarChanged)
    Q_PROPERTY(QString calendarProblemText READ calendarProblemText NOTIFY calendarChanged)
    Q_PROPERTY(bool canCreateCalendar READ canCreateCalendar NOTIFY calendarChanged)
    Q_PROPERTY(QUrl calendarDialogFolder READ calendarDialogFolder NOTIFY calendarChanged)
    Q_PROPERTY(bool githubOn READ githubOn NOTIFY githubChanged)
    Q_PROPERTY(QString githubToken READ githubToken WRITE setGithubToken NOTIFY githubChanged)
    Q_PROPERTY(bool githubConnected READ githubConnected NOTIFY githubChanged)
    Q_PROPERTY(bool githubSaveFailed READ githubSaveFailed NOTIFY githubChanged)
    Q_PROPERTY(bool githubSaving READ githubSaving NOTIFY githubChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool applying READ applyingSwitches NOTIFY switchesAppliedChanged)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY githubChanged)
    Q_PROPERTY(bool micAsking READ micAsking NOTIFY micStateChanged)
    Q_PROPERTY(bool micCanRecord READ micCanRecord NOTIFY micStateChanged)
    Q_PROPERTY(QString micProblem READ micProblem NOTIFY micStateChanged)
    Q_PROPERTY(QStringList dictationLocales READ dictationLocales NOTIFY dictationLocalesChanged)
    Q_PROPERTY(bool approvalsInstalledNow READ approvalsInstalled NOTIFY installedChanged)
    Q_PROPERTY(bool statusLineInstalledNow READ statusLineInstalled NOTIFY installedChanged)
public:
    enum class Step { language, welcome, shape, speech, mic, automation, agents, approvals, statusLine, integrations, done };
    Q_ENUM(Step)
    enum class PermissionState { idle, granted, denied };
    Q_ENUM(PermissionState)
    enum class AgentInstallState { detecting, notFound, found, installed };
    Q_ENUM(AgentInstallState)

    struct Options {
        std::shared_ptr<OnboardingServices> services; // none: the system's
        Settings *settings = nullptr;                 // none: Settings::shared()
        std::optional<QString> localeName;            // none: userUiLocaleName()
        std::optional<QString> startStep;             // none: WENLOW_ONBOARDING_STEP when set
    };

    explicit OnboardingStore(QObject *parent = nullptr);
    explicit OnboardingStore(Options options, QObject *parent = nullptr);
    ~OnboardingStore() override;

    static std::optional<Step> stepFromName(const QString &name);

    Step step() const { return m_step; }
    int stepIndex() const { return int(m_step); }
    int stepCount() const { return kOnboardingStepCount; }
    Q_INVOKABLE void next();
    Q_INVOKABLE void back();

    OnboardingLanguage lang() const { return m_lang; }
    QString langCode() const { return m_lang == OnboardingLanguage::pt ? QStringLiteral("pt") : QStringLiteral("en"); }
    void setLang(OnboardingLanguage lang);
    void setLangCode(const QString &code);
    const OnboardingStrings &strings() const { return OnboardingStrings::forLanguage(m_lang); }
    QVariantMap texts() const { return strings().toMap(); }

    QString dictationLocale() const { return m_dictationLocale; }
    void setDictationLocale(const QString &locale);

    PermissionState micState() const { return m_micState; }
    int micStateIndex() const { return int(m_micState); }
    void setMicState(PermissionState state);
    PermissionState automationState() const { return m_automationState; }
    int automationStateIndex() const { return int(m_automationState); }
    bool automationUnavailable() const { return m_automationUnavailable; }
    // Reads the Automation answer without asking (the step does this when it appears) or asking.
    // The answer (whether tmux is installed) is looked up off the main thread; `done` after it.
    Q_INVOKABLE void checkAutomation(bool ask = false) { checkAutomation(ask, nullptr); }
    void checkAutomation(bool ask, std::function<void()> done);
    bool automationChecking() const { return m_automationChecks > 0; }

    AgentInstallState claudeAgentState() const { return m_claude; }
    AgentInstallState openCodeAgentState() const { return m_openCode; }
    AgentInstallState codexAgentState() const { return m_codex; }
    int claudeAgentStateIndex() const { return int(m_claude); }
    int openCodeAgentStateIndex() const { return int(m_openCode); }
    int codexAgentStateIndex() const { return int(m_codex); }
    // Detects the three agents again; the lookups run off the main thread, `done` (optional) after.
    Q_INVOKABLE void detectAgents() { detectAgents(nullptr); }
    void detectAgents(std::function<void()> done);
    // Detects the agents unless that has run or is running (a step that needs them, opened directly).
    Q_INVOKABLE void ensureAgentsDetected();
    Q_INVOKABLE void installClaude();
    Q_INVOKABLE void installOpenCode();
    Q_INVOKABLE void installCodex();
    void applyApprovals(bool on);

    // The switches show what will really happen: approvals off while no agent is found, the status
    // line off while Claude Code is not found; the user's own choice is kept for when one is.
    bool approvalsOn() const { return m_approvalsOn && !noAgentFound(); }
    // A status line in place always shows on, whoever put it there.
    bool statusLineOn() const {
        return statusLineInstalled() || (m_statusLineOn && m_claude != AgentInstallState::notFound);
    }
    // Why the approvals switch is not what the user set, in the wizard's language; empty otherwise.
    QString approvalsNote() const;
    bool approvalsNoteIsFailure() const { return !m_removalBlockedBy.isEmpty(); }
    // Why the status-line switch did not take the way the user turned it, or why it shows off
    // (Claude Code not found), in the wizard's language; empty otherwise.
    QString statusLineNote() const;
    bool statusLineNoteIsFailure() const { return bool(m_statusLineFailure); }
    // The switches as the user turns them: set the field and install or remove.
    Q_INVOKABLE void userSetApprovals(bool on);
    Q_INVOKABLE void userSetStatusLine(bool on);
    // Makes what is installed match the two switches (agents still unknown are detected first), then
    // runs `done`. Entering the last step and finishing both do this.
    void applySwitches(std::function<void()> done);
    bool applyingSwitches() const { return m_applying > 0; }
    bool switchesAppliedOnce() const { return m_appliedOnce; }
    // The last step calls this when it appears (also when the wizard opened there).
    Q_INVOKABLE void ensureSwitchesApplied() {
        if (!m_appliedOnce && !applyingSwitches()) applySwitches(nullptr);
    }
    // What is actually installed, for the summary.
    Q_INVOKABLE bool approvalsInstalled() const;
    Q_INVOKABLE bool statusLineInstalled() const;

    bool calendarOn() const { return m_calendarOn; }
    void setCalendarOn(bool on);
    bool calendarDenied() const { return m_calendarDenied; }
    void setCalendarDenied(bool denied);
    // The calendar switch as the user turns it.
    Q_INVOKABLE void userSetCalendar(bool on);
    Q_INVOKABLE void requestCalendarAccess();
    Q_INVOKABLE void openCalendarSettings();
    // Why the calendar cannot be used, in the wizard's language ("" when that is not known).
    QString calendarProblemText() const;
    CalendarFolderProblem calendarProblem() const { return m_calendarProblem.problem; }
    // Making a calendar is offered when the folder is missing or empty, or making one failed.
    bool canCreateCalendar() const;
    // The ways out of a refusal: make the calendar folder, or use a folder the user picked (a path
    // or a file URL). On success the switch turns on.
    Q_INVOKABLE void createCalendar();
    // Where the folder dialog opens: the calendar folder concerned when it exists, else the home folder.
    QUrl calendarDialogFolder() const;
    Q_INVOKABLE void useCalendarFolder(const QString &pathOrUrl);

    bool githubOn() const { return m_githubOn; }
    void setGithubOn(bool on);
    QString githubToken() const { return m_githubToken; }
    void setGithubToken(const QString &token);
    bool githubConnected() const;
    // Connect is offered once the field holds more than blanks.
    bool canConnect() const { return !trimToken(m_githubToken).isEmpty(); }
    bool githubSaveFailed() const { return m_githubSaveFailed; }
    // The token is on its way to the keyring, for as long as the keyring takes (its own prompt may be
    // open); Connect is not offered twice meanwhile.
    bool githubSaving() const { return m_githubSaving; }
    Q_INVOKABLE void saveGithubToken();

    // Microphone: asks (where that means anything) and records the answer; `done` after.
    Q_INVOKABLE void enableMicrophone() { enableMicrophone(nullptr); }
    void enableMicrophone(std::function<void()> done);
    // A denied answer is asked again each time the step appears (the user may have plugged a mic in).
    Q_INVOKABLE void recheckMicrophone();
    // A request is waiting for its answer: the button that asks is not offered twice.
    bool micAsking() const { return m_micAsking; }
    // Recording can start: the permission is granted and the last start of a level meter opened the
    // microphone (a granted permission alone says nothing here: there is no system prompt).
    bool micCanRecord() const { return m_micState == PermissionState::granted && m_micOpened; }
    // Why the last start of a level meter could not open the microphone, or why it stopped by itself
    // (MicLevelMeter::problem); "" when it opened or was never tried.
    QString micProblem() const { return micCanRecord() ? QString() : m_micProblem; }
    Q_INVOKABLE void openMicSettings();
    // A new level meter for one showing of the microphone step, owned by `owner`.
    Q_INVOKABLE QObject *newMicMeter(QObject *owner);

    // Dictation: the supported locale rows (loaded off the main thread) and a model preparation.
    Q_INVOKABLE void loadDictationLocales();
    const QStringList &dictationLocales() const { return m_locales; }
    // Prepares the model of `locale` ("" for the system's), once at a time per locale.
    Q_INVOKABLE void prepareDictation(const QString &locale);
    int preparationsStarted() const { return m_preparationsStarted; }

    // Background work in flight (lookups, keyring, locales).
    bool busy() const { return m_pending > 0; }
    OnboardingServices &services() { return *m_services; }
    Settings &settings() const { return *m_settings; }

Q_SIGNALS:
    void stepChanged();
    void langChanged();
    void dictationLocaleChanged();
    void micStateChanged();
    void automationChanged();
    void agentsChanged();
    void approvalsOnChanged();
    void statusLineOnChanged();
    void calendarChanged();
    void githubChanged();
    void busyChanged();
    void dictationLocalesChanged();
    void switchesApplied();
    void switchesAppliedChanged(); // applying started or ended
    void installedChanged();

private:
    template <class R> void offMain(std::function<R(OnboardingServices &)> work, std::function<void(R)> done);
    void setAgentStates(AgentInstallState claude, AgentInstallState openCode, AgentInstallState codex);
    bool flag(const char *key) const;
    void applySwitchesNow();
    void applyStatusLine(bool on);
    bool noAgentFound() const;

    std::shared_ptr<OnboardingServices> m_services;
    Settings *m_settings;
    Step m_step = Step::language;
    OnboardingLanguage m_lang = OnboardingLanguage::en;
    QString m_dictationLocale;
    PermissionState m_micState = PermissionState::idle;
    bool m_micAsking = false;
    bool m_micOpened = false;
    QString m_micProblem;
    PermissionState m_automationState = PermissionState::idle;
    bool m_automationUnavailable = false;
    AgentInstallState m_claude = AgentInstallState::detecting;
    AgentInstallState m_openCode = AgentInstallState::detecting;
    AgentInstallState m_codex = AgentInstallState::detecting;
    int m_detectGeneration = 0;
    int m_detecting = 0;
    QString m_removalBlockedBy; // the file that kept the last removal of the hooks from finishing
    int m_automationChecks = 0;
    bool m_automationChecked = false;
    bool m_approvalsOn = true;
    bool m_statusLineOn = true;
    StatusLineFailure m_statusLineFailure; // what kept the last turn of the status line from holding
    bool m_statusLineFailedTurningOn = false;
    bool m_calendarOn = false;
    bool m_calendarDenied = false;
    CalendarFolderState m_calendarProblem;
    void calendarSetupDone(const CalendarFolderState &state);
    bool m_githubOn = false;
    QString m_githubToken;
    bool m_tokenEdited = false;
    bool m_githubSaveFailed = false;
    bool m_githubSaving = false;
    int m_pending = 0;
    int m_applying = 0;
    bool m_appliedOnce = false;
    QStringList m_locales;
    QString m_preparing;            // the locale whose model is being prepared
    std::optional<QString> m_queued; // the latest pick while one runs
    int m_preparationsStarted = 0;
};

} // namespace wenlow

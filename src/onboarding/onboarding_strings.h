#pragma once
// The wizard's texts in its two languages. Fixed tables, shown exactly as written here; the views
// pick one by the store's language each time they draw.

#include <QString>
#include <QVariantMap>

#include <array>

namespace wenlow {

enum class OnboardingLanguage { en, pt };

inline constexpr int kOnboardingStepCount = 11;

struct OnboardingStrings {
    QString windowTitle;
    QString back, continueLabel, finish, openPreferences;
    std::array<QString, kOnboardingStepCount> titles, subtitles;
    QString pillName, pillDesc, notchName, notchDesc;
    QString speechBody, dictationLanguageLabel, dictationLanguageHelper;
    QString systemLanguagePrefix; // systemLanguageOption(name) = prefix + name + ")"
    QString noSpeechModelSuffix;  // after a language without an installed speech model
    QString dictationWillUsePrefix; // dictationWillUse(name) = prefix + name + "."
    QString dictationNoModel;
    QString enableMic, listening, micGranted, micStarting, micDenied, micMeterFailed, micNoDevice, micNoServer,
        micNoPulseLayer, micServerNotAnswering, micServerRestarted, micTryAgain, openMicSettings;
    QString automationBody, enableAutomation, automationGranted, automationDenied, automationUnavailable,
        openAutomationSettings;
    QString installHook, agentDetecting, agentFoundNoHook, agentInstalled, agentNotFound, agentComingSoon;
    QString approvalsToggleLabel, statusLineToggleLabel, toggleHelper;
    QString approvalsNoAgent;
    QString approvalsRemoveFailedTemplate; // "%1": the file that could not be changed
    // Why the status-line switch did not take ("%1": the file): it could not be changed, or it is
    // settings that are not JSON and so never written over; or Claude Code has no folder yet.
    QString statusLineOffFailedTemplate, statusLineOffNotJsonTemplate, statusLineOnFailedTemplate,
        statusLineOnNotJsonTemplate;
    QString statusLineNoClaude;
    QString statusLineClaudeNotFound; // the switch stays off: Claude Code is not installed
    QString meterSession, meterWeekly, noUsageYet;
    QString sessionsTitle, sessionsDesc, alwaysOn, calendarDesc, calendarDenied, openSettings;
    QString githubDesc, connect, githubConnected, githubSaveFailed, whatsOn;
    QString githubWaiting; // the token is on its way to the keyring, which may be asking the user
    // The calendar card: its title, and what is missing when the calendar folder cannot be used
    // (%1 is the folder), with the two ways out.
    QString calendarTitle, calendarNoFolder, calendarNoCalendar, calendarNotWritable, calendarCannotCreate, calendarNotCalendars, calendarStrayEntry,
        createCalendar, chooseCalendarFolder;
    // The last step while the switches are being applied (agents still being looked for).
    QString applyingChoices;

    QString systemLanguageOption(const QString &name) const { return systemLanguagePrefix + name + QLatin1Char(')'); }
    QString approvalsRemoveFailed(const QString &file) const { return approvalsRemoveFailedTemplate.arg(file); }
    QString statusLineOffFailed(const QString &file) const { return statusLineOffFailedTemplate.arg(file); }
    QString statusLineOffNotJson(const QString &file) const { return statusLineOffNotJsonTemplate.arg(file); }
    QString statusLineOnFailed(const QString &file) const { return statusLineOnFailedTemplate.arg(file); }
    QString statusLineOnNotJson(const QString &file) const { return statusLineOnNotJsonTemplate.arg(file); }
    QString dictationWillUse(const QString &name) const { return dictationWillUsePrefix + name + QLatin1Char('.'); }
    QString summaryShape(const QString &name) const;
    // Not on: pending when the step was skipped, else why recording could not start (a meter problem:
    // "noSoundServer", "noPulseLayer", "soundServerNotAnswering", "soundServerRestarted", "noMicrophone",
    // anything else: could not be opened).
    QString summaryMic(bool on, const QString &problem = {}) const;
    QString summaryAutomation(bool on) const;
    QString summaryApprovals(bool on) const;
    QString summaryStatusLine(bool on) const;
    QString summaryGithub(bool on) const;

    // Every plain text by its field name, for the views.
    QVariantMap toMap() const;

    static const OnboardingStrings &en();
    static const OnboardingStrings &pt();
    static const OnboardingStrings &forLanguage(OnboardingLanguage lang) { return lang == OnboardingLanguage::pt ? pt() : en(); }

    bool portuguese = false;
};

} // namespace wenlow

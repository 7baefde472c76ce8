/*
 * Keeps the first-run wizard's state and carries out its side effects through an
 * OnboardingServices object, either the one passed in Options or the system's. Blocking calls
 * (keyring, program lookups, the Automation answer, dictation locales) go through offMain, which
 * runs them on a detached thread and hands the answer back on the main thread, counting them in
 * m_pending for the busy property. The agent rows, the two switches and their notes all derive
 * from the three AgentInstallState fields and the installed flags in the settings. Entering the
 * last step, or ensureSwitchesApplied, runs applySwitches: it detects agents still unknown first,
 * then installs or removes to match the switches.
 */
#include "onboarding/onboarding_store.h"

#include "voice/mic_level_meter.h"
#include "integrations/installers.h"
#include "integrations/status_line.h"
#include "integrations/switch_reasons.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"

#include <QFileInfo>
#include <QDir>
#include <QCoreApplication>
#include <QMetaObject>
#include <QUrl>

#include <thread>

namespace wenlow {

namespace {
// Settings keys; each is wrapped by key() before it reaches Settings.
constexpr auto kDictationLocale = "dictationLocale";
constexpr auto kCalendarEnabled = "pillCalendarEnabled";
constexpr auto kGithubEnabled = "pillGithubEnabled";

QString key(const char *k) { return QString::fromLatin1(k); }

// Besides the ASCII blanks, any Unicode space separator counts, so a pasted no-break space is
// trimmed too.
bool isTokenSpace(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') ||
           c.category() == QChar::Separator_Space;
}
} // namespace

// Examples: "pt_BR.UTF-8" and "PT" give Portuguese; "fr_FR", "C" and "" give English.
OnboardingLanguage onboardingLanguageFromLocaleName(const QString &name) {
    return name.trimmed().toLower().startsWith(QLatin1String("pt")) ? OnboardingLanguage::pt : OnboardingLanguage::en;
}

QString userUiLocaleName() {
    QString locale;
    // The first non-empty variable in this order wins, so LC_ALL overrides LANG.
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QByteArray v = qgetenv(var);
        if (!v.isEmpty()) {
            locale = QString::fromLocal8Bit(v);
            break;
        }
    }
    // LANGUAGE is the user's ordered list of languages ("fr:pt_BR:en"), honoured as gettext does:
    // the first one the wizard speaks wins, unless the locale is C (then it is ignored).
    const QString base = locale.section(QLatin1Char('.'), 0, 0);
    // Example: LANG=pt_BR.UTF-8 and LANGUAGE="fr:en" skips "fr" and returns "en", so the wizard
    // speaks English. With LC_ALL=C.UTF-8 the base is "C", LANGUAGE is ignored and "C.UTF-8" is
    // returned (English). With no locale variable set, LANGUAGE is ignored as well.
    if (!locale.isEmpty() && base != QLatin1String("C") && base != QLatin1String("POSIX")) {
        for (const QString &entry : qEnvironmentVariable("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            const QString lang = entry.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('.'), 0, 0).toLower();
            // The whole entry, such as "pt_BR", is returned, not the bare language;
            // onboardingLanguageFromLocaleName only looks at its prefix.
            if (lang == QLatin1String("pt") || lang == QLatin1String("en")) return entry;
        }
    }
    return locale;
}

// Example: "  ghp_abc\r\n" gives "ghp_abc"; a text of blanks only gives "", because both indices
// meet.
QString trimToken(const QString &text) {
    qsizetype start = 0, end = text.size();
    while (start < end && isTokenSpace(text.at(start))) ++start;
    while (end > start && isTokenSpace(text.at(end - 1))) --end;
    return text.mid(start, end - start);
}

std::optional<OnboardingStore::Step> OnboardingStore::stepFromName(const QString &name) {
    // The names follow the Step enum's order, so the index is the Step value; they are lowercase
    // because the input is lowered, so "statusLine" matches "statusline".
    static const char *const names[] = {"language", "welcome",   "shape",      "speech",       "mic", "automation",
                                        "agents",   "approvals", "statusline", "integrations", "done"};
    const QString lower = name.toLower();
    for (int i = 0; i < kOnboardingStepCount; ++i)
        if (lower == QLatin1String(names[i])) return Step(i);
    // An unknown name gives nullopt, and the constructor then keeps the language step.
    return std::nullopt;
}

OnboardingStore::OnboardingStore(QObject *parent) : OnboardingStore(Options{}, parent) {}

OnboardingStore::OnboardingStore(Options options, QObject *parent)
    : QObject(parent), m_services(options.services ? options.services : makeSystemOnboardingServices()),
      m_settings(options.settings ? options.settings : &Settings::shared()) {
    // The calendar and GitHub switches start from the stored settings; a missing value counts as
    // off.
    m_calendarOn = m_settings->boolValue(key(kCalendarEnabled)).value_or(false);
    m_githubOn = m_settings->boolValue(key(kGithubEnabled)).value_or(false);
    // The keyring may take seconds to answer: read it off the main thread; a token the user has
    // typed meanwhile wins.
    offMain<std::optional<QString>>(
        [](OnboardingServices &s) { return s.keychainRead(key(kOnboardingGithubAccount)); },
        [this](std::optional<QString> token) {
            // A typed token, even one identical to the stored token, sets m_tokenEdited, so a late
            // keyring answer never overwrites what the user entered. A failed or empty read
            // changes nothing.
            if (!token || m_tokenEdited) return;
            m_githubToken = *token;
            Q_EMIT githubChanged();
        });
    // The language is chosen after the keyring read has been started, but the read's answer can
    // only arrive later on the main thread, so the order does not matter here.
    m_lang = onboardingLanguageFromLocaleName(options.localeName ? *options.localeName : userUiLocaleName());
    m_dictationLocale = m_settings->stringValue(key(kDictationLocale)).value_or(QString());
    // An explicit startStep beats the WENLOW_ONBOARDING_STEP environment variable; an unrecognised
    // name from either keeps the language step.
    std::optional<QString> start = options.startStep;
    if (!start && qEnvironmentVariableIsSet("WENLOW_ONBOARDING_STEP"))
        start = QString::fromLocal8Bit(qgetenv("WENLOW_ONBOARDING_STEP"));
    if (start) {
        if (auto s = stepFromName(*start)) m_step = *s;
    }
}

OnboardingStore::~OnboardingStore() = default;

template <class R>
void OnboardingStore::offMain(std::function<R(OnboardingServices &)> work, std::function<void(R)> done) {
    // m_pending counts work in flight; busyChanged fires only on the 0→1 and 1→0 transitions.
    ++m_pending;
    if (m_pending == 1) Q_EMIT busyChanged();
    QPointer<OnboardingStore> self(this);
    // The thread keeps the services alive; the answer is dropped when the store has gone.
    std::thread([services = m_services, work = std::move(work), done = std::move(done), self]() mutable {
        // The worker holds its own copy of the shared services pointer, so the services outlive
        // the store if it is destroyed mid-call.
        R result = work(*services);
        QCoreApplication *app = QCoreApplication::instance();
        // With no application object there is no main thread to deliver to: the answer is dropped
        // and m_pending is not decremented.
        if (!app) return;
        // Queued onto the application object, so `done` and the m_pending decrement always run on
        // the main thread, never on the worker.
        QMetaObject::invokeMethod(
            app,
            [self, done = std::move(done), result = std::move(result)]() mutable {
                // The QPointer is checked on the main thread, where the store is destroyed, so a
                // deleted store is not touched.
                if (!self) return;
                done(std::move(result));
                if (--self->m_pending == 0) Q_EMIT self->busyChanged();
            },
            Qt::QueuedConnection);
    }).detach();
}

void OnboardingStore::next() {
    if (m_step == Step::done) return;
    m_step = Step(int(m_step) + 1);
    Q_EMIT stepChanged();
    // Arriving at the done step applies the switches once automatically; stepping back and forward
    // again applies them again.
    if (m_step == Step::done) applySwitches(nullptr);
}

void OnboardingStore::back() {
    if (m_step == Step::language) return;
    m_step = Step(int(m_step) - 1);
    Q_EMIT stepChanged();
}

void OnboardingStore::setLang(OnboardingLanguage lang) {
    // Setting the same language again emits nothing.
    if (m_lang == lang) return;
    m_lang = lang;
    Q_EMIT langChanged();
    // The notes and the calendar problem text are built on each read from strings(), so
    // re-emitting these signals is enough for the UI to fetch them again in the new language.
    Q_EMIT approvalsOnChanged(); // the notes are in the wizard's language
    Q_EMIT statusLineOnChanged();
    Q_EMIT calendarChanged(); // its problem text is in the wizard's language
}

void OnboardingStore::setLangCode(const QString &code) {
    // Any code other than "pt" or "en" is ignored and the language stays.
    if (code == QLatin1String("pt")) setLang(OnboardingLanguage::pt);
    else if (code == QLatin1String("en")) setLang(OnboardingLanguage::en);
}

void OnboardingStore::setDictationLocale(const QString &locale) {
    // The setting is written even when the value is unchanged; only the signal depends on a
    // change.
    const bool changed = m_dictationLocale != locale;
    m_dictationLocale = locale;
    m_settings->setValue(key(kDictationLocale), locale);
    if (changed) Q_EMIT dictationLocaleChanged();
}

void OnboardingStore::setMicState(PermissionState state) {
    if (m_micState == state) return;
    m_micState = state;
    Q_EMIT micStateChanged();
}

void OnboardingStore::checkAutomation(bool ask, std::function<void()> done) {
    // m_automationChecks counts overlapping checks; the first one emits so that automationChecking
    // turns true at once.
    ++m_automationChecks;
    if (m_automationChecks == 1) Q_EMIT automationChanged();
    // Finding tmux may start the login shell: never on the main thread.
    offMain<AutomationPermission>(
        [ask](OnboardingServices &s) { return s.automationPermission(ask); },
        [this, ask, done = std::move(done)](AutomationPermission answer) {
            --m_automationChecks;
            m_automationChecked = true;
            switch (answer) {
            case AutomationPermission::granted: m_automationState = PermissionState::granted; break;
            case AutomationPermission::denied:
                // Without asking, "not decided yet" also reads as denied: only an asked answer counts.
                if (ask) m_automationState = PermissionState::denied;
                break;
            // unavailable leaves m_automationState as it was and only sets the flag.
            case AutomationPermission::unavailable: m_automationUnavailable = true; break;
            }
            // The log records granted or not, so unavailable and denied read the same here.
            logLine(QStringLiteral("Wenlow: wizard automation: ") +
                    strings().summaryAutomation(m_automationState == PermissionState::granted));
            Q_EMIT automationChanged();
            if (done) done();
        });
}

bool OnboardingStore::flag(const char *k) const { return m_settings->boolValue(key(k)).value_or(false); }

void OnboardingStore::setAgentStates(AgentInstallState claude, AgentInstallState openCode, AgentInstallState codex) {
    // installedChanged is emitted even when the states are unchanged, because the installed flags
    // in the settings may have changed underneath them.
    Q_EMIT installedChanged();
    // Identical states emit nothing more.
    if (m_claude == claude && m_openCode == openCode && m_codex == codex) return;
    m_claude = claude;
    m_openCode = openCode;
    m_codex = codex;
    Q_EMIT agentsChanged();
    // What the two switches show depends on which agents are found.
    Q_EMIT approvalsOnChanged();
    Q_EMIT statusLineOnChanged();
}

bool OnboardingStore::noAgentFound() const {
    return m_claude == AgentInstallState::notFound && m_openCode == AgentInstallState::notFound &&
           m_codex == AgentInstallState::notFound;
}

QString OnboardingStore::approvalsNote() const {
    // A failed removal outranks the no-agent note; the blocking path is shown relative to the home
    // folder.
    if (!m_removalBlockedBy.isEmpty()) return strings().approvalsRemoveFailed(paths::homeRelative(m_removalBlockedBy));
    if (noAgentFound()) return strings().approvalsNoAgent;
    return QString();
}

QString OnboardingStore::statusLineNote() const {
    const SwitchReasons &r = m_lang == OnboardingLanguage::pt ? SwitchReasons::portuguese() : SwitchReasons::english();
    // The failure recorded by the user's last turn comes first, worded for on or off according to
    // m_statusLineFailedTurningOn.
    if (m_statusLineFailure) return r.statusLine(m_statusLineFailure, m_statusLineFailedTurningOn);
    // The Claude-not-found reason is given only while nothing is installed, because an installed
    // status line shows on regardless.
    if (m_claude == AgentInstallState::notFound && !statusLineInstalled()) return r.statusLineClaudeNotFound;
    return QString();
}

void OnboardingStore::ensureAgentsDetected() {
    const bool unknown = m_claude == AgentInstallState::detecting || m_openCode == AgentInstallState::detecting ||
                         m_codex == AgentInstallState::detecting;
    // Detects only when some row is still detecting and no detection is in flight, so repeated
    // calls from a step start at most one lookup.
    if (unknown && m_detecting == 0) detectAgents(nullptr);
}

void OnboardingStore::detectAgents(std::function<void()> done) {
    // Runs before the flags are read, so the three flags below reflect any migration.
    m_services->migrateLegacyApprovalsFlag();
    const bool claudeHook = flag(kApprovalsInstalledClaudeKey);
    const bool openCodeHook = flag(kApprovalsInstalledOpenCodeKey);
    const bool codexHook = flag(kApprovalsInstalledCodexKey);
    // Each call takes a new generation; only the answer of the newest one updates the rows.
    // Example: calls 1 and 2 overlap and call 1 answers last; its answer is dropped, but its
    // `done` still runs.
    const int generation = ++m_detectGeneration;
    ++m_detecting;
    struct Found {
        bool claude = false, openCode = false, codex = false;
    };
    // A recorded hook counts as installed without looking for the program.
    offMain<Found>(
        [claudeHook, openCodeHook, codexHook](OnboardingServices &s) {
            Found f;
            // An agent whose hook flag is already set is not looked up at all; its lookup result
            // stays false.
            if (!claudeHook) f.claude = s.locateClaude().has_value();
            if (!openCodeHook) f.openCode = s.findOpenCode().has_value();
            if (!codexHook) f.codex = s.findCodex().has_value();
            return f;
        },
        [this, generation, claudeHook, openCodeHook, codexHook, done = std::move(done)](Found f) {
            --m_detecting;
            if (generation == m_detectGeneration) {
                // The flags are read again now: a lookup can take seconds (a slow login shell), and
                // a hook installed or removed meanwhile is what the row must show.
                auto state = [this](const char *flagKey, bool hookAtStart, bool found) {
                    // Rules in order: flag set now gives installed; flag set at start but cleared
                    // since gives found; otherwise the lookup decides found or notFound.
                    if (flag(flagKey)) return AgentInstallState::installed;
                    // Recorded when the lookup was skipped, removed since: the agent was there.
                    if (hookAtStart) return AgentInstallState::found;
                    return found ? AgentInstallState::found : AgentInstallState::notFound;
                };
                setAgentStates(state(kApprovalsInstalledClaudeKey, claudeHook, f.claude),
                               state(kApprovalsInstalledOpenCodeKey, openCodeHook, f.openCode),
                               state(kApprovalsInstalledCodexKey, codexHook, f.codex));
            }
            // `done` runs for stale generations too, so applySwitches' finish is never lost.
            if (done) done();
        });
}

void OnboardingStore::installClaude() {
    // Installed only when the installer succeeded or the hook was already recorded.
    const bool installed = m_services->ensureClaudeApprovals() || flag(kApprovalsInstalledClaudeKey);
    setAgentStates(installed ? AgentInstallState::installed : AgentInstallState::found, m_openCode, m_codex);
}

void OnboardingStore::installOpenCode() {
    bool installed = m_services->ensureOpenCodeApprovals();
    if (!installed) {
        // On failure, the OpenCode flag is read only after migrateLegacyApprovalsFlag has run.
        m_services->migrateLegacyApprovalsFlag();
        installed = flag(kApprovalsInstalledOpenCodeKey);
    }
    setAgentStates(m_claude, installed ? AgentInstallState::installed : AgentInstallState::found, m_codex);
}

void OnboardingStore::installCodex() {
    const bool installed = m_services->ensureCodexApprovals() || flag(kApprovalsInstalledCodexKey);
    setAgentStates(m_claude, m_openCode, installed ? AgentInstallState::installed : AgentInstallState::found);
}

void OnboardingStore::applyApprovals(bool on) {
    // Rows still detecting or notFound are skipped, so only agents known to be present get a hook.
    auto present = [](AgentInstallState s) {
        return s == AgentInstallState::found || s == AgentInstallState::installed;
    };
    if (on) {
        // Turning on clears any earlier removal failure, so its note goes away.
        m_removalBlockedBy.clear();
        if (present(m_claude)) installClaude();
        if (present(m_openCode)) installOpenCode();
        if (present(m_codex)) installCodex();
        Q_EMIT approvalsOnChanged();
        return;
    }
    // An agent whose hook could not be taken out stays installed, and the switch goes back on with
    // the reason: the hook is still there and still works.
    m_removalBlockedBy.clear();
    // Example: Claude installed and removed gives found; OpenCode found but not removed gives
    // installed, because its hook stays. Only the first blocking file is kept for the note.
    auto off = [this](AgentInstallState s, const UninstallResult &r) {
        if (!r.removed) {
            if (m_removalBlockedBy.isEmpty()) m_removalBlockedBy = r.blockedBy;
            return s == AgentInstallState::found ? AgentInstallState::installed : s;
        }
        return s == AgentInstallState::installed ? AgentInstallState::found : s;
    };
    const UninstallResult claude = m_services->uninstallClaudeApprovals();
    const UninstallResult openCode = m_services->uninstallOpenCodeApprovals();
    const UninstallResult codex = m_services->uninstallCodexApprovals();
    setAgentStates(off(m_claude, claude), off(m_openCode, openCode), off(m_codex, codex));
    // A blocked removal forces the user's choice back on, because the hook is still in place and
    // working.
    if (!m_removalBlockedBy.isEmpty()) m_approvalsOn = true;
    Q_EMIT approvalsOnChanged();
}

void OnboardingStore::userSetApprovals(bool on) {
    // The field is set before applyApprovals, which may force it back to true.
    m_approvalsOn = on;
    applyApprovals(on);
    Q_EMIT approvalsOnChanged();
}

void OnboardingStore::userSetStatusLine(bool on) {
    m_statusLineOn = on;
    // Clearing the failure first means a turn that succeeds leaves no stale note.
    m_statusLineFailure = {};
    // The status line belongs to Claude Code: nothing is written for a user without it (the note
    // says why). While it is still being looked for, the last step applies the choice.
    const bool claude = m_claude == AgentInstallState::found || m_claude == AgentInstallState::installed;
    // Turning off always acts; turning on acts only when Claude Code is present. While Claude is
    // still detecting, the choice waits for applySwitches.
    if (!on || claude) applyStatusLine(on);
    Q_EMIT statusLineOnChanged();
    Q_EMIT installedChanged();
}

// The note of the user's last turn stays until they turn the switch again: what the last step
// applies afterwards only keeps the switch where that turn left it.
void OnboardingStore::applyStatusLine(bool on) {
    const StatusLineFailure failure =
        on ? m_services->ensureStatusLineInstalled() : m_services->uninstallStatusLine();
    // An empty failure means the change held; m_statusLineOn keeps the requested value.
    if (!failure) return;
    // The switch shows what is in place, and says why when that is not what it was turned to. A
    // removal that failed with nothing of ours recorded has nothing to report.
    m_statusLineOn = m_services->statusLineInstalled();
    if (m_statusLineOn != on) {
        m_statusLineFailure = failure;
        m_statusLineFailedTurningOn = on;
    }
}

void OnboardingStore::applySwitches(std::function<void()> done) {
    // m_applying counts overlapping runs; switchesAppliedChanged fires on the 0→1 and 1→0
    // transitions only.
    if (++m_applying == 1) Q_EMIT switchesAppliedChanged();
    auto finish = [this, done = std::move(done)] {
        applySwitchesNow();
        // What the summary reports, in the log too: the first thing to read when a user says the
        // wizard told them something that is not so.
        logLine(QStringLiteral("Wenlow: wizard summary: %1 · %2")
                    .arg(strings().summaryApprovals(approvalsInstalled()),
                         strings().summaryStatusLine(statusLineInstalled())));
        m_appliedOnce = true;
        if (--m_applying == 0) Q_EMIT switchesAppliedChanged();
        Q_EMIT switchesApplied();
        if (done) done();
    };
    // A detection already in flight also defers the work, because its answer may change which
    // agents count as present.
    const bool unknown = m_claude == AgentInstallState::detecting || m_openCode == AgentInstallState::detecting ||
                         m_codex == AgentInstallState::detecting || m_detecting > 0;
    // A fresh detection is started and finish runs after it, so the switches apply to up-to-date
    // rows.
    if (unknown) detectAgents(finish);
    else finish();
    // The summary's Automation row needs its answer too (a wizard opened at the last step).
    if (!m_automationChecked && m_automationChecks == 0) checkAutomation(false, nullptr);
}

void OnboardingStore::applySwitchesNow() {
    // Three cases: effectively on installs; turned off by the user removes; on while no agent is
    // found does nothing and keeps the choice.
    if (approvalsOn()) applyApprovals(true);
    else if (!m_approvalsOn) applyApprovals(false);
    // The status line belongs to Claude Code: nothing is written for a user without it.
    const bool claude = m_claude == AgentInstallState::found || m_claude == AgentInstallState::installed;
    // The same three cases apply here: on with Claude present installs, off removes, and on while
    // Claude is missing or still detecting writes nothing.
    if (m_statusLineOn && claude) applyStatusLine(true);
    else if (!m_statusLineOn) applyStatusLine(false);
    Q_EMIT approvalsOnChanged();
    Q_EMIT statusLineOnChanged();
    Q_EMIT installedChanged();
}

bool OnboardingStore::approvalsInstalled() const {
    // True when any of the three agents has a recorded hook.
    return flag(kApprovalsInstalledClaudeKey) || flag(kApprovalsInstalledOpenCodeKey) ||
           flag(kApprovalsInstalledCodexKey);
}

bool OnboardingStore::statusLineInstalled() const { return m_services->statusLineInstalled(); }

void OnboardingStore::setCalendarOn(bool on) {
    // Written to the settings on every call, even when the value is unchanged.
    m_calendarOn = on;
    m_settings->setValue(key(kCalendarEnabled), on);
    Q_EMIT calendarChanged();
}

void OnboardingStore::setCalendarDenied(bool denied) {
    if (m_calendarDenied == denied) return;
    m_calendarDenied = denied;
    Q_EMIT calendarChanged();
}

void OnboardingStore::userSetCalendar(bool on) {
    setCalendarOn(on);
    // Turning off also clears any refusal, so the problem UI goes away.
    if (on) requestCalendarAccess();
    else setCalendarDenied(false);
}

void OnboardingStore::requestCalendarAccess() {
    setCalendarDenied(false);
    // Records the folder state so calendarProblemText can say what is missing, then turns the
    // switch off and marks the refusal.
    auto refuse = [this] {
        // Say what is missing, not only that access was refused.
        m_calendarProblem = m_services->calendarFolderState();
        setCalendarOn(false);
        setCalendarDenied(true);
        Q_EMIT calendarChanged();
    };
    switch (m_services->calendarStatus()) {
    // Access already granted leaves the switch on and does nothing more.
    case OnboardingCalendarStatus::fullAccess: return;
    case OnboardingCalendarStatus::notDetermined: {
        QPointer<OnboardingStore> self(this);
        // The answer may arrive on any thread, so it is queued to the main thread before the store
        // is touched.
        m_services->requestCalendarAccess([self, refuse](bool granted) {
            QCoreApplication *app = QCoreApplication::instance();
            if (!app) return;
            QMetaObject::invokeMethod(
                app,
                [self, granted, refuse] {
                    // A grant needs no action because the switch is already on; only a refusal, to
                    // a store that still exists, is handled.
                    if (self && !granted) refuse();
                },
                Qt::QueuedConnection);
        });
        return;
    }
    // restricted, denied and writeOnly are refused at once without asking.
    default: refuse(); return;
    }
}

void OnboardingStore::openCalendarSettings() { m_services->openCalendarSettings(); }

QString OnboardingStore::calendarProblemText() const {
    const OnboardingStrings &t = strings();
    const QString folder = m_calendarProblem.folder;
    switch (m_calendarProblem.problem) {
    // Each case fills the folder path into the localized message.
    case CalendarFolderProblem::noFolder: return t.calendarNoFolder.arg(folder);
    case CalendarFolderProblem::noCalendar: return t.calendarNoCalendar.arg(folder);
    case CalendarFolderProblem::notWritable: return t.calendarNotWritable.arg(folder);
    case CalendarFolderProblem::cannotCreate: return t.calendarCannotCreate.arg(folder);
    case CalendarFolderProblem::notCalendars:
        // A named stray entry gets the more specific message; otherwise the generic not-calendars
        // one is used.
        if (!m_calendarProblem.stray.isEmpty()) return t.calendarStrayEntry.arg(folder, m_calendarProblem.stray);
        return t.calendarNotCalendars.arg(folder);
    case CalendarFolderProblem::none: break;
    }
    // With no problem recorded, only the plain refusal can be shown.
    return t.calendarDenied;
}

QUrl OnboardingStore::calendarDialogFolder() const {
    const QString folder = m_calendarProblem.folder;
    // Falls back to the home folder when the path is empty or not a directory.
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return QUrl::fromLocalFile(QFileInfo(folder).absoluteFilePath());
    return QUrl::fromLocalFile(QDir::homePath());
}

bool OnboardingStore::canCreateCalendar() const {
    switch (m_calendarProblem.problem) {
    case CalendarFolderProblem::noFolder:
    case CalendarFolderProblem::noCalendar:
    // Every real problem offers creation; only none does not.
    case CalendarFolderProblem::notWritable: // a calendar of our own can still go beside the others
    case CalendarFolderProblem::cannotCreate:
    case CalendarFolderProblem::notCalendars: return true;
    case CalendarFolderProblem::none: break;
    }
    return false;
}

void OnboardingStore::createCalendar() { calendarSetupDone(m_services->createCalendarFolder()); }

void OnboardingStore::useCalendarFolder(const QString &pathOrUrl) {
    const QUrl url(pathOrUrl);
    const QString path = url.isLocalFile() ? url.toLocalFile() : pathOrUrl;
    if (path.isEmpty()) return; // the dialog was cancelled
    calendarSetupDone(m_services->useCalendarFolder(path));
}

void OnboardingStore::calendarSetupDone(const CalendarFolderState &state) {
    m_calendarProblem = state;
    // Success turns the switch on and clears the refusal; failure marks the refusal and leaves the
    // switch as it was.
    if (state.ok()) {
        setCalendarOn(true);
        setCalendarDenied(false);
    } else {
        setCalendarDenied(true);
    }
    Q_EMIT calendarChanged();
}

void OnboardingStore::setGithubOn(bool on) {
    m_githubOn = on;
    // Persisted on each call, like the calendar switch.
    m_settings->setValue(key(kGithubEnabled), on);
    Q_EMIT githubChanged();
}

void OnboardingStore::setGithubToken(const QString &token) {
    // Set before the equality check so that even an unchanged token blocks the keyring answer in
    // the constructor.
    m_tokenEdited = true;
    if (m_githubToken == token) return;
    m_githubToken = token;
    Q_EMIT githubChanged();
}

// A token of blanks only does not count as connected.
bool OnboardingStore::githubConnected() const { return m_githubOn && !trimToken(m_githubToken).isEmpty(); }

void OnboardingStore::saveGithubToken() {
    const QString token = trimToken(m_githubToken);
    // Empty tokens are ignored, and a save already in flight blocks a second one.
    if (token.isEmpty() || m_githubSaving) return;
    m_githubSaving = true;
    m_githubSaveFailed = false;
    Q_EMIT githubChanged();
    // The trimmed token is captured, so edits made during the save do not change what is written.
    offMain<bool>([token](OnboardingServices &s) { return s.keychainWrite(token, key(kOnboardingGithubAccount)); },
                  [this](bool ok) {
                      m_githubSaving = false;
                      m_githubSaveFailed = !ok;
                      // A token that did not reach the keyring is not a connection.
                      if (ok) setGithubOn(true);
                      else Q_EMIT githubChanged();
                  });
}

void OnboardingStore::enableMicrophone(std::function<void()> done) {
    // A request still waiting for its answer ignores repeat calls.
    if (m_micAsking) return;
    auto record = [this, done](bool granted) {
        m_micAsking = false;
        setMicState(granted ? PermissionState::granted : PermissionState::denied);
        Q_EMIT micStateChanged();
        if (done) done();
    };
    switch (m_services->micStatus()) {
    // Already authorized records granted at once; restricted and denied record denied without
    // asking.
    case OnboardingMicStatus::authorized: record(true); return;
    case OnboardingMicStatus::notDetermined: {
        m_micAsking = true;
        Q_EMIT micStateChanged();
        QPointer<OnboardingStore> self(this);
        // The interface delivers the answer on the main thread, so record runs there directly once
        // the store is checked.
        m_services->requestMicAccess([self, record](bool granted) {
            if (self) record(granted);
        });
        return;
    }
    default: record(false); return;
    }
}

void OnboardingStore::recheckMicrophone() {
    if (m_micState != PermissionState::denied) return;
    // Returns to idle rather than granted, so enableMicrophone must run again to record the grant.
    if (m_services->micStatus() == OnboardingMicStatus::authorized) setMicState(PermissionState::idle);
}

void OnboardingStore::openMicSettings() { m_services->openMicSettings(); }

QObject *OnboardingStore::newMicMeter(QObject *owner) {
    auto *meter = new MicLevelMeter(m_services->makeMicInput(), owner);
    // The last start says whether recording can start; a stop (leaving the step) says nothing.
    connect(meter, &MicLevelMeter::runningChanged, this, [this, meter] {
        // A stop with no problem (leaving the step) keeps the last start's result; a stop with a
        // problem, or a start, replaces it.
        if (!meter->isRunning() && meter->problem().isEmpty()) return;
        m_micOpened = meter->isRunning();
        m_micProblem = meter->isRunning() ? QString() : meter->problem();
        Q_EMIT micStateChanged();
    });
    return meter;
}

void OnboardingStore::loadDictationLocales() {
    offMain<QStringList>([](OnboardingServices &s) { return s.dictationLocales(); },
                         [this](QStringList locales) {
                             m_locales = std::move(locales);
                             Q_EMIT dictationLocalesChanged();
                         });
}

void OnboardingStore::prepareDictation(const QString &locale) {
    // A null m_preparing means nothing is running. Picking the running locale again drops any
    // waiting pick; any other pick replaces the waiting one.
    if (!m_preparing.isNull()) {
        // One preparation at a time: the latest pick waits, replacing any earlier waiting one.
        if (locale == m_preparing) m_queued.reset();
        else m_queued = locale;
        return;
    }
    // A null locale is stored as an empty non-null string, so the isNull test above still sees a
    // preparation running.
    m_preparing = locale.isNull() ? QStringLiteral("") : locale;
    ++m_preparationsStarted;
    QPointer<OnboardingStore> self(this);
    m_services->prepareDictationModel(locale, [self] {
        if (!self) return;
        self->m_preparing = QString();
        // When the model is ready the newest waiting pick starts, so at most one preparation runs
        // at a time.
        if (auto queued = self->m_queued) {
            self->m_queued.reset();
            self->prepareDictation(*queued);
        }
    });
}

} // namespace wenlow

#include "shell/preferences_model.h"

#include "voice/speech_backend.h"

#include "integrations/installers.h"
#include "integrations/status_line.h"
#include "integrations/switch_reasons.h"
#include "platform/keychain/keychain.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "store/app_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QThreadPool>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace wenlow {
namespace {

Settings &settings() { return Settings::shared(); }

bool boolSetting(const char *key, bool fallback) { return settings().boolValue(QLatin1String(key)).value_or(fallback); }

// Runs `f` on the main thread. Posted to the application object, which outlives the model: an answer
// from another thread may arrive while the model is being destroyed; `f` checks it is still there.
template <typename F> void onMainThread(F f) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

// The window's texts are English (tr() with no translation loaded): its reasons are too.
const SwitchReasons &reasons() { return SwitchReasons::english(); }

} // namespace

IntegrationActions IntegrationActions::real() {
    IntegrationActions a;
    a.ensureStatusLine = [] {
        StatusLineFailure failure;
        ensureStatusLineInstalled(&failure);
        return failure;
    };
    a.uninstallStatusLine = [] {
        StatusLineFailure failure;
        wenlow::uninstallStatusLine(&failure);
        return failure;
    };
    a.statusLineInstalled = [] { return wenlow::statusLineInstalled(); };
    a.installApprovals = [] {
        // Like OpenCode's and Codex's, Claude Code's folder is its own to create: no folder, no
        // Claude Code to install into.
        if (QFileInfo(paths::homeDir() + QStringLiteral("/.claude")).isDir()) ensureClaudeApprovals();
        ensureOpenCodeApprovals();
        ensureCodexApprovals();
    };
    a.uninstallApprovals = [] {
        QString blockedBy;
        for (UninstallResult (*uninstall)() :
             {uninstallClaudeApprovals, uninstallOpenCodeApprovals, uninstallCodexApprovals}) {
            const UninstallResult r = uninstall();
            if (!r.removed && blockedBy.isEmpty()) blockedBy = r.blockedBy;
        }
        return blockedBy;
    };
    a.anyApprovalsInstalled = [] { return wenlow::anyApprovalsInstalled(); };
    a.anyAgent = [] { return anyAgentFolder(); };
    return a;
}

QString localeDisplayName(const QString &identifier) {
    if (identifier.isEmpty()) return identifier;
    const QLocale locale(identifier);
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return identifier;
    QString name = QLocale::languageToString(locale.language());
    // Only a territory the identifier names itself ("pt" alone stays "Portuguese").
    const QString normalized = QString(identifier).replace(QLatin1Char('-'), QLatin1Char('_'));
    if (normalized.contains(QLatin1Char('_')) && locale.territory() != QLocale::AnyTerritory)
        name += QStringLiteral(" (") + QLocale::territoryToString(locale.territory()) + QLatin1Char(')');
    return name;
}

QString trimSpacesAndTabs(const QString &text) {
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0, end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

namespace {

// The keyring may take its time (an unlock prompt), so its calls run on a thread, never the main
// one; one thread for the whole process runs them in order. Never destroyed: a call waiting on a
// prompt may outlive every window.
QThreadPool &keyringCaller() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

} // namespace

struct PreferencesModel::KeyringCalls : std::enable_shared_from_this<KeyringCalls> {
    std::mutex mutex;
    std::condition_variable idle;
    int pending = 0; // calls queued or running
    int writes = 0;  // of which writes
    bool closed = false;

    void start(bool isWrite, std::function<void()> call) {
        {
            std::lock_guard lock(mutex);
            ++pending;
            writes += isWrite;
        }
        keyringCaller().start([calls = shared_from_this(), isWrite, call = std::move(call)] {
            bool skip = false;
            {
                std::lock_guard lock(calls->mutex);
                skip = calls->closed && !isWrite; // nobody left to show the answer to
            }
            if (!skip) call();
            std::lock_guard lock(calls->mutex);
            --calls->pending;
            calls->writes -= isWrite;
            calls->idle.notify_all();
        });
    }
    // Drops the reads not begun; waits up to `limit` for the writes. False when one is still waiting.
    bool close(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        closed = true;
        return idle.wait_for(lock, limit, [&] { return writes == 0; });
    }
    void waitUntilIdle() {
        std::unique_lock lock(mutex);
        idle.wait(lock, [&] { return pending == 0; });
    }
};

PreferencesModel::PreferencesModel(AppStore *store, Options options, QObject *parent)
    : QObject(parent), m_store(store), m_options(std::move(options)), m_version(m_options.version),
      m_keyring(std::make_shared<KeyringCalls>()) {
    const IntegrationActions real = IntegrationActions::real();
    IntegrationActions &a = m_options.actions;
    if (!a.ensureStatusLine) a.ensureStatusLine = real.ensureStatusLine;
    if (!a.uninstallStatusLine) a.uninstallStatusLine = real.uninstallStatusLine;
    if (!a.statusLineInstalled) a.statusLineInstalled = real.statusLineInstalled;
    if (!a.installApprovals) a.installApprovals = real.installApprovals;
    if (!a.uninstallApprovals) a.uninstallApprovals = real.uninstallApprovals;
    if (!a.anyApprovalsInstalled) a.anyApprovalsInstalled = real.anyApprovalsInstalled;
    if (!a.anyAgent) a.anyAgent = real.anyAgent;

    m_usageOn = a.statusLineInstalled();
    m_approvalsOn = a.anyApprovalsInstalled();
    if (m_store) connect(m_store, &AppStore::modeChanged, this, &PreferencesModel::surfaceModeChanged);
    connect(&settings(), &Settings::changed, this, [this](const QString &key) {
        if (key == QLatin1String(kPillSessionsEnabledKey) || key == QLatin1String(kPillCalendarEnabledKey) ||
            key == QLatin1String(kPillGithubEnabledKey))
            Q_EMIT pillSettingsChanged();
        else if (key == QLatin1String(kDictationLocaleKey))
            Q_EMIT localeRowsChanged();
    });

    // The keyring may take its time (an unlock prompt): never on the main thread.
    QPointer<PreferencesModel> self(this);
    ++m_pendingAnswers;
    m_keyring->start(/*isWrite=*/false, [self] {
        const QString token = QString::fromStdString(Keychain::read(kGithubTokenAccount).value_or(std::string()));
        onMainThread([self, token] {
            if (!self) return;
            --self->m_pendingAnswers;
            self->m_committedToken = token;
            self->m_tokenRead = true;
            // A text the user typed meanwhile wins over the stored one.
            if (!self->m_tokenEdited) self->m_githubToken = token;
            Q_EMIT self->githubTokenChanged();
        });
    });
}

PreferencesModel::~PreferencesModel() {
    // A token write gets a moment to land; reads not begun yet are dropped, and answers find the
    // model gone. A call waiting on the keyring's own prompt must not hold up closing or quitting: it
    // goes on alone on the shared thread (until the prompt is answered, or the process ends).
    if (!m_keyring->close(std::chrono::milliseconds(kKeyringWaitOnClose)))
        logLine(std::string_view("preferences: a token write is still waiting for the keyring; not waiting for it"));
}

void PreferencesModel::setTab(const QString &tab) {
    if (tab != QLatin1String("general") && tab != QLatin1String("integrations") && tab != QLatin1String("about"))
        return;
    if (m_tab == tab) return;
    m_tab = tab;
    Q_EMIT tabChanged();
}

QString PreferencesModel::surfaceMode() const {
    return (m_store && m_store->mode() == SurfaceMode::notch) ? QStringLiteral("notch") : QStringLiteral("pill");
}

void PreferencesModel::setSurfaceMode(const QString &mode) {
    if (!m_store) return;
    if (mode == QLatin1String("pill"))
        m_store->setMode(SurfaceMode::pill);
    else if (mode == QLatin1String("notch"))
        m_store->setMode(SurfaceMode::notch);
}

QString PreferencesModel::surfaceCaption() const {
    // A Linux desktop has no menu bar or camera notch to refer to: say where the island sits.
    return surfaceMode() == QLatin1String("notch") ? tr("Pinned to the top edge of the screen.")
                                                   : tr("Floating capsule at the top of the screen.");
}

QString PreferencesModel::dictationLocale() const {
    return settings().stringValue(QLatin1String(kDictationLocaleKey)).value_or(QString());
}

QVariantList PreferencesModel::localeRows() const {
    auto row = [](const QString &label, const QString &value) {
        return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
    };
    // A language without an installed model says so: dictation would use another one.
    const QStringList installed(m_locales.begin(), m_locales.end());
    auto marked = [&](const QString &label, const QString &id) {
        return installed.isEmpty() || matchLocale(installed, id) ? label : label + tr(" \u2014 no speech model");
    };
    QVariantList rows;
    const QString system = QLocale::system().name();
    rows << row(marked(tr("System language (%1)").arg(localeDisplayName(system)), system), QString());
    const QString stored = dictationLocale();
    if (!stored.isEmpty() && std::find(m_locales.begin(), m_locales.end(), stored) == m_locales.end())
        rows << row(marked(localeDisplayName(stored), stored), stored);
    for (const QString &id : m_locales)
        rows << row(localeDisplayName(id), id);
    return rows;
}

QString PreferencesModel::dictationNote() const {
    const QStringList installed(m_locales.begin(), m_locales.end());
    const QString stored = dictationLocale();
    if (const auto used = dictationLocaleFor(installed, stored.isEmpty() ? QLocale::system().name() : stored))
        return tr("Dictation will use %1.").arg(localeDisplayName(*used));
    return tr("No speech model is installed. Install the pocketsphinx-en-us package.");
}

int PreferencesModel::localeIndex() const {
    const QString stored = dictationLocale();
    const QVariantList rows = localeRows();
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].toMap().value(QStringLiteral("value")).toString() == stored) return i;
    return 0;
}

void PreferencesModel::selectLocaleRow(int row) {
    const QVariantList rows = localeRows();
    if (row < 0 || row >= rows.size()) return;
    settings().setValue(QLatin1String(kDictationLocaleKey),
                        rows[row].toMap().value(QStringLiteral("value")).toString());
    Q_EMIT localeRowsChanged();
}

void PreferencesModel::setMicrophoneProblem(const QString &problem) {
    if (problem == m_microphoneProblem) return;
    m_microphoneProblem = problem;
    Q_EMIT localeRowsChanged();
}

void PreferencesModel::loadDictationLocales() {
    // Devices are looked up afresh: a microphone plugged in, or a sound server started, since.
    if (m_options.findMicrophoneProblem) {
        QPointer<PreferencesModel> self(this);
        m_options.findMicrophoneProblem([self](const QString &problem) {
            if (self) self->setMicrophoneProblem(problem);
        });
    } else {
        setMicrophoneProblem(m_options.microphoneProblem ? m_options.microphoneProblem() : QString());
    }
    const int generation = ++m_localeGeneration;
    if (!m_options.dictationLocales) {
        setLocales({}, generation);
        return;
    }
    ++m_pendingAnswers;
    QPointer<PreferencesModel> self(this);
    m_options.dictationLocales([self, generation](std::vector<QString> ids) {
        onMainThread([self, generation, ids = std::move(ids)]() mutable {
            if (!self) return;
            --self->m_pendingAnswers;
            self->setLocales(std::move(ids), generation);
        });
    });
}

void PreferencesModel::setLocales(std::vector<QString> locales, int generation) {
    if (generation != m_localeGeneration) return; // a newer request is on its way
    // By display name, compared as plain strings (code units), not by a language's rules.
    std::stable_sort(locales.begin(), locales.end(),
                     [](const QString &a, const QString &b) { return localeDisplayName(a) < localeDisplayName(b); });
    locales.erase(std::unique(locales.begin(), locales.end()), locales.end());
    m_locales = std::move(locales);
    Q_EMIT localeRowsChanged();
}

void PreferencesModel::setUsageOn(bool on) {
    const IntegrationActions &a = m_options.actions;
    const StatusLineFailure failure = on ? a.ensureStatusLine() : a.uninstallStatusLine();
    m_usageOn = a.statusLineInstalled();
    // A switch that snaps back says why, under it.
    m_usageProblem.clear();
    if (m_usageOn != on) {
        m_usageProblem = reasons().statusLine(failure, on);
        logLine(on ? QStringLiteral("Wenlow: statusLine não instalada; o interruptor volta a desligado")
                   : QStringLiteral("Wenlow: statusLine não removida; o interruptor volta a ligado"));
    }
    Q_EMIT usageOnChanged(); // also when it snapped back, so the switch shows the real state
}

void PreferencesModel::setApprovalsOn(bool on) {
    const IntegrationActions &a = m_options.actions;
    QString blockedBy;
    if (on)
        a.installApprovals();
    else
        blockedBy = a.uninstallApprovals();
    m_approvalsOn = a.anyApprovalsInstalled();
    // A hook that could not be taken out still works: the switch goes back on and says why.
    m_approvalsProblem.clear();
    if (!blockedBy.isEmpty())
        m_approvalsProblem = reasons().approvalsRemoveFailed(blockedBy);
    else if (on && !m_approvalsOn && !a.anyAgent())
        m_approvalsProblem = reasons().approvalsNoAgent;
    if (m_approvalsOn != on)
        logLine(on ? QStringLiteral("Wenlow: nenhuma aprovação instalada; o interruptor volta a desligado")
                   : QStringLiteral("Wenlow: aprovações ainda instaladas; o interruptor volta a ligado"));
    Q_EMIT approvalsOnChanged();
}

bool PreferencesModel::pillSessionsOn() const { return boolSetting(kPillSessionsEnabledKey, true); }
bool PreferencesModel::pillCalendarOn() const { return boolSetting(kPillCalendarEnabledKey, false); }
bool PreferencesModel::pillGithubOn() const { return boolSetting(kPillGithubEnabledKey, false); }

void PreferencesModel::setPillSessionsOn(bool on) {
    settings().setValue(QLatin1String(kPillSessionsEnabledKey), on);
    Q_EMIT pillSettingsChanged();
}

void PreferencesModel::setPillGithubOn(bool on) {
    // Turning it off only hides the field: the token stays in the keyring.
    settings().setValue(QLatin1String(kPillGithubEnabledKey), on);
    Q_EMIT pillSettingsChanged();
}

void PreferencesModel::setPillCalendarOn(bool on) {
    settings().setValue(QLatin1String(kPillCalendarEnabledKey), on);
    setCalendarDenied(false);
    if (on) {
        auto refuse = [this] {
            // Say what is missing, not only that access was refused.
            m_calendarSetup = m_options.calendar ? m_options.calendar->setup() : CalendarAccess::Setup{};
            settings().setValue(QLatin1String(kPillCalendarEnabledKey), false);
            setCalendarDenied(true);
            Q_EMIT calendarDeniedChanged();
            Q_EMIT pillSettingsChanged();
        };
        const auto status = m_options.calendar ? m_options.calendar->status() : CalendarAccess::Status::restricted;
        switch (status) {
        case CalendarAccess::Status::fullAccess: break;
        case CalendarAccess::Status::notDetermined: {
            QPointer<PreferencesModel> self(this);
            ++m_pendingAnswers;
            m_options.calendar->requestFullAccess([self, refuse](bool granted) {
                onMainThread([self, refuse, granted] {
                    if (!self) return;
                    --self->m_pendingAnswers;
                    if (!granted) refuse();
                });
            });
            break;
        }
        case CalendarAccess::Status::writeOnly:
        case CalendarAccess::Status::denied:
        case CalendarAccess::Status::restricted: refuse(); return;
        }
    }
    Q_EMIT pillSettingsChanged();
}

void PreferencesModel::setCalendarDenied(bool denied) {
    if (m_calendarDenied == denied) return;
    m_calendarDenied = denied;
    Q_EMIT calendarDeniedChanged();
}

void PreferencesModel::openCalendarSettings() {
    // The calendars are a local folder here; there is no system privacy pane to open.
}

QString PreferencesModel::calendarProblemText() const {
    const QString folder = m_calendarSetup.folder;
    switch (m_calendarSetup.problem) {
    case CalendarAccess::Problem::noFolder: return tr("No calendar folder at %1.").arg(folder);
    case CalendarAccess::Problem::noCalendar: return tr("%1 holds no calendar.").arg(folder);
    case CalendarAccess::Problem::notWritable: return tr("The calendars in %1 can't be written.").arg(folder);
    case CalendarAccess::Problem::cannotCreate: return tr("Couldn't create a calendar in %1.").arg(folder);
    case CalendarAccess::Problem::notCalendars:
        if (!m_calendarSetup.stray.isEmpty())
            return tr("%1 can't be the calendar folder: %2 is neither a calendar nor an event file.")
                .arg(folder, m_calendarSetup.stray);
        return tr("%1 can't be the calendar folder: it holds more than calendars.").arg(folder);
    case CalendarAccess::Problem::none: break;
    }
    return tr("Calendar access denied.");
}

bool PreferencesModel::canCreateCalendar() const {
    return m_options.calendar && m_calendarSetup.problem != CalendarAccess::Problem::none;
}

void PreferencesModel::createCalendar() {
    if (m_options.calendar) calendarSetupDone(m_options.calendar->createCalendar());
}

void PreferencesModel::useCalendarFolder(const QString &pathOrUrl) {
    const QUrl url(pathOrUrl);
    const QString path = url.isLocalFile() ? url.toLocalFile() : pathOrUrl;
    if (path.isEmpty() || !m_options.calendar) return; // the dialog was cancelled
    calendarSetupDone(m_options.calendar->useFolder(path));
}

void PreferencesModel::calendarSetupDone(const CalendarAccess::Setup &setup) {
    m_calendarSetup = setup;
    if (setup.problem == CalendarAccess::Problem::none) {
        settings().setValue(QLatin1String(kPillCalendarEnabledKey), true);
        setCalendarDenied(false);
        Q_EMIT pillSettingsChanged();
    } else {
        setCalendarDenied(true);
    }
    Q_EMIT calendarDeniedChanged();
}

void PreferencesModel::setGithubToken(const QString &text) {
    m_tokenEdited = true;
    if (m_githubToken == text) return;
    m_githubToken = text;
    Q_EMIT githubTokenChanged();
}

QString PreferencesModel::githubTokenNote() const {
    if (m_tokenRead) return {};
    return tr("Waiting for the keyring to answer: a token stored there shows here once it does.");
}

void PreferencesModel::commitGithubToken() {
    const QString trimmed = trimSpacesAndTabs(m_githubToken);
    if (trimmed == m_committedToken) return;
    m_committedToken = trimmed;
    const std::string token = trimmed.toStdString();
    m_keyring->start(/*isWrite=*/true, [token] {
        if (token.empty())
            Keychain::remove(kGithubTokenAccount);
        else
            Keychain::write(token, kGithubTokenAccount);
    });
}

void PreferencesModel::waitForBackgroundWork() {
    m_keyring->waitUntilIdle();
    QElapsedTimer t;
    t.start();
    while (m_pendingAnswers > 0 && t.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace wenlow

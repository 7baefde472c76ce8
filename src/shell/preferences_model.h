#pragma once
// The preferences window's logic, testable without a display: the tabs, the surface shape, the
// dictation-language rows, the integration switches and what they call, the assistant's tool
// switches, the calendar access state and the GitHub token field. The QML pages only lay it out.
// Main thread only; the keyring and the dictation-locale list are asked off the main thread.

#include "integrations/status_line.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <vector>

class QThreadPool;

namespace wenlow {

class AppStore;

// Settings keys written here (the assistant and the voice layer read them).
inline constexpr auto kDictationLocaleKey = "dictationLocale";
inline constexpr auto kPillSessionsEnabledKey = "pillSessionsEnabled";
inline constexpr auto kPillCalendarEnabledKey = "pillCalendarEnabled";
inline constexpr auto kPillGithubEnabledKey = "pillGithubEnabled";

// The locale identifiers the dictation engine supports; answered through `done` on any thread.
using DictationLocaleSource = std::function<void(std::function<void(std::vector<QString>)> done)>;

// Access to the user's calendars, as the calendar layer answers it.
class CalendarAccess {
public:
    enum class Status { notDetermined, fullAccess, writeOnly, denied, restricted };
    virtual ~CalendarAccess() = default;
    virtual Status status() = 0;
    // Asks for full access; `done` may run on any thread.
    virtual void requestFullAccess(std::function<void(bool granted)> done) = 0;

    // Where the calendars are a folder: what keeps it from being used, and the two ways out (make
    // the folder with one calendar, or use a folder the user chose). Main thread.
    enum class Problem { none, noFolder, noCalendar, notWritable, cannotCreate, notCalendars };
    struct Setup {
        Problem problem = Problem::none; // none: nothing more is known than the status
        QString folder;
        QString stray; // notCalendars: the entry that stands in the way, when one does
    };
    virtual Setup setup() { return {}; }
    virtual Setup createCalendar() { return {Problem::cannotCreate, {}}; }
    virtual Setup useFolder(const QString &path) { return {Problem::noCalendar, path}; }
};

// What the integration switches call; the real installers unless a test replaces them.
struct IntegrationActions {
    // The status line: what kept it from being put in or taken out (empty when it was done).
    std::function<StatusLineFailure()> ensureStatusLine;
    std::function<StatusLineFailure()> uninstallStatusLine;
    std::function<bool()> statusLineInstalled;
    std::function<void()> installApprovals; // Claude Code, then OpenCode, then Codex
    // In the same order; answers the file that kept a hook in place ("" when all are out).
    std::function<QString()> uninstallApprovals;
    std::function<bool()> anyApprovalsInstalled;
    std::function<bool()> anyAgent; // an agent's folder is there to install into
    static IntegrationActions real();
};

// The display name of a locale identifier ("pt_BR" → "Portuguese (Brazil)"); the identifier itself
// when it names no known language.
QString localeDisplayName(const QString &identifier);
// Trims spaces and tabs (not line breaks) from both ends.
QString trimSpacesAndTabs(const QString &text);

// How long closing the preferences waits for a token write still under way (ms).
inline constexpr int kKeyringWaitOnClose = 2000;

class PreferencesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(QString surfaceMode READ surfaceMode WRITE setSurfaceMode NOTIFY surfaceModeChanged)
    Q_PROPERTY(QString surfaceCaption READ surfaceCaption NOTIFY surfaceModeChanged)
    Q_PROPERTY(QVariantList localeRows READ localeRows NOTIFY localeRowsChanged)
    Q_PROPERTY(int localeIndex READ localeIndex NOTIFY localeRowsChanged)
    // Which language dictation will use, or that no speech model is installed.
    Q_PROPERTY(QString dictationNote READ dictationNote NOTIFY localeRowsChanged)
    // What keeps dictation from hearing the user ("No microphone found.", "No sound server is
    // running."), or "": looked up again with the languages.
    Q_PROPERTY(QString microphoneProblem READ microphoneProblem NOTIFY localeRowsChanged)
    Q_PROPERTY(bool usageOn READ usageOn WRITE setUsageOn NOTIFY usageOnChanged)
    Q_PROPERTY(QString usageProblem READ usageProblem NOTIFY usageOnChanged)
    Q_PROPERTY(bool approvalsOn READ approvalsOn WRITE setApprovalsOn NOTIFY approvalsOnChanged)
    Q_PROPERTY(QString approvalsProblem READ approvalsProblem NOTIFY approvalsOnChanged)
    Q_PROPERTY(bool pillSessionsOn READ pillSessionsOn WRITE setPillSessionsOn NOTIFY pillSettingsChanged)
    Q_PROPERTY(bool pillCalendarOn READ pillCalendarOn WRITE setPillCalendarOn NOTIFY pillSettingsChanged)
    Q_PROPERTY(bool pillGithubOn READ pillGithubOn WRITE setPillGithubOn NOTIFY pillSettingsChanged)
    Q_PROPERTY(bool calendarDenied READ calendarDenied NOTIFY calendarDeniedChanged)
    Q_PROPERTY(QString calendarProblemText READ calendarProblemText NOTIFY calendarDeniedChanged)
    Q_PROPERTY(bool canCreateCalendar READ canCreateCalendar NOTIFY calendarDeniedChanged)
    Q_PROPERTY(QString githubToken READ githubToken WRITE setGithubToken NOTIFY githubTokenChanged)
    // While the keyring has not answered the first read: that it has not, so an empty field is not
    // taken for "no token"; "" once it has.
    Q_PROPERTY(QString githubTokenNote READ githubTokenNote NOTIFY githubTokenChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
public:
    struct Options {
        DictationLocaleSource dictationLocales;     // none: the list is empty
        std::function<QString()> microphoneProblem; // main thread; none: no problem is shown
        // The same, answered later (on the main thread) where finding it may take a while; used
        // in place of microphoneProblem when set.
        std::function<void(std::function<void(const QString &)>)> findMicrophoneProblem;
        std::shared_ptr<CalendarAccess> calendar;   // none: access is restricted
        IntegrationActions actions;                 // empty members: the real installers
        QString version = QStringLiteral(WENLOW_VERSION);
    };

    PreferencesModel(AppStore *store, Options options, QObject *parent = nullptr);
    ~PreferencesModel() override;

    QString tab() const { return m_tab; }
    void setTab(const QString &tab);

    QString surfaceMode() const;
    void setSurfaceMode(const QString &mode);
    QString surfaceCaption() const;

    // Rows of {label, value}: the system row, the stored locale when the list lacks it, the list.
    QVariantList localeRows() const;
    int localeIndex() const;
    QString dictationNote() const;
    QString microphoneProblem() const { return m_microphoneProblem; }
    QString dictationLocale() const;
    Q_INVOKABLE void selectLocaleRow(int row);
    // Asks the dictation layer again (each time the General page is shown).
    Q_INVOKABLE void loadDictationLocales();
    const std::vector<QString> &dictationLocales() const { return m_locales; }

    bool usageOn() const { return m_usageOn; }
    void setUsageOn(bool on);
    // Why the last turn of the status-line switch did not hold, in the window's language; "" when it did.
    QString usageProblem() const { return m_usageProblem; }
    bool approvalsOn() const { return m_approvalsOn; }
    void setApprovalsOn(bool on);
    // Why the last turn of the approvals switch did not hold, in the window's language; "" when it did.
    QString approvalsProblem() const { return m_approvalsProblem; }

    bool pillSessionsOn() const;
    void setPillSessionsOn(bool on);
    bool pillCalendarOn() const;
    void setPillCalendarOn(bool on);
    bool pillGithubOn() const;
    void setPillGithubOn(bool on);
    bool calendarDenied() const { return m_calendarDenied; }
    Q_INVOKABLE void openCalendarSettings();
    // Why the calendar cannot be used ("Calendar access denied." when nothing more is known).
    QString calendarProblemText() const;
    bool canCreateCalendar() const;
    // Makes the calendar folder with one calendar, or uses a folder the user chose (a path or a
    // file URL); on success the calendar switch turns on.
    Q_INVOKABLE void createCalendar();
    Q_INVOKABLE void useCalendarFolder(const QString &pathOrUrl);

    // The field's text, untrimmed; edits only change the field.
    QString githubToken() const { return m_githubToken; }
    void setGithubToken(const QString &text);
    // Return or leaving the field: the trimmed text goes to the keyring, an empty one removes it.
    Q_INVOKABLE void commitGithubToken();
    QString githubTokenNote() const;

    QString versionText() const {
        return QStringLiteral("Wenlow v") + (m_version.isEmpty() ? QStringLiteral("?") : m_version);
    }

    // Tests: waits until every keyring call and locale answer so far has been handled.
    void waitForBackgroundWork();

Q_SIGNALS:
    void tabChanged();
    void surfaceModeChanged();
    void localeRowsChanged();
    void usageOnChanged();
    void approvalsOnChanged();
    void pillSettingsChanged();
    void calendarDeniedChanged();
    void githubTokenChanged();

private:
    void setCalendarDenied(bool denied);
    void setLocales(std::vector<QString> locales, int generation);

    QPointer<AppStore> m_store;
    Options m_options;
    QString m_tab = QStringLiteral("general");
    std::vector<QString> m_locales;
    QString m_microphoneProblem;
    void setMicrophoneProblem(const QString &problem);
    int m_localeGeneration = 0;
    bool m_usageOn = false;
    QString m_usageProblem;
    bool m_approvalsOn = false;
    QString m_approvalsProblem;
    bool m_calendarDenied = false;
    CalendarAccess::Setup m_calendarSetup;
    void calendarSetupDone(const CalendarAccess::Setup &setup);
    QString m_githubToken;
    QString m_committedToken;
    bool m_tokenEdited = false;
    bool m_tokenRead = false; // the keyring has answered the first read
    QString m_version;
    // This model's calls on the process's one keyring-caller thread (shared by every preferences
    // window, so one left waiting on an unanswered prompt is the only thread left behind).
    struct KeyringCalls;
    std::shared_ptr<KeyringCalls> m_keyring;
    int m_pendingAnswers = 0;
};

} // namespace wenlow

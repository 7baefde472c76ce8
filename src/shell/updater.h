#pragma once
// Software updates: a small appcast checker of our own. The feed's address comes from the setting
// "updateFeedURL" (the environment's WENLOW_UPDATE_FEED overrides it); once started, the feed is
// checked once a day, and "Check for Updates…" runs a check whose result is shown to the user.
// The time of the last good check is stored, so a machine that is switched on every morning still
// checks: soon after start when that time is more than a day ago, and hourly the check is due.
// Nothing is downloaded: a newer version is only announced. Main thread only.

#include <QObject>
#include <QString>
#include <QUrl>

#include "platform/clock.h"

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QTimer;

namespace wenlow {

inline constexpr auto kUpdateFeedUrlKey = "updateFeedURL";
// Seconds since the epoch of the last check that got an answer from the feed.
inline constexpr auto kLastUpdateCheckKey = "lastUpdateCheck";

// Compares versions: a leading "v" is ignored ("v1.2" == "1.2"); the dotted release numbers compare
// as numbers ("1.10" > "1.9", "1.2" == "1.2.0"); whatever follows them ("-rc1", "b2", ".beta")
// marks a pre-release, which ranks below its release ("1.5.0-rc1" < "1.5.0") and, between two
// pre-releases, compares part by part, numbers as numbers and below words ("rc2" < "rc10");
// build metadata after "+" is ignored. <0, 0 or >0.
int compareVersions(const QString &a, const QString &b);

struct AppcastItem {
    QString version; // what is compared: the short version string when given, else the version
    QString title;
    QUrl link; // release notes or download page, when the feed names one
};

// The newest item of an appcast (an RSS document whose items carry sparkle:shortVersionString /
// sparkle:version, as elements or on the enclosure); none when it holds no versioned item or is
// not such a document.
std::optional<AppcastItem> newestAppcastItem(const QByteArray &xml);

class UpdaterController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    static constexpr std::chrono::seconds kCheckInterval{86400};
    // How often a running process asks whether the daily check is due, and how long after start the
    // first such question waits (the network may still be coming up at login).
    static constexpr std::chrono::seconds kDueCheckInterval{3600};
    static constexpr std::chrono::seconds kStartDelay{60};
    static constexpr qint64 kMaxFeedBytes = 2 * 1024 * 1024;
    // A whole check ends by then, answered or not: a feed that trickles a byte now and then never
    // resets it (the transfer timeout would be reset by each byte).
    static constexpr std::chrono::milliseconds kCheckDeadline{60000};

    struct CheckResult {
        enum class Kind { UpdateAvailable, UpToDate, Failed } kind = Kind::Failed;
        QString currentVersion;
        std::optional<AppcastItem> newest; // set unless Failed
        QString error;                     // set when Failed
        bool userInitiated = false;
    };

    // `currentVersion` defaults to the build's version.
    explicit UpdaterController(QObject *parent = nullptr);
    UpdaterController(QString currentVersion, QObject *parent, const Clock &clock = Clock::system());
    ~UpdaterController() override;

    bool canCheckForUpdates() const { return m_canCheck; }
    bool started() const { return m_started; }

    // Starts the daily checks when a feed address is configured; without one it logs and stays
    // unable to check. Never fails to its caller.
    void start();
    // The menu's "Check for Updates…": a check whose result is always shown. Ignored while one runs.
    void checkForUpdates();
    // The daily check: only a newer version is shown.
    void checkInBackground();
    // Runs the daily check when none got an answer in the last day (or the stored time lies in the
    // future: the clock was moved back). True when a check started.
    bool checkIfDue();
    bool isCheckDue() const;
    // Tests shorten the wait after start.
    void setStartDelay(std::chrono::milliseconds delay) { m_startDelay = delay; }

    // The configured feed address (environment, then setting); empty when none.
    static QUrl feedUrl();

    // The deadline of each check (kCheckDeadline unless a test shortens it).
    std::chrono::milliseconds checkDeadline = kCheckDeadline;

    // Shows a check's result; by default a dialog. Tests replace it.
    std::function<void(const CheckResult &)> present;

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
    void checkFinished(const wenlow::UpdaterController::CheckResult &result);

private:
    void runCheck(bool userInitiated);
    void finish(CheckResult result);
    void setCanCheck(bool value);

    QString m_currentVersion;
    QUrl m_feed;
    bool m_started = false;
    bool m_canCheck = false;
    bool m_checking = false;
    QNetworkAccessManager *m_network = nullptr;
    QTimer *m_timer = nullptr;
    const Clock &m_clock;
    std::chrono::milliseconds m_startDelay = kStartDelay;
};

// The dialog text of a result (title, body), for the default presenter and its tests.
struct UpdateMessage {
    QString title;
    QString text;
};
UpdateMessage updateMessage(const UpdaterController::CheckResult &result);

} // namespace wenlow

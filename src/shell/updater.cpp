/*
 * Checks an appcast feed (RSS whose version data uses the Sparkle namespace) for a version newer
 * than the running one. start() accepts only an http or https feed URL with a host, taken from an
 * environment variable or else from settings. It then asks checkIfDue hourly and once after
 * m_startDelay. checkIfDue starts a background check only when the last answered check is at least
 * kCheckInterval old. runCheck sends one GET at a time, bounded in time and size. Its reply
 * becomes a CheckResult through newestAppcastItem and compareVersions. finish() stores the time of
 * an answered check, emits checkFinished and calls present when the result should be shown.
 */
#include "shell/updater.h"

#include "platform/log.h"
#include "platform/settings.h"

#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QXmlStreamReader>

#include <cmath>
#include <limits>
#include <memory>

namespace wenlow {
namespace {

// Qt aborts the transfer when no data moves for this long. checkDeadline separately caps the whole
// request.
constexpr int kTransferTimeoutMs = 30000;
// Namespace URI that version elements and enclosure attributes must carry to be read as version
// data.
constexpr auto kSparkleNs = "http://www.andymatuschak.org/xml-namespaces/sparkle";

struct ParsedVersion {
    QList<qulonglong> release; // trailing zeros removed: "1.2" and "1.2.0" are the same release
    QStringList pre;           // empty for a release
};

// Example: "v1.2.0-beta.3+build5" gives release "1.2.0" → [1, 2] and pre "beta.3" → ["beta", "3"],
// and the build metadata after '+' is dropped. Text with no leading digits, such as "beta", gives
// an empty release. Every part of the pattern is optional, so it always matches.
ParsedVersion parseVersion(const QString &text) {
    // An optional "v", the dotted release numbers, then the pre-release tag up to any build metadata.
    static const QRegularExpression shape(QStringLiteral("^[vV]?(\\d+(?:\\.\\d+)*)?[.\\-_ ]*([^+]*)"));
    // Besides separators, the zero-width lookarounds split where digits meet letters, so "rc1"
    // becomes ["rc", "1"].
    static const QRegularExpression preSep(QStringLiteral("[.\\-_ ]+|(?<=\\d)(?=\\D)|(?<=\\D)(?=\\d)"));
    ParsedVersion out;
    const QRegularExpressionMatch m = shape.match(text.trimmed());
    for (const QString &part : m.captured(1).split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        bool ok = false;
        const qulonglong n = part.toULongLong(&ok);
        // The captured parts are digits only, so the conversion fails only on overflow. Such a
        // part becomes the largest value and ranks above any number that fits.
        out.release.push_back(ok ? n : std::numeric_limits<qulonglong>::max());
    }
    while (!out.release.isEmpty() && out.release.last() == 0)
        out.release.removeLast();
    out.pre = m.captured(2).split(preSep, Qt::SkipEmptyParts);
    return out;
}

int sign(qsizetype v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Numbers compare by value ("2" < "10"), a number ranks below any word, and words compare
// case-insensitively ("Alpha" < "beta").
int comparePreParts(const QString &x, const QString &y) {
    bool xn = false, yn = false;
    const qulonglong xv = x.toULongLong(&xn), yv = y.toULongLong(&yn);
    if (xn && yn) return xv == yv ? 0 : xv < yv ? -1 : 1;
    if (xn != yn) return xn ? -1 : 1; // numbers before words
    return sign(QString::compare(x, y, Qt::CaseInsensitive));
}

} // namespace

// Returns −1, 0 or 1. A missing release part counts as 0, so "1.2" vs "1.2.0-rc1" ties on release
// and then gives 1, because the release outranks its pre-release.
int compareVersions(const QString &a, const QString &b) {
    const ParsedVersion pa = parseVersion(a), pb = parseVersion(b);
    const qsizetype n = std::max(pa.release.size(), pb.release.size());
    for (qsizetype i = 0; i < n; ++i) {
        const qulonglong x = i < pa.release.size() ? pa.release[i] : 0;
        const qulonglong y = i < pb.release.size() ? pb.release[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    // Same release: the release itself ranks above its pre-releases.
    if (pa.pre.isEmpty() != pb.pre.isEmpty()) return pa.pre.isEmpty() ? 1 : -1;
    const qsizetype m = std::min(pa.pre.size(), pb.pre.size());
    for (qsizetype i = 0; i < m; ++i)
        if (const int c = comparePreParts(pa.pre[i], pb.pre[i]); c != 0) return c;
    // When one pre-release list is a prefix of the other, the longer ranks higher: "1.2-beta" <
    // "1.2-beta.2".
    return sign(pa.pre.size() - pb.pre.size());
}

// Items are read in document order. Only a strictly greater version replaces the current best, so
// on a tie the first item stays. The result is nullopt when the XML is malformed, when there is no
// rss element, or when no item carries a version.
std::optional<AppcastItem> newestAppcastItem(const QByteArray &xml) {
    QXmlStreamReader reader(xml);
    std::optional<AppcastItem> newest;
    bool sawRss = false;
    AppcastItem item;
    QString shortVersion, version;
    bool inItem = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView name = reader.name();
            if (name == QLatin1String("rss")) sawRss = true;
            // Outside an item only <item> matters. sawRss is set before this check, so the root
            // element is still seen.
            if (!inItem) {
                if (name == QLatin1String("item")) {
                    inItem = true;
                    item = {};
                    shortVersion.clear();
                    version.clear();
                }
                continue;
            }
            // Version elements overwrite whatever is there, while enclosure attributes only fill
            // values still empty. So an element beats an attribute in either order.
            const bool sparkle = reader.namespaceUri() == QLatin1String(kSparkleNs);
            if (name == QLatin1String("title") && !sparkle) {
                // With SkipChildElements, the reader ends on this element's end tag, so the loop
                // continues cleanly.
                item.title = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (name == QLatin1String("link") && !sparkle) {
                item.link = QUrl(reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed());
            } else if (sparkle && name == QLatin1String("shortVersionString")) {
                shortVersion = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (sparkle && name == QLatin1String("version")) {
                version = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (name == QLatin1String("enclosure")) {
                const QXmlStreamAttributes attrs = reader.attributes();
                if (shortVersion.isEmpty())
                    shortVersion = attrs.value(QLatin1String(kSparkleNs), QLatin1String("shortVersionString"))
                                       .toString()
                                       .trimmed();
                if (version.isEmpty())
                    version = attrs.value(QLatin1String(kSparkleNs), QLatin1String("version")).toString().trimmed();
                // The enclosure URL is only a fallback. A link element that comes later still
                // overwrites it.
                if (item.link.isEmpty()) item.link = QUrl(attrs.value(QLatin1String("url")).toString());
            }
        } else if (reader.isEndElement() && inItem && reader.name() == QLatin1String("item")) {
            inItem = false;
            // The short version string is preferred, and the plain version is used only without
            // it.
            item.version = shortVersion.isEmpty() ? version : shortVersion;
            // An item with no version of either kind is ignored.
            if (item.version.isEmpty()) continue;
            if (!newest || compareVersions(item.version, newest->version) > 0) newest = item;
        }
    }
    if (reader.hasError() || !sawRss) return std::nullopt;
    return newest;
}

// Failed has no case body and falls to the message after the switch. The link is appended only
// when it is valid and non-empty.
UpdateMessage updateMessage(const UpdaterController::CheckResult &result) {
    using Kind = UpdaterController::CheckResult::Kind;
    switch (result.kind) {
    case Kind::UpdateAvailable: {
        QString text = QObject::tr("Wenlow %1 is available; you have %2.")
                           .arg(result.newest ? result.newest->version : QString(), result.currentVersion);
        if (result.newest && result.newest->link.isValid() && !result.newest->link.isEmpty())
            text += QLatin1Char('\n') + result.newest->link.toString();
        return {QObject::tr("A new version of Wenlow is available"), text};
    }
    case Kind::UpToDate:
        return {QObject::tr("You’re up to date"),
                QObject::tr("Wenlow %1 is the newest version available.").arg(result.currentVersion)};
    case Kind::Failed: break;
    }
    return {QObject::tr("Update check failed"),
            QObject::tr("Wenlow could not check for updates: %1").arg(result.error)};
}

UpdaterController::UpdaterController(QObject *parent) : UpdaterController(QStringLiteral(WENLOW_VERSION), parent) {}

UpdaterController::UpdaterController(QString currentVersion, QObject *parent, const Clock &clock)
    : QObject(parent), m_currentVersion(std::move(currentVersion)), m_clock(clock) {
    // The default presenter opens a non-modal box that deletes itself on close and stays above
    // other windows.
    present = [](const CheckResult &result) {
        const UpdateMessage m = updateMessage(result);
        auto *box =
            new QMessageBox(result.kind == CheckResult::Kind::Failed ? QMessageBox::Warning : QMessageBox::Information,
                            m.title, m.text, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextFormat(Qt::PlainText); // the feed's texts are outside input
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
        // open() returns at once, unlike exec(), so finish() does not wait for the user.
        box->open();
    };
}

UpdaterController::~UpdaterController() = default;

QUrl UpdaterController::feedUrl() {
    // The environment variable overrides the stored setting. The text is trimmed before parsing.
    QString text = qEnvironmentVariable("WENLOW_UPDATE_FEED");
    if (text.isEmpty()) text = Settings::shared().stringValue(QLatin1String(kUpdateFeedUrlKey)).value_or(QString());
    return QUrl(text.trimmed());
}

void UpdaterController::start() {
    if (m_started) return;
    const QUrl feed = feedUrl();
    const QString scheme = feed.scheme();
    // On a rejected URL, m_started stays false, so a later start() evaluates the feed URL again.
    if (!feed.isValid() || feed.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        logLine(QStringLiteral("UpdaterController: falha ao iniciar o atualizador: ") +
                (feed.isEmpty() ? QStringLiteral("nenhum endereço de feed configurado")
                                : QStringLiteral("endereço de feed inválido")));
        return;
    }
    m_feed = feed;
    m_started = true;
    m_network = new QNetworkAccessManager(this);
    // A timer of a day from launch never fires on a machine switched off every evening: ask hourly
    // whether the last answered check is a day old, and once soon after start.
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &UpdaterController::checkIfDue);
    m_timer->start(std::chrono::duration_cast<std::chrono::milliseconds>(kDueCheckInterval));
    // The first check comes after m_startDelay, not at construction; the hourly timer alone would
    // wait an hour.
    QTimer::singleShot(m_startDelay, this, &UpdaterController::checkIfDue);
    setCanCheck(true);
}

bool UpdaterController::isCheckDue() const {
    const std::optional<double> last = Settings::shared().doubleValue(QLatin1String(kLastUpdateCheckKey));
    if (!last) return true;
    const double now = std::chrono::duration<double>(m_clock.now().time_since_epoch()).count();
    // A negative age (the clock moved back) counts as due, so a stored time in the future cannot
    // block checks.
    const double age = now - *last;
    return age < 0 || age >= double(kCheckInterval.count());
}

bool UpdaterController::checkIfDue() {
    // Returns whether a background check was started.
    if (!m_started || m_checking || !isCheckDue()) return false;
    checkInBackground();
    return true;
}

void UpdaterController::checkForUpdates() { runCheck(true); }
void UpdaterController::checkInBackground() { runCheck(false); }

void UpdaterController::runCheck(bool userInitiated) {
    // Only one request at a time: a manual check asked for during a background one is dropped, and
    // canCheck is false meanwhile.
    if (!m_started || m_checking) return;
    m_checking = true;
    setCanCheck(false);
    QNetworkRequest request(m_feed);
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply *reply = m_network->get(request);
    // Both aborts make the reply fail as cancelled. These shared flags, living as long as the
    // lambdas that hold them, tell the finished handler which limit caused it.
    auto tooLarge = std::make_shared<bool>(false);
    auto tooLate = std::make_shared<bool>(false);
    // Owned by the reply, so it goes with it.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply, tooLate] {
        *tooLate = true;
        reply->abort();
    });
    deadline->start(checkDeadline);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64 total) {
        // Checking the declared total too aborts an oversized Content-Length before the body
        // downloads. An unknown total arrives as −1 and never trips this.
        if (received > kMaxFeedBytes || total > kMaxFeedBytes) {
            *tooLarge = true;
            reply->abort();
        }
    });
    QPointer<UpdaterController> self(this);
    connect(reply, &QNetworkReply::finished, this, [self, reply, tooLarge, tooLate, userInitiated] {
        reply->deleteLater();
        // The reply is already queued for deletion before this return, so it is released even if
        // the controller is gone.
        if (!self) return;
        CheckResult result;
        result.userInitiated = userInitiated;
        result.currentVersion = self->m_currentVersion;
        // 0 when the reply carries no HTTP status.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The abort flags are checked before reply->error(), because an aborted reply reports only
        // a generic cancellation.
        if (*tooLate) {
            result.error = tr("the update feed did not answer in time");
        } else if (*tooLarge) {
            result.error = tr("the update feed is too large");
        } else if (reply->error() != QNetworkReply::NoError) {
            result.error = reply->errorString();
        } else if (status != 200) {
            result.error = tr("the update feed answered with status %1").arg(status);
        } else if (const auto newest = newestAppcastItem(reply->read(kMaxFeedBytes + 1))) {
            result.newest = newest;
            result.kind = compareVersions(newest->version, self->m_currentVersion) > 0
                              ? CheckResult::Kind::UpdateAvailable
                              : CheckResult::Kind::UpToDate;
        } else {
            result.error = tr("the update feed could not be read");
        }
        self->finish(std::move(result));
    });
}

void UpdaterController::finish(CheckResult result) {
    // m_checking is cleared before the signal and the presenter run, so either may start another
    // check.
    m_checking = false;
    setCanCheck(true);
    if (result.kind == CheckResult::Kind::Failed) {
        // Not stored: at login the network is often not up yet, and the next hourly question retries.
        logLine(QStringLiteral("UpdaterController: verificação falhou: ") + result.error);
    } else {
        const double now = std::chrono::duration<double>(m_clock.now().time_since_epoch()).count();
        // Stored as whole seconds since the epoch, and only for UpToDate or UpdateAvailable
        // results.
        Settings::shared().setValue(QLatin1String(kLastUpdateCheckKey), std::floor(now));
    }
    // A background check stays silent unless it finds an update. Failures and "up to date" are
    // shown only to a user who asked.
    const bool show = result.userInitiated || result.kind == CheckResult::Kind::UpdateAvailable;
    Q_EMIT checkFinished(result);
    if (show && present) present(result);
}

void UpdaterController::setCanCheck(bool value) {
    // The signal fires only on a real change, so repeated setCanCheck(true) calls emit nothing.
    if (m_canCheck == value) return;
    m_canCheck = value;
    Q_EMIT canCheckForUpdatesChanged(value);
}

} // namespace wenlow

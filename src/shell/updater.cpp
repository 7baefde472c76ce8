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

#include <memory>

namespace wenlow {
namespace {

constexpr int kTransferTimeoutMs = 30000;
constexpr auto kSparkleNs = "http://www.andymatuschak.org/xml-namespaces/sparkle";

QStringList versionParts(const QString &v) {
    static const QRegularExpression sep(QStringLiteral("[.\\-+_ ]"));
    QStringList parts = v.trimmed().split(sep, Qt::SkipEmptyParts);
    // "1.2" and "1.2.0" are the same release.
    while (parts.size() > 1 && parts.last() == QStringLiteral("0")) parts.removeLast();
    return parts;
}

} // namespace

int compareVersions(const QString &a, const QString &b) {
    QStringList pa = versionParts(a), pb = versionParts(b);
    const qsizetype n = std::max(pa.size(), pb.size());
    for (qsizetype i = 0; i < n; ++i) {
        const QString x = i < pa.size() ? pa[i] : QStringLiteral("0");
        const QString y = i < pb.size() ? pb[i] : QStringLiteral("0");
        bool xn = false, yn = false;
        const qulonglong xv = x.toULongLong(&xn), yv = y.toULongLong(&yn);
        if (xn && yn) {
            if (xv != yv) return xv < yv ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1; // numbers before words
        } else if (const int c = QString::compare(x, y); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    return 0;
}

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
            if (!inItem) {
                if (name == QLatin1String("item")) {
                    inItem = true;
                    item = {};
                    shortVersion.clear();
                    version.clear();
                }
                continue;
            }
            const bool sparkle = reader.namespaceUri() == QLatin1String(kSparkleNs);
            if (name == QLatin1String("title") && !sparkle) {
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
                    shortVersion = attrs.value(QLatin1String(kSparkleNs), QLatin1String("shortVersionString")).toString().trimmed();
                if (version.isEmpty())
                    version = attrs.value(QLatin1String(kSparkleNs), QLatin1String("version")).toString().trimmed();
                if (item.link.isEmpty()) item.link = QUrl(attrs.value(QLatin1String("url")).toString());
            }
        } else if (reader.isEndElement() && inItem && reader.name() == QLatin1String("item")) {
            inItem = false;
            item.version = shortVersion.isEmpty() ? version : shortVersion;
            if (item.version.isEmpty()) continue;
            if (!newest || compareVersions(item.version, newest->version) > 0) newest = item;
        }
    }
    if (reader.hasError() || !sawRss) return std::nullopt;
    return newest;
}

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
    case Kind::Failed:
        break;
    }
    return {QObject::tr("Update check failed"), QObject::tr("Wenlow could not check for updates: %1").arg(result.error)};
}

UpdaterController::UpdaterController(QObject *parent) : UpdaterController(QStringLiteral(WENLOW_VERSION), parent) {}

UpdaterController::UpdaterController(QString currentVersion, QObject *parent)
    : QObject(parent), m_currentVersion(std::move(currentVersion)) {
    present = [](const CheckResult &result) {
        const UpdateMessage m = updateMessage(result);
        auto *box = new QMessageBox(result.kind == CheckResult::Kind::Failed ? QMessageBox::Warning
                                                                             : QMessageBox::Information,
                                    m.title, m.text, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextFormat(Qt::PlainText); // the feed's texts are outside input
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
        box->open();
    };
}

UpdaterController::~UpdaterController() = default;

QUrl UpdaterController::feedUrl() {
    QString text = qEnvironmentVariable("WENLOW_UPDATE_FEED");
    if (text.isEmpty()) text = Settings::shared().stringValue(QLatin1String(kUpdateFeedUrlKey)).value_or(QString());
    return QUrl(text.trimmed());
}

void UpdaterController::start() {
    if (m_started) return;
    const QUrl feed = feedUrl();
    const QString scheme = feed.scheme();
    if (!feed.isValid() || feed.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        logLine(QStringLiteral("UpdaterController: falha ao iniciar o atualizador: ") +
                (feed.isEmpty() ? QStringLiteral("nenhum endereço de feed configurado") : QStringLiteral("endereço de feed inválido")));
        return;
    }
    m_feed = feed;
    m_started = true;
    m_network = new QNetworkAccessManager(this);
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &UpdaterController::checkInBackground);
    m_timer->start(std::chrono::duration_cast<std::chrono::milliseconds>(kCheckInterval));
    setCanCheck(true);
}

void UpdaterController::checkForUpdates() { runCheck(true); }
void UpdaterController::checkInBackground() { runCheck(false); }

void UpdaterController::runCheck(bool userInitiated) {
    if (!m_started || m_checking) return;
    m_checking = true;
    setCanCheck(false);
    QNetworkRequest request(m_feed);
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply *reply = m_network->get(request);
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
        if (received > kMaxFeedBytes || total > kMaxFeedBytes) {
            *tooLarge = true;
            reply->abort();
        }
    });
    QPointer<UpdaterController> self(this);
    connect(reply, &QNetworkReply::finished, this, [self, reply, tooLarge, tooLate, userInitiated] {
        reply->deleteLater();
        if (!self) return;
        CheckResult result;
        result.userInitiated = userInitiated;
        result.currentVersion = self->m_currentVersion;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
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
            result.kind = compareVersions(newest->version, self->m_currentVersion) > 0 ? CheckResult::Kind::UpdateAvailable
                                                                                       : CheckResult::Kind::UpToDate;
        } else {
            result.error = tr("the update feed could not be read");
        }
        self->finish(std::move(result));
    });
}

void UpdaterController::finish(CheckResult result) {
    m_checking = false;
    setCanCheck(true);
    if (result.kind == CheckResult::Kind::Failed)
        logLine(QStringLiteral("UpdaterController: verificação falhou: ") + result.error);
    const bool show = result.userInitiated || result.kind == CheckResult::Kind::UpdateAvailable;
    Q_EMIT checkFinished(result);
    if (show && present) present(result);
}

void UpdaterController::setCanCheck(bool value) {
    if (m_canCheck == value) return;
    m_canCheck = value;
    Q_EMIT canCheckForUpdatesChanged(value);
}

} // namespace wenlow

/*
 * Makes one GET through the caller's manager and reports exactly one outcome to done: the body, or
 * nullopt. Nullopt covers an invalid URL, a transport failure, an abort, a timeout and a body over
 * maxBytes. The size is checked while downloading, through progress, and once more when the body
 * is read.
 */
#include "monitoring/http_fetch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace wenlow {

namespace {
constexpr int kTransferTimeoutMs = 60000;
}

void fetchDocument(QNetworkAccessManager &network, const QUrl &url, qint64 maxBytes,
                   std::function<void(std::optional<QByteArray>)> done) {
    // On an invalid URL, done runs synchronously, before fetchDocument returns.
    if (!url.isValid()) {
        done(std::nullopt);
        return;
    }
    QNetworkRequest request(url);
    // A transfer idle for 60 s ends with TimeoutError.
    request.setTransferTimeout(kTransferTimeoutMs);
    QNetworkReply *reply = network.get(request);
    // Shared so the progress handler can flag an abort that the finished handler then sees.
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes, tooLarge](qint64 received, qint64 total) {
        // total is -1 when the length is unknown, so only received counts then. A declared length
        // over the cap aborts at the first progress signal.
        if (received > maxBytes || total > maxBytes) {
            *tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, maxBytes, tooLarge, done = std::move(done)]() {
        reply->deleteLater();
        // A status attribute means the server answered, so an HTTP error status still hands over
        // its body.
        const bool gotResponse = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        if (*tooLarge || (reply->error() != QNetworkReply::NoError && !gotResponse) ||
            reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError) {
            done(std::nullopt);
            return;
        }
        // Reading one byte past the cap shows an oversize body without reading all of it.
        QByteArray body = reply->read(maxBytes + 1);
        if (body.size() > maxBytes) {
            done(std::nullopt);
            return;
        }
        done(std::move(body));
    });
}

QUrl endpointFromEnvironment(const char *envVar, const char *fallback) {
    const QByteArray value = qgetenv(envVar);
    return QUrl(QString::fromUtf8(value.isEmpty() ? QByteArray(fallback) : value));
}

} // namespace wenlow

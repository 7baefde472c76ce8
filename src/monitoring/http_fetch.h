#pragma once
// One HTTP GET with a body-size cap, for the small public documents the monitor reads.

#include <QByteArray>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QObject;

namespace wenlow {

// Calls `done` on the manager's thread with the body, or none on a transport failure, a body over
// `maxBytes` or a timeout. An HTTP error status still hands over its body: the callers judge the
// document, not the status.
void fetchDocument(QNetworkAccessManager &network, const QUrl &url, qint64 maxBytes,
                   std::function<void(std::optional<QByteArray>)> done);

// The address under `envVar` when it is set and non-empty, else `fallback`.
QUrl endpointFromEnvironment(const char *envVar, const char *fallback);

} // namespace wenlow

#pragma once
// A tiny HTTP server on 127.0.0.1 that answers every request with one canned response, so network
// code is tested without reaching the internet.

#include <QByteArray>
#include <QEventLoop>
#include <QNetworkProxy>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace wenlow::test {

class LoopbackHttp : public QObject {
public:
    LoopbackHttp() {
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_pending[socket] += socket->readAll();
                    if (!m_pending[socket].contains("\r\n\r\n")) return;
                    ++requests;
                    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    m_pending.remove(socket);
                    socket->deleteLater();
                });
            }
        });
    }

    // Sockets still open are children of the server: silence them before anything they touch goes.
    ~LoopbackHttp() override {
        for (QTcpSocket *socket : m_server.findChildren<QTcpSocket *>()) socket->disconnect();
        m_server.close();
    }

    QUrl url(const QString &path = QStringLiteral("/doc.json")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    QByteArray status = "200 OK";
    QByteArray body;
    int requests = 0;

private:
    // Declared before the server, so it outlives the sockets the server owns.
    QHash<QTcpSocket *, QByteArray> m_pending;
    QTcpServer m_server;
};

// Runs the event loop until `signal` of `sender` fires or `timeoutMs` passes; true when it fired.
template <typename Sender, typename Signal>
bool waitFor(Sender *sender, Signal signal, int timeoutMs = 60000) {
    QEventLoop loop;
    bool fired = false;
    QObject::connect(sender, signal, &loop, [&] {
        fired = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return fired;
}

} // namespace wenlow::test

#include "assistant/tools/bridge_client.h"

#include "platform/paths.h"
#include "platform/unix_socket.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wenlow::tools {
namespace {

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

bool sendAll(int fd, const QByteArray &bytes) {
    const char *p = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

// A reply is a few dozen bytes; a peer that sends more is not the application.
constexpr qsizetype kMaxReply = 1 << 20;

} // namespace

std::string bridgeSocketPath() {
    return QFile::encodeName(paths::appFile(QStringLiteral("pill-bridge.sock"))).toStdString();
}

std::optional<std::string> bridgeSendPrompt(const std::string &socketPath, const std::string &sessionId,
                                            const std::string &text, std::chrono::milliseconds limit) {
    BridgeAnswer answer = bridgeRelayPrompt(socketPath, sessionId, text, limit);
    if (answer.state == DeliveryState::delivered) return std::nullopt;
    return std::move(answer.why);
}

BridgeAnswer bridgeRelayPrompt(const std::string &socketPath, const std::string &sessionId, const std::string &text,
                               std::chrono::milliseconds limit) {
    const auto notSent = [](std::string why) { return BridgeAnswer{DeliveryState::notSent, std::move(why)}; };
    const auto request = [&](const std::string &body) {
        const QJsonObject o{{QStringLiteral("action"), QStringLiteral("send_prompt")},
                            {QStringLiteral("session_id"), QString::fromStdString(sessionId)},
                            {QStringLiteral("text"), QString::fromStdString(body)}};
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    const QByteArray bytes = request(text);
    if (bytes.isEmpty()) return notSent("encode failed");
    // The application reads no more than this; a longer request would only be answered "bad request".
    if (bytes.size() > kMaxBridgeRequest) {
        const qsizetype envelope = request({}).size();
        return notSent("the prompt is too long: it takes " + std::to_string(bytes.size() - envelope) +
                       " bytes of UTF-8 and may take at most " + std::to_string(kMaxBridgeRequest - envelope) +
                       " (a line break, tab, quote or backslash counts as two); nothing was sent");
    }

    // The shared socket layer decides which paths fit (the server refuses the same ones) and checks
    // that the listener is our own user's.
    unixsocket::ConnectError why = unixsocket::ConnectError::none;
    int err = 0;
    const int fd = unixsocket::connectOwnUser(QFile::decodeName(QByteArray::fromStdString(socketPath)), limit, why, err);
    if (fd < 0) {
        switch (why) {
        case unixsocket::ConnectError::pathTooLong: return notSent("bridge path too long");
        case unixsocket::ConnectError::socketFailed: return notSent("bridge socket unavailable");
        default: return notSent("the Wenlow app is not running");
        }
    }
    FdCloser closer{fd};

    // A peer that closed early shows in the reply read below; a failed send is not the answer.
    sendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);

    QByteArray reply;
    char buf[4096];
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, int(std::min<long long>(left.count(), 1 << 30)));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, n);
        if (reply.size() > kMaxReply) break;
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(reply, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject()) continue;
        const QJsonObject o = doc.object();
        if (o.value(QLatin1String("ok")) == QJsonValue(true)) return {};
        // Without a state it was not sent; a state the app names otherwise is kept as it is.
        const auto state = deliveryStateNamed(o.value(QLatin1String("state")).toString().toStdString());
        BridgeAnswer answer = notSent("the app refused the prompt");
        if (state && *state != DeliveryState::delivered) answer.state = *state;
        const QJsonValue error = o.value(QLatin1String("error"));
        if (error.isString()) answer.why = error.toString().toStdString();
        return answer;
    }
    return notSent("no reply from the app");
}

} // namespace wenlow::tools

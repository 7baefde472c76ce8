/*
 * Connects to one OpenCode process's control socket, writes a single compact JSON request,
 * half-closes the write side and reads a short JSON answer, which it maps to a ControlDelivery.
 * The message builders turn the application's session id into the one the plugin expects. Socket
 * owns the descriptor, so every early return closes it. Sending runs against one steady-clock
 * deadline and reading against another, so a slow peer cannot hold the calling thread past either
 * limit.
 */
#include "integrations/opencode_control_client.h"

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"

#include <QFile>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace wenlow {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The reply is {"ok":true} or {"ok":false}; anything longer is not a reply of the plugin.
constexpr size_t kMaxReply = 512;

// Owns one descriptor and closes it when destroyed. Copying is deleted so two owners never close
// the same fd. A negative fd from a failed connect is held but never closed.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Each line carries the socket path, so lines from several OpenCode processes can be told apart.
void log(const QString &path, const std::string &what) {
    logLine("OpenCodeControl: " + path.toStdString() + ": " + what);
}

std::string errnoText(int err) { return std::strerror(err); }

// Clamped to 0 once the deadline has passed, because poll takes a negative timeout as wait
// forever; 0 makes it return at once.
int remainingMs(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

} // namespace

// For example, pid 4242 gives oc-4242.sock in the application's folder, the same name the plugin's
// CONTROL builds from process.pid.
QString openCodeControlSocketPath(int32_t pid) { return paths::appFile(QStringLiteral("oc-%1.sock").arg(pid)); }

std::string openCodeSessionID(const std::string &sessionID) {
    // Example: "opencode:ses_abc" gives "ses_abc", and "opencode:process-4242" gives "". An id of
    // nine characters or fewer also gives "".
    if (sessionID.size() <= 9 || sessionID.compare(9, 8, "process-") == 0) return {};
    std::string id = sessionID.substr(9);
    // A conversation open in a second OpenCode is listed as "<session>@<pid>": OpenCode knows it by
    // the session alone.
    const std::size_t at = id.rfind('@');
    // Only the last '@' counts, and only when it is not first and is followed by one or more
    // digits. "ses_abc@4242" gives "ses_abc"; "ses_abc@" and "ses@x1" stay as they are.
    if (at != std::string::npos && at > 0 && at + 1 < id.size() &&
        id.find_first_not_of("0123456789", at + 1) == std::string::npos)
        id.resize(at);
    return id;
}

QJsonObject controlPromptMessage(const std::string &sessionID, const std::string &text) {
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("prompt")},
                       {QStringLiteral("session_id"), QString::fromStdString(openCodeSessionID(sessionID))},
                       {QStringLiteral("text"), QString::fromStdString(text)}};
}

// An empty id here (a process without a conversation) fails the plugin's compact check, so the
// plugin ends the connection without writing; this function then reads end-of-stream and returns
// noAnswer.
QJsonObject controlCompactMessage(const std::string &sessionID) {
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("compact")},
                       {QStringLiteral("session_id"), QString::fromStdString(openCodeSessionID(sessionID))}};
}

ControlDelivery sendControlMessage(const QJsonObject &message, const QString &socketPath,
                                   std::chrono::milliseconds timeLimit,
                                   std::optional<std::chrono::milliseconds> answerLimit) {
    unixsocket::ConnectError error = unixsocket::ConnectError::none;
    int err = 0;
    // connectOwnUser gives a negative fd on failure; the switch only logs the reported kind.
    Socket sock(unixsocket::connectOwnUser(socketPath, timeLimit, error, err));
    switch (error) {
    case unixsocket::ConnectError::none: break;
    case unixsocket::ConnectError::pathTooLong: log(socketPath, "caminho longo demais"); break;
    case unixsocket::ConnectError::socketFailed: log(socketPath, "socket() falhou: " + errnoText(err)); break;
    case unixsocket::ConnectError::noListener: log(socketPath, "socket sem ouvinte (OpenCode encerrado?)"); break;
    case unixsocket::ConnectError::noFile: log(socketPath, "socket inexistente"); break;
    case unixsocket::ConnectError::foreignPeer: log(socketPath, "o outro lado não pertence a este usuário"); break;
    case unixsocket::ConnectError::other: log(socketPath, "connect() falhou: " + errnoText(err)); break;
    }
    // Any negative fd means unreachable, whatever error kind was set.
    if (sock.get() < 0) return ControlDelivery::unreachable;

    // The whole message within the limit: a peer that keeps reading a little at a time must not
    // hold this thread for as long as it likes.
    const QByteArray payload = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // One deadline for the whole payload, not one per send call, so many small partial writes
    // still end at timeLimit.
    const auto sendDeadline = SteadyClock::now() + timeLimit;
    qsizetype sent = 0;
    while (sent < payload.size()) {
        pollfd p{sock.get(), POLLOUT, 0};
        // After EINTR, the retry recomputes the remaining time from the same deadline. A timeout
        // here is noAnswer rather than unreachable, because part of the request may already have
        // been read.
        const int ready = ::poll(&p, 1, remainingMs(sendDeadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            log(socketPath, "envio: tempo esgotado");
            return ControlDelivery::noAnswer;
        }
        // send may write only part of the payload; `sent` advances by n and the loop polls again
        // for the rest.
        const ssize_t n =
            unixsocket::sendNoSignal(sock.get(), payload.constData() + sent, static_cast<size_t>(payload.size() - sent));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            log(socketPath, "send() falhou: " + errnoText(errno));
            return ControlDelivery::noAnswer;
        }
        sent += n;
    }
    // The plugin reads to the end of the stream, so ending our side completes the request.
    ::shutdown(sock.get(), SHUT_WR);

    // This deadline starts after sending. With the defaults it is 7500 + 1500 = 9000 ms; callers
    // may pass a longer answerLimit.
    const auto deadline = SteadyClock::now() + answerLimit.value_or(timeLimit + kControlAcceptanceWait);
    QByteArray reply;
    char buf[kMaxReply];
    // The reply is capped at kMaxReply bytes. A peer that sends 512 bytes that never parse ends
    // the loop, and the parse below then gives noAnswer.
    while (static_cast<size_t>(reply.size()) < kMaxReply) {
        pollfd p{sock.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            // The plugin answers only once OpenCode has taken the prompt, which may be after the
            // whole turn; the message may still arrive.
            log(socketPath, "sem resposta no tempo limite (entrega não confirmada)");
            return ControlDelivery::noAnswer;
        }
        // Asks only for the room left under the cap. MSG_DONTWAIT keeps a spurious wakeup from
        // blocking past the deadline. A return of 0 (end of stream) or a hard error leaves the
        // loop with whatever has arrived.
        const ssize_t n = ::recv(sock.get(), buf, kMaxReply - static_cast<size_t>(reply.size()), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        reply.append(buf, n);
        // One JSON object is the whole answer; stop as soon as it parses.
        if (QJsonDocument::fromJson(reply).isObject()) break;
    }

    // ok true gives delivered. ok false with reason "another_session_shown" gives elsewhere, and
    // any other ok false gives refused. A missing or non-boolean ok, an empty reply or unparsable
    // bytes give noAnswer.
    const QJsonDocument doc = QJsonDocument::fromJson(reply);
    const QJsonValue ok = doc.isObject() ? doc.object().value(QStringLiteral("ok")) : QJsonValue();
    if (ok.isBool() && ok.toBool()) return ControlDelivery::delivered;
    if (ok.isBool()) {
        if (doc.object().value(QStringLiteral("reason")).toString() == QLatin1String("another_session_shown")) {
            log(socketPath, "o terminal do OpenCode mostra outra conversa; nada enviado");
            return ControlDelivery::elsewhere;
        }
        log(socketPath,
            "o plugin recusou a mensagem (" + message.value(QStringLiteral("type")).toString().toStdString() + ")");
        return ControlDelivery::refused;
    }
    // Only the first 80 bytes of an unexpected reply are logged.
    log(socketPath, reply.isEmpty() ? std::string("conexão encerrada sem resposta")
                                    : "resposta inesperada: " + reply.left(80).toStdString());
    return ControlDelivery::noAnswer;
}

} // namespace wenlow

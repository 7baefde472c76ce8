#include "assistant/bridge_server.h"

#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace wenlow {

const QString &pillBridgeSocketPath() {
    static const QString path = paths::appFile(QStringLiteral("pill-bridge.sock"));
    return path;
}

namespace {
constexpr const char *kBadRequest = "bad request";
constexpr const char *kNotReady = "bridge handler not ready";
constexpr const char *kShuttingDown = "app shutting down";

void removeSocketFile(const QString &path) {
    const QByteArray p = QFile::encodeName(path);
    ::unlink(p.constData());
}
} // namespace

PillBridgeServer::PillBridgeServer(QString socketPath)
    : m_path(std::move(socketPath)), m_mainContext(std::make_unique<QObject>()) {}

PillBridgeServer::~PillBridgeServer() {
    closeListener();
    {
        // Hops not yet run on the main thread are dropped here; their connections answer at once.
        std::lock_guard lock(m_handlerMutex);
        m_mainContext.reset();
    }
    std::unique_lock lock(m_workersMutex);
    // A client that connected and then says nothing would otherwise hold the process for the rest
    // of its read deadline: its read ends now and it is answered at once.
    for (int fd : m_reading) ::shutdown(fd, SHUT_RD);
    m_workersDone.wait(lock, [this] { return m_workers == 0; });
}

void PillBridgeServer::setOnSendPrompt(Handler handler) {
    std::lock_guard lock(m_handlerMutex);
    m_onSendPrompt = std::move(handler);
}

bool PillBridgeServer::hasHandler() const {
    std::lock_guard lock(m_handlerMutex);
    return static_cast<bool>(m_onSendPrompt);
}

void PillBridgeServer::start() {
    if (m_listenFD.load() >= 0) return;
    paths::ensureAppFolder();
    const QByteArray path = QFile::encodeName(m_path);
    ::unlink(path.constData());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logLine(QStringLiteral("PillBridge: socket() falhou: %1").arg(errno));
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() > 103 || path.size() >= static_cast<qsizetype>(sizeof(addr.sun_path))) {
        ::close(fd);
        return;
    }
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()) + 1);

    // Narrowed to 0600 before listening; the 0700 folder already keeps others out in between (the
    // umask is process-wide, so it is not changed here).
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::chmod(path.constData(), 0600) != 0 ||
        ::listen(fd, 4) != 0) {
        logLine(QStringLiteral("PillBridge: bind/listen falhou: %1").arg(errno));
        ::close(fd);
        removeSocketFile(m_path);
        return;
    }
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        logLine(QStringLiteral("PillBridge: bind/listen falhou: %1").arg(errno));
        ::close(fd);
        removeSocketFile(m_path);
        return;
    }
    m_listenFD.store(fd);
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

void PillBridgeServer::closeListener() {
    const int fd = m_listenFD.exchange(-1);
    if (m_wakePipe[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(m_wakePipe[1], &c, 1);
    }
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (fd >= 0) ::close(fd);
    for (int &p : m_wakePipe) {
        if (p >= 0) ::close(p);
        p = -1;
    }
}

void PillBridgeServer::stopListening() { closeListener(); }

void PillBridgeServer::stop() {
    closeListener();
    removeSocketFile(m_path);
}

void PillBridgeServer::acceptLoop() {
    pthread_setname_np(pthread_self(), "wenlow.bridge"); // Linux thread names hold 15 bytes
    const uid_t ownUid = ::geteuid();
    for (;;) {
        const int fd = m_listenFD.load();
        if (fd < 0) return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) {
            if (fds[0].revents & (POLLNVAL | POLLERR)) return;
            continue;
        }
        const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EBADF) return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The waiting client stays in the backlog and the socket stays readable: retrying at
                // once would spin a core until a descriptor frees up. Pause, but wake for stop().
                pollfd wake{m_wakePipe[0], POLLIN, 0};
                if (::poll(&wake, 1, 100) > 0) return;
            }
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ownUid) {
            logLine(QStringLiteral("PillBridge: refused a connection from uid %1").arg(cred.uid));
            ::close(conn);
            continue;
        }
        {
            std::lock_guard lock(m_workersMutex);
            ++m_workers;
            m_reading.insert(conn);
        }
        try {
            std::thread([this, conn] {
                handleConnection(conn);
                std::lock_guard lock(m_workersMutex);
                if (--m_workers == 0) m_workersDone.notify_all();
            }).detach();
        } catch (const std::system_error &) {
            // Out of threads (a flood of clients): this one is answered at once rather than ending the
            // whole application with an uncaught exception.
            {
                std::lock_guard lock(m_workersMutex);
                m_reading.erase(conn);
                if (--m_workers == 0) m_workersDone.notify_all();
            }
            reply(conn, false, std::string(kBadRequest));
        }
    }
}

void PillBridgeServer::handleConnection(int fd) {
    // Off the reading list before the descriptor can be closed and its number reused.
    auto doneReading = [this, fd] {
        std::lock_guard lock(m_workersMutex);
        m_reading.erase(fd);
    };
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    QByteArray request;
    char buffer[kReadChunk];
    for (;;) {
        if (request.size() > kMaxRequest) break;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // The read itself ends with the deadline, so a silent peer cannot hold this worker.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        request.append(buffer, n);

        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(request, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject()) continue;
        const QJsonObject obj = doc.object();
        const QJsonValue action = obj.value(QLatin1String("action"));
        const QJsonValue sessionId = obj.value(QLatin1String("session_id"));
        const QJsonValue text = obj.value(QLatin1String("text"));
        if (!action.isString() || action.toString() != QLatin1String("send_prompt") || !sessionId.isString() ||
            !text.isString())
            break;
        doneReading();
        const auto answer = relay(sessionId.toString().toStdString(), text.toString().toStdString());
        reply(fd, !answer.has_value(), answer);
        return;
    }
    doneReading();
    reply(fd, false, std::string(kBadRequest));
}

std::optional<std::string> PillBridgeServer::relay(const std::string &sessionId, const std::string &text) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    {
        std::lock_guard lock(m_handlerMutex);
        if (!m_onSendPrompt) return std::string(kNotReady);
        if (!m_mainContext) return std::string(kShuttingDown);
        // The hop owns the only reference to the promise: when it is dropped unrun, the wait below ends.
        QMetaObject::invokeMethod(
            m_mainContext.get(),
            [handler = m_onSendPrompt, promise = std::move(promise), sessionId, text] {
                std::optional<std::string> answer;
                try {
                    answer = handler(sessionId, text);
                } catch (...) {
                    answer = std::string(kShuttingDown);
                }
                promise->set_value(std::move(answer));
            },
            Qt::QueuedConnection);
    }
    try {
        return future.get();
    } catch (const std::future_error &) {
        return std::string(kShuttingDown);
    }
}

void PillBridgeServer::reply(int fd, bool ok, const std::optional<std::string> &error) {
    QJsonObject obj{{QStringLiteral("ok"), ok}};
    if (error) obj.insert(QStringLiteral("error"), QString::fromStdString(*error));
    const QByteArray bytes = writeJson(obj);
    // A peer that has gone away makes the write fail; that is fine, the connection is closed either way.
    [[maybe_unused]] auto n = ::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
    ::close(fd);
}

} // namespace wenlow

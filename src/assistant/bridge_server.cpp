#include "assistant/bridge_server.h"

#include "platform/json_writer.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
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

using SteadyClock = std::chrono::steady_clock;

enum class Parse { incomplete, bad, request };

struct Request {
    Parse outcome = Parse::incomplete;
    std::string sessionId;
    std::string text;
};

Request parseRequest(const QByteArray &buffer) {
    Request out;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(buffer, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return out;
    const QJsonObject obj = doc.object();
    const QJsonValue action = obj.value(QLatin1String("action"));
    const QJsonValue sessionId = obj.value(QLatin1String("session_id"));
    const QJsonValue text = obj.value(QLatin1String("text"));
    if (!action.isString() || action.toString() != QLatin1String("send_prompt") || !sessionId.isString() ||
        !text.isString()) {
        out.outcome = Parse::bad;
        return out;
    }
    out.outcome = Parse::request;
    out.sessionId = sessionId.toString().toStdString();
    out.text = text.toString().toStdString();
    return out;
}

} // namespace

PillBridgeServer::PillBridgeServer(QString socketPath)
    : m_path(std::move(socketPath)), m_mainContext(std::make_unique<QObject>()) {}

PillBridgeServer::~PillBridgeServer() {
    {
        // Hops not yet run on the main thread are dropped here; their connections answer at once.
        std::lock_guard lock(m_handlerMutex);
        m_mainContext.reset();
    }
    m_quitting.store(true);
    m_wake.wake();
    if (m_thread.joinable()) m_thread.join();
    m_listener.closeKeepingFile();
    m_listenFD.store(-1);
    m_wake.close();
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
    if (m_listenFD.load() >= 0 || m_thread.joinable()) return;
    std::signal(SIGPIPE, SIG_IGN);
    if (!m_wake.open()) {
        logLine(QStringLiteral("PillBridge: pipe() falhou: %1").arg(errno));
        return;
    }
    if (!m_listener.listen(m_path, true, "PillBridge")) {
        m_wake.close();
        return;
    }
    m_listenFD.store(m_listener.fd());
    m_thread = std::thread([this] { loop(); });
}

void PillBridgeServer::closeListener(ListenerCommand how) {
    m_listenFD.store(-1);
    if (!m_thread.joinable()) {
        if (how == ListenerCommand::close)
            m_listener.close();
        else
            m_listener.closeKeepingFile();
        return;
    }
    // The loop owns the listening socket while it runs: it closes it between two polls.
    std::unique_lock lock(m_controlMutex);
    m_listenerCommand = how;
    m_wake.wake();
    m_controlDone.wait(lock, [this] { return m_listenerCommand == ListenerCommand::none; });
}

void PillBridgeServer::stopListening() { closeListener(ListenerCommand::closeKeepingFile); }

void PillBridgeServer::stop() { closeListener(ListenerCommand::close); }

void PillBridgeServer::relay(int fd, const std::string &sessionId, const std::string &text) {
    std::lock_guard lock(m_handlerMutex);
    std::optional<std::string> immediate;
    if (!m_onSendPrompt)
        immediate = std::string(kNotReady);
    else if (!m_mainContext)
        immediate = std::string(kShuttingDown);
    if (immediate) {
        std::lock_guard control(m_controlMutex);
        m_answers.emplace_back(fd, std::move(immediate));
        m_wake.wake();
        return;
    }
    // The handler as it was when the request was read. A hop dropped unrun (the server went) leaves
    // the connection to the loop's own end, which answers "app shutting down".
    QMetaObject::invokeMethod(
        m_mainContext.get(),
        [this, handler = m_onSendPrompt, fd, sessionId, text] {
            std::optional<std::string> answer;
            try {
                answer = handler(sessionId, text);
            } catch (...) {
                answer = std::string(kShuttingDown);
            }
            std::lock_guard control(m_controlMutex);
            m_answers.emplace_back(fd, std::move(answer));
            m_wake.wake();
        },
        Qt::QueuedConnection);
}

void PillBridgeServer::loop() {
    pthread_setname_np(pthread_self(), "wenlow.bridge"); // Linux thread names hold 15 bytes

    struct Reading {
        int fd;
        SteadyClock::time_point deadline;
        QByteArray buffer;
    };
    std::vector<Reading> reading;
    std::vector<int> relaying; // handed to the main thread, waiting for its answer
    std::vector<pollfd> fds;
    char chunk[kReadChunk];
    SteadyClock::time_point acceptPausedUntil{};

    auto finishRelay = [&relaying](int fd, const std::optional<std::string> &answer) {
        const auto it = std::find(relaying.begin(), relaying.end(), fd);
        if (it == relaying.end()) return;
        relaying.erase(it);
        reply(fd, !answer.has_value(), answer);
    };

    for (;;) {
        {
            std::lock_guard control(m_controlMutex);
            for (const auto &[fd, answer] : m_answers) finishRelay(fd, answer);
            m_answers.clear();
            if (m_listenerCommand != ListenerCommand::none) {
                if (m_listenerCommand == ListenerCommand::close)
                    m_listener.close();
                else
                    m_listener.closeKeepingFile();
                m_listenerCommand = ListenerCommand::none;
                m_controlDone.notify_all();
            }
        }
        if (m_quitting.load()) break;

        const auto now = SteadyClock::now();
        const bool full = reading.size() + relaying.size() >= kMaxConnections;
        const bool listening = m_listener.fd() >= 0 && !full && now >= acceptPausedUntil;
        fds.clear();
        fds.push_back({m_wake.readFD(), POLLIN, 0});
        fds.push_back({listening ? m_listener.fd() : -1, POLLIN, 0}); // a negative fd is skipped by poll
        int timeout = -1;
        for (const Reading &r : reading) {
            fds.push_back({r.fd, POLLIN, 0});
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now).count();
            const int ms = int(std::clamp<long long>(left, 0, 60'000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        if (m_listener.fd() >= 0 && !full && now < acceptPausedUntil) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(acceptPausedUntil - now).count();
            const int ms = int(std::clamp<long long>(left, 0, 1000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }

        const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
        if (ready < 0) {
            if (errno != EINTR) {
                // Out of memory or descriptors: rest a moment rather than spin; deadlines still apply.
                pollfd wakeOnly{m_wake.readFD(), POLLIN, 0};
                if (::poll(&wakeOnly, 1, 100) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (pollfd &p : fds) p.revents = 0;
        }
        if (fds[0].revents) m_wake.drain();

        // Connections being read: one read each, then parse what has arrived.
        std::vector<Reading> still;
        still.reserve(reading.size());
        const auto afterPoll = SteadyClock::now();
        for (std::size_t i = 0; i < reading.size(); ++i) {
            Reading &r = reading[i];
            bool bad = false;
            if (r.buffer.size() > kMaxRequest || afterPoll >= r.deadline) {
                bad = true;
            } else if (fds[2 + i].revents) {
                const ssize_t n = ::recv(r.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    bad = true;
                } else if (n > 0) {
                    r.buffer.append(chunk, qsizetype(n));
                    const Request request = parseRequest(r.buffer);
                    if (request.outcome == Parse::bad) {
                        bad = true;
                    } else if (request.outcome == Parse::request) {
                        relaying.push_back(r.fd);
                        relay(r.fd, request.sessionId, request.text);
                        continue;
                    } else if (r.buffer.size() > kMaxRequest) {
                        bad = true;
                    }
                }
            }
            if (bad)
                reply(r.fd, false, std::string(kBadRequest));
            else
                still.push_back(std::move(r));
        }
        reading = std::move(still);

        if (listening && (fds[1].revents & POLLIN)) {
            while (reading.size() + relaying.size() < kMaxConnections) {
                const int fd = unixsocket::acceptOwnUser(m_listener.fd());
                if (fd < 0) {
                    // The waiting client stays in the backlog and the socket stays readable: pause
                    // rather than spin until a descriptor frees up.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        acceptPausedUntil = SteadyClock::now() + std::chrono::milliseconds(100);
                    break;
                }
                reading.push_back(Reading{fd, SteadyClock::now() + std::chrono::milliseconds(kDeadlineMs), {}});
            }
        }
    }

    // The end: every connection is answered at once.
    for (Reading &r : reading) reply(r.fd, false, std::string(kBadRequest));
    {
        std::lock_guard control(m_controlMutex);
        for (const auto &[fd, answer] : m_answers) finishRelay(fd, answer);
        m_answers.clear();
    }
    for (int fd : relaying) reply(fd, false, std::string(kShuttingDown));
}

void PillBridgeServer::reply(int fd, bool ok, const std::optional<std::string> &error) {
    QJsonObject obj{{QStringLiteral("ok"), ok}};
    if (error) obj.insert(QStringLiteral("error"), QString::fromStdString(*error));
    const QByteArray bytes = writeJson(obj);
    // A peer that has gone away makes the write fail; that is fine, the connection is closed either way.
    [[maybe_unused]] auto n = unixsocket::sendNoSignal(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    ::close(fd);
}

} // namespace wenlow

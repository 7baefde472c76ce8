#include "assistant/bridge_server.h"

#include "integrations/terminal_backends.h"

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
// Said of the prompt, which is nearly all of a request.
const std::string kTooLong = "the prompt is too long: a request may take at most " +
                             std::to_string(PillBridgeServer::kMaxRequest) + " bytes of UTF-8; nothing was sent";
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

void PillBridgeServer::Mailbox::post(std::uint64_t id, Answer answer) {
    std::lock_guard lock(mutex);
    if (closed) return; // the server is gone; its end answered every connection
    answers.emplace_back(id, std::move(answer));
    wake.wake();
}

PillBridgeServer::PillBridgeServer(QString socketPath)
    : m_path(std::move(socketPath)), m_mailbox(std::make_shared<Mailbox>()),
      m_mainContext(std::make_unique<QObject>()) {}

PillBridgeServer::~PillBridgeServer() {
    {
        // Hops not yet run on the main thread are dropped here; their connections answer at once.
        std::lock_guard lock(m_handlerMutex);
        m_mainContext.reset();
    }
    m_quitting.store(true);
    m_mailbox->wake.wake();
    if (m_thread.joinable()) m_thread.join();
    m_listener.closeKeepingFile();
    m_listenFD.store(-1);
    std::lock_guard lock(m_mailbox->mutex);
    m_mailbox->closed = true;
    m_mailbox->wake.close();
}

void PillBridgeServer::setOnSendPrompt(Handler handler) {
    if (!handler) return setOnSendPromptAsync(nullptr);
    std::lock_guard lock(m_handlerMutex);
    m_onSendPrompt = [handler = std::move(handler)](const std::string &sessionId, const std::string &text,
                                                    WireReply reply) {
        auto error = handler(sessionId, text);
        reply(error ? notSent(std::move(*error)) : Answer{});
    };
}

void PillBridgeServer::setOnSendPromptAsync(AsyncHandler handler) {
    std::lock_guard lock(m_handlerMutex);
    if (!handler) {
        m_onSendPrompt = nullptr;
        return;
    }
    m_onSendPrompt = [handler = std::move(handler)](const std::string &sessionId, const std::string &text,
                                                    WireReply reply) {
        handler(sessionId, text, [reply = std::move(reply)](DeliveryOutcome outcome) {
            reply({outcome.state(), outcome.words()});
        });
    };
}

bool PillBridgeServer::hasHandler() const {
    std::lock_guard lock(m_handlerMutex);
    return static_cast<bool>(m_onSendPrompt);
}

void PillBridgeServer::start() {
    if (m_listenFD.load() >= 0 || m_thread.joinable()) return;
    std::signal(SIGPIPE, SIG_IGN);
    {
        std::lock_guard lock(m_mailbox->mutex);
        if (!m_mailbox->wake.open()) {
            logLine(QStringLiteral("PillBridge: pipe() falhou: %1").arg(errno));
            return;
        }
    }
    if (!m_listener.listen(m_path, true, "PillBridge")) return;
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
    Mailbox &box = *m_mailbox;
    std::unique_lock lock(box.mutex);
    box.listenerCommand = how;
    box.wake.wake();
    box.listenerDone.wait(lock, [&box] { return box.listenerCommand == ListenerCommand::none; });
}

void PillBridgeServer::stopListening() { closeListener(ListenerCommand::closeKeepingFile); }

void PillBridgeServer::stop() { closeListener(ListenerCommand::close); }

void PillBridgeServer::relay(std::uint64_t id, const std::string &sessionId, const std::string &text) {
    std::lock_guard lock(m_handlerMutex);
    if (!m_onSendPrompt) return m_mailbox->post(id, notSent(kNotReady));
    if (!m_mainContext) return m_mailbox->post(id, notSent(kShuttingDown));
    // The handler as it was when the request was read. A hop dropped unrun (the server went) leaves
    // the connection to the loop's own end, which answers "app shutting down".
    QMetaObject::invokeMethod(
        m_mainContext.get(),
        [mailbox = m_mailbox, handler = m_onSendPrompt, id, sessionId, text] {
            auto replied = std::make_shared<std::atomic<bool>>(false);
            WireReply reply = [mailbox, id, replied](Answer answer) {
                if (!replied->exchange(true)) mailbox->post(id, std::move(answer));
            };
            try {
                handler(sessionId, text, reply);
            } catch (...) {
                reply(notSent(kShuttingDown));
            }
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
    struct Relaying {
        int fd;
        SteadyClock::time_point deadline;
    };
    Mailbox &box = *m_mailbox;
    std::vector<Reading> reading;
    std::map<std::uint64_t, Relaying> relaying; // handed to the main thread, waiting for its answer
    std::uint64_t nextSerial = 1;
    std::vector<pollfd> fds;
    char chunk[kReadChunk];
    SteadyClock::time_point acceptPausedUntil{};

    auto takeAnswers = [&] {
        std::lock_guard lock(box.mutex);
        for (const auto &[id, answer] : box.answers) {
            const auto it = relaying.find(id);
            if (it == relaying.end()) continue; // already answered at its deadline
            reply(it->second.fd, answer);
            relaying.erase(it);
        }
        box.answers.clear();
    };

    for (;;) {
        takeAnswers();
        {
            std::lock_guard lock(box.mutex);
            if (box.listenerCommand != ListenerCommand::none) {
                if (box.listenerCommand == ListenerCommand::close)
                    m_listener.close();
                else
                    m_listener.closeKeepingFile();
                box.listenerCommand = ListenerCommand::none;
                box.listenerDone.notify_all();
            }
        }
        if (m_quitting.load()) break;
        for (auto it = relaying.begin(); it != relaying.end();) {
            if (SteadyClock::now() < it->second.deadline) {
                ++it;
                continue;
            }
            // The delivery goes on in the app (it may wait behind another): the prompt may still arrive.
            const DeliveryOutcome waiting(DeliveryReason::stillDelivering);
            reply(it->second.fd, {waiting.state(), waiting.words()});
            it = relaying.erase(it);
        }

        const auto now = SteadyClock::now();
        // Full only when every place waits for the main thread: a connection still being read gives
        // its place to a new one (the oldest idle goes first), so silent clients cannot keep a
        // real request waiting in the backlog.
        const bool full = relaying.size() >= kMaxConnections;
        const bool listening = m_listener.fd() >= 0 && !full && now >= acceptPausedUntil;
        fds.clear();
        fds.push_back({box.wake.readFD(), POLLIN, 0});
        fds.push_back({listening ? m_listener.fd() : -1, POLLIN, 0}); // a negative fd is skipped by poll
        int timeout = -1;
        for (const Reading &r : reading) {
            fds.push_back({r.fd, POLLIN, 0});
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now).count();
            const int ms = int(std::clamp<long long>(left, 0, 60'000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        for (const auto &[id, r] : relaying) {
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
                pollfd wakeOnly{box.wake.readFD(), POLLIN, 0};
                if (::poll(&wakeOnly, 1, 100) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (pollfd &p : fds) p.revents = 0;
        }
        if (fds[0].revents) box.wake.drain();

        // Connections being read: one read each, then parse what has arrived.
        std::vector<Reading> still;
        still.reserve(reading.size());
        const auto afterPoll = SteadyClock::now();
        for (std::size_t i = 0; i < reading.size(); ++i) {
            Reading &r = reading[i];
            bool bad = false;
            bool tooLong = false;
            if (r.buffer.size() > kMaxRequest || afterPoll >= r.deadline) {
                bad = true;
                tooLong = r.buffer.size() > kMaxRequest;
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
                        const std::uint64_t serial = nextSerial++;
                        relaying[serial] = Relaying{r.fd, SteadyClock::now() + std::chrono::milliseconds(kRelayLimitMs)};
                        relay(serial, request.sessionId, request.text);
                        continue;
                    } else if (r.buffer.size() > kMaxRequest) {
                        bad = tooLong = true;
                    }
                }
            }
            if (tooLong)
                reply(r.fd, notSent(kTooLong));
            else if (bad)
                reply(r.fd, notSent(kBadRequest));
            else
                still.push_back(std::move(r));
        }
        reading = std::move(still);

        if (listening && (fds[1].revents & POLLIN)) {
            // A bounded number per turn, fewer than the places: a connection just accepted is read at
            // least once before a later one can take its place.
            for (std::size_t accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
                if (reading.size() + relaying.size() >= kMaxConnections) {
                    if (reading.empty()) break;
                    // The oldest that has sent nothing, else the oldest.
                    auto victim = std::find_if(reading.begin(), reading.end(),
                                               [](const Reading &r) { return r.buffer.isEmpty(); });
                    if (victim == reading.end()) victim = reading.begin();
                    reply(victim->fd, notSent(kBadRequest));
                    reading.erase(victim);
                }
                const int fd = unixsocket::acceptOwnUser(m_listener.fd());
                if (fd < 0) {
                    // The waiting client stays in the backlog and the socket stays readable: pause
                    // rather than spin until a descriptor frees up.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        acceptPausedUntil = SteadyClock::now() + std::chrono::milliseconds(100);
                    break;
                }
                reading.push_back(Reading{fd, SteadyClock::now() + m_readDeadline, {}});
            }
        }
    }

    // The end: every connection is answered at once.
    for (Reading &r : reading) reply(r.fd, notSent(kBadRequest));
    takeAnswers();
    for (const auto &[id, r] : relaying) reply(r.fd, notSent(kShuttingDown));
}

void PillBridgeServer::reply(int fd, const Answer &answer) {
    const bool ok = answer.state == DeliveryState::delivered;
    QJsonObject obj{{QStringLiteral("ok"), ok}};
    // "Not sent" goes without a state: a reply that names none means it.
    if (!ok) obj.insert(QStringLiteral("error"), QString::fromStdString(answer.words));
    if (!ok && answer.state != DeliveryState::notSent)
        obj.insert(QStringLiteral("state"), QString::fromUtf8(deliveryStateWord(answer.state)));
    const QByteArray bytes = writeJson(obj);
    // A peer that has gone away makes the write fail; that is fine, the connection is closed either way.
    [[maybe_unused]] auto n = unixsocket::sendNoSignal(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    ::close(fd);
}

} // namespace wenlow

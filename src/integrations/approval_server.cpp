#include "integrations/approval_server.h"

#include "monitoring/process_stamp.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/uuid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace wenlow {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string textOr(const QJsonObject &o, const char *key, const char *fallback) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString().toStdString() : std::string(fallback);
}

void closeFD(int fd) {
    if (fd >= 0) ::close(fd);
}

} // namespace

QString approvalsSocketPath() { return paths::appFile(QStringLiteral("ci.sock")); }

ParsedRequest parseApprovalRequest(const QByteArray &buffer) {
    ParsedRequest out;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(buffer, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return out;
    const QJsonObject o = doc.object();
    out.outcome = RequestParse::rejected;
    const QJsonValue status = o.value(QLatin1String("status"));
    if (!status.isString() || status.toString() != u"waiting_for_approval") return out;
    const QJsonValue event = o.value(QLatin1String("event"));
    if (!event.isString() || event.toString() != u"PermissionRequest") return out;

    out.outcome = RequestParse::accepted;
    ApprovalRequest &r = out.request;
    const QJsonValue source = o.value(QLatin1String("source"));
    r.source = source.isString() ? source.toString().toStdString() : textOr(o, "_source", "claude");
    r.sessionId = textOr(o, "session_id", "");
    r.tool = textOr(o, "tool", "Tool");
    const QJsonValue input = o.value(QLatin1String("tool_input"));
    r.toolInput = input.isObject() ? input.toObject() : QJsonObject();
    r.cwd = textOr(o, "cwd", "");
    const QJsonValue pid = o.value(QLatin1String("agent_pid"));
    const QJsonValue start = o.value(QLatin1String("agent_start"));
    // Both or neither: a pid without its start time could name a later process with the same id.
    if (pid.isDouble() && pid.toDouble() > 1 && pid.toDouble() <= INT32_MAX && pid.toDouble() == double(pid.toInt()) &&
        start.isString() && !start.toString().isEmpty()) {
        r.agentPid = int32_t(pid.toInt());
        r.agentStart = start.toString().toStdString();
    }
    return out;
}

PendingApproval makePendingApproval(const ApprovalRequest &request, std::string id) {
    PendingApproval p;
    p.id = std::move(id);
    if (request.source == "opencode")
        p.source = AgentKind::opencode;
    else if (request.source == "codex")
        p.source = AgentKind::codex;
    else
        p.source = AgentKind::claude;
    p.sessionKey = std::string(agentWord(p.source)) + ":" + request.sessionId;
    p.tool = request.tool;
    p.detail = approvalDetail(request.tool, request.toolInput);
    p.cwd = request.cwd;
    p.agentPid = request.agentPid;
    p.agentStart = request.agentStart;
    return p;
}

ApprovalSocketServer::ApprovalSocketServer(Options options) : m_options(std::move(options)) {
    if (!m_options.clock) m_options.clock = &Clock::system();
}

ApprovalSocketServer::ApprovalSocketServer() : ApprovalSocketServer(Options{}) {}

ApprovalSocketServer::~ApprovalSocketServer() { stop(false); }

bool ApprovalSocketServer::start() {
    if (isListening()) return true;
    // A write to a hook that went away must fail, not kill the application.
    std::signal(SIGPIPE, SIG_IGN);
    if (!m_wakePipe.open()) {
        logLine("Wenlow: pipe() falhou: " + std::to_string(errno));
        return false;
    }
    if (!m_listener.listen(m_options.socketPath, m_options.ownsSocketFile, "Wenlow")) {
        m_wakePipe.close();
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

void ApprovalSocketServer::wake() { m_wakePipe.wake(); }

std::vector<std::string> ApprovalSocketServer::purgeStale() {
    std::vector<std::string> dropped;
    std::lock_guard guard(m_lock);
    const auto now = m_options.clock->now();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (now - it->second.at > m_options.staleAfter) {
            ::close(it->second.fd);
            dropped.push_back(it->first);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

void ApprovalSocketServer::run() {
    pthread_setname_np(pthread_self(), "wenlow.approval"); // "wenlow.approvals.accept", cut to 15 bytes

    struct Reading {
        int fd;
        SteadyClock::time_point deadline;
        QByteArray buffer;
    };
    std::vector<Reading> reading;
    std::vector<pollfd> fds;
    std::vector<std::pair<std::string, int>> waiting;
    std::map<std::string, QByteArray> notes; // what waiting connections sent after their request
    char chunk[kReadChunk];

    auto dropped = [this](const std::vector<std::string> &ids) {
        if (onApprovalDropped)
            for (const auto &id : ids) onApprovalDropped(id);
    };

    // Out of descriptors, the listening socket stays readable; rest it a moment instead of spinning.
    SteadyClock::time_point acceptPausedUntil{};
    bool pollFailing = false;

    while (!m_stopping.load()) {
        // Connections still being read are capped (silent clients cost a descriptor each for their
        // read deadline); the rest wait in the listen backlog. Waiting requests are real ones.
        const bool acceptPaused = SteadyClock::now() < acceptPausedUntil || reading.size() >= kMaxReading;
        fds.clear();
        waiting.clear();
        fds.push_back({m_wakePipe.readFD(), POLLIN, 0});
        fds.push_back({m_listener.fd(), short(acceptPaused ? 0 : POLLIN), 0});
        for (const Reading &r : reading) fds.push_back({r.fd, POLLIN, 0});
        {
            // Waiting connections are watched for hang-up, and for the note that the agent settled
            // the request on its own side.
            std::lock_guard guard(m_lock);
            for (const auto &[id, w] : m_pending) {
                waiting.emplace_back(id, w.fd);
                fds.push_back({w.fd, POLLIN, 0});
            }
        }
        const std::size_t readingCount = reading.size();
        int timeout = -1;
        const auto now = SteadyClock::now();
        for (const Reading &r : reading) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now).count();
            const int ms = int(std::clamp<long long>(left, 0, 60'000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        if (acceptPaused && reading.size() < kMaxReading) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(acceptPausedUntil - now).count();
            const int ms = int(std::clamp<long long>(left, 0, 1000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }

        const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeout);
        if (ready < 0) {
            if (errno != EINTR) {
                // Out of memory, or more descriptors than the limit allows: rest and try again. Leaving
                // the loop would keep the socket listening with nobody to answer, and every hook would
                // wait out its own timeout. Connections past their deadline are still closed below.
                if (!pollFailing) logLine("Wenlow: poll falhou: " + std::to_string(errno));
                pollFailing = true;
                pollfd wakeOnly{m_wakePipe.readFD(), POLLIN, 0};
                if (::poll(&wakeOnly, 1, 100) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (pollfd &p : fds) p.revents = 0; // nothing is known of any descriptor this turn
        } else {
            pollFailing = false;
        }

        if (fds[0].revents) {
            m_wakePipe.drain();
            if (m_stopping.load()) break;
        }

        // Connections still being read: one read each, then parse what has arrived.
        std::vector<Reading> still;
        still.reserve(reading.size());
        for (std::size_t i = 0; i < reading.size(); ++i) {
            Reading &r = reading[i];
            const short rev = fds[2 + i].revents;
            bool keep = true;
            if (m_stopping.load() || r.buffer.size() > kMaxRequestBytes || SteadyClock::now() >= r.deadline) {
                keep = false;
            } else if (rev) {
                const ssize_t n = ::recv(r.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    keep = false;
                } else if (n > 0) {
                    r.buffer.append(chunk, qsizetype(n));
                    // An object's text ends in "}": a chunk without one cannot complete it.
                    if (std::memchr(chunk, '}', size_t(n))) {
                        const ParsedRequest parsed = parseApprovalRequest(r.buffer);
                        if (parsed.outcome == RequestParse::rejected) {
                            keep = false;
                        } else if (parsed.outcome == RequestParse::accepted) {
                            std::string id = newUuidText();
                            {
                                std::lock_guard guard(m_lock);
                                m_pending[id] = Waiting{r.fd, m_options.clock->now(), parsed.request.agentPid,
                                                        parsed.request.agentStart};
                            }
                            r.fd = -1; // owned by m_pending now
                            const PendingApproval approval = makePendingApproval(parsed.request, std::move(id));
                            if (onApproval) onApproval(approval);
                            continue;
                        }
                    }
                    // Over the cap and still not a request: no need to wait for the next read.
                    if (keep && r.buffer.size() > kMaxRequestBytes) keep = false;
                }
            }
            if (keep)
                still.push_back(std::move(r));
            else
                closeFD(r.fd);
        }
        reading = std::move(still);

        // Waiting connections whose hook hung up (gave up, or the agent was interrupted), or that
        // said the agent settled the request itself ({"answered": true}) or ended ({"ended": true}).
        std::vector<std::string> hungUp, settled, ended;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const short rev = fds[2 + readingCount + i].revents;
            if (!(rev & (POLLIN | POLLHUP | POLLERR))) continue;
            std::lock_guard guard(m_lock);
            const auto it = m_pending.find(waiting[i].first);
            // The entry may have been answered meanwhile and its descriptor number reused.
            if (it == m_pending.end() || it->second.fd != waiting[i].second) continue;
            bool gone = (rev & (POLLHUP | POLLERR)) && !(rev & POLLIN);
            bool answered = false, agentEnded = false;
            if (rev & POLLIN) {
                const ssize_t n = ::recv(it->second.fd, chunk, kMaxNoteBytes, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    gone = true;
                } else if (n > 0) {
                    QByteArray &note = notes[waiting[i].first];
                    note.append(chunk, qsizetype(n));
                    const QJsonDocument doc = QJsonDocument::fromJson(note);
                    answered = doc.isObject() && doc.object().value(QLatin1String("answered")).toBool();
                    agentEnded = !answered && doc.isObject() && doc.object().value(QLatin1String("ended")).toBool();
                    // Anything else that keeps coming is no hook of ours.
                    gone = !answered && !agentEnded && note.size() > kMaxNoteBytes;
                }
            }
            if (!gone && !answered && !agentEnded) continue;
            // A hook or plugin that went with its agent says nothing: the agent's end says it.
            if (gone && it->second.agentPid > 0 &&
                !startedAt(it->second.agentPid, QJsonValue(QString::fromStdString(it->second.agentStart))))
                agentEnded = true;
            ::close(it->second.fd);
            m_pending.erase(it);
            notes.erase(waiting[i].first);
            (answered ? settled : agentEnded ? ended : hungUp).push_back(waiting[i].first);
        }
        dropped(hungUp);
        for (const std::string &id : ended) {
            if (onApprovalAgentEnded)
                onApprovalAgentEnded(id);
            else if (onApprovalDropped)
                onApprovalDropped(id);
        }
        for (const std::string &id : settled) {
            if (onApprovalAnswered)
                onApprovalAnswered(id);
            else if (onApprovalDropped)
                onApprovalDropped(id);
        }
        // Notes of requests answered or given up meanwhile.
        for (auto it = notes.begin(); it != notes.end();) {
            std::lock_guard guard(m_lock);
            it = m_pending.count(it->first) ? std::next(it) : notes.erase(it);
        }

        if (m_stopping.load()) break;
        if (fds[1].revents & POLLIN) {
            while (reading.size() < kMaxReading) {
                const int fd = unixsocket::acceptOwnUser(m_listener.fd());
                if (fd < 0) {
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        acceptPausedUntil = SteadyClock::now() + std::chrono::milliseconds(100);
                    break; // EAGAIN: drained; anything else: try again on the next turn
                }
                dropped(purgeStale());
                reading.push_back(Reading{fd, SteadyClock::now() + m_options.readDeadline, {}});
            }
        }
    }

    for (Reading &r : reading) closeFD(r.fd);
}

bool ApprovalSocketServer::respond(const std::string &id, bool allow, const std::optional<std::string> &reason) {
    int fd = -1;
    Waiting asked{};
    {
        std::lock_guard guard(m_lock);
        const auto it = m_pending.find(id);
        if (it == m_pending.end()) return false;
        asked = it->second;
        fd = it->second.fd;
        m_pending.erase(it);
    }
    // The hook of an agent that ended a moment ago may still be there to read the answer: it would
    // reach nobody, and must not count as given.
    if (asked.agentPid > 0 && !startedAt(asked.agentPid, QJsonValue(QString::fromStdString(asked.agentStart)))) {
        ::close(fd);
        wake();
        return false;
    }
    QJsonObject decision{{QStringLiteral("decision"), allow ? QStringLiteral("allow") : QStringLiteral("deny")}};
    if (reason && !reason->empty()) decision.insert(QStringLiteral("reason"), QString::fromStdString(*reason));
    const QByteArray data = QJsonDocument(decision).toJson(QJsonDocument::Compact);
    const ssize_t n = unixsocket::sendNoSignal(fd, data.constData(), size_t(data.size()));
    ::close(fd);
    wake(); // the poll loop still watches the old descriptor; let it drop it now
    return n == ssize_t(data.size());
}

void ApprovalSocketServer::release(const std::string &id) {
    int fd = -1;
    {
        std::lock_guard guard(m_lock);
        const auto it = m_pending.find(id);
        if (it == m_pending.end()) return;
        fd = it->second.fd;
        m_pending.erase(it);
    }
    ::close(fd);
    wake();
}

void ApprovalSocketServer::stop() { stop(true); }

void ApprovalSocketServer::stop(bool tellOwner) {
    bool fromLoop = false;
    if (m_thread.joinable()) {
        m_stopping.store(true);
        wake();
        fromLoop = m_thread.get_id() == std::this_thread::get_id();
        if (fromLoop)
            m_thread.detach(); // called from a callback: the loop ends as soon as the callback returns
        else
            m_thread.join();
    }
    m_listener.close(); // an owner removes its own socket file, never one that replaced it
    std::vector<std::string> closed;
    {
        std::lock_guard guard(m_lock);
        for (const auto &[id, w] : m_pending) {
            ::close(w.fd);
            closed.push_back(id);
        }
        m_pending.clear();
    }
    if (!fromLoop) {
        m_wakePipe.close();
        m_stopping.store(false);
    }
    if (tellOwner && onApprovalDropped)
        for (const auto &id : closed) onApprovalDropped(id);
}

std::size_t ApprovalSocketServer::waitingCount() const {
    std::lock_guard guard(m_lock);
    return m_pending.size();
}

} // namespace wenlow

#pragma once
// The application's end of the approval protocol: listens on ~/.wenlow/ci.sock, reads one permission
// request per connection from the hook scripts and the OpenCode plugin, keeps the connection open
// while the user decides and writes the decision back on it.
//
// One thread ("wenlow.approval") runs a poll loop over the listening socket, the connections still
// being read and the connections waiting for a decision, so a slow or silent client never holds up
// another, and stop() wakes it through a pipe. Only connections from our own uid (SO_PEERCRED) are read.

#include "integrations/pending_approval.h"
#include "platform/clock.h"
#include "platform/unix_socket.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace wenlow {

// ~/.wenlow/ci.sock (for the current home).
QString approvalsSocketPath();

// A request read off the socket, before it is given an id.
struct ApprovalRequest {
    std::string source;    // "source", else "_source", else "claude"
    std::string sessionId; // "" when absent
    std::string tool;      // "Tool" when absent or not a text
    QJsonObject toolInput; // {} when absent or not an object
    std::string cwd;       // "" when absent
    int32_t agentPid = 0;   // "agent_pid": the asking process, when the hook named it
    std::string agentStart; // "agent_start": its start time in clock ticks
};

enum class RequestParse {
    incomplete, // not (yet) a JSON object: keep reading
    rejected,   // an object that is not a waiting permission request: close without reply
    accepted,
};

struct ParsedRequest {
    RequestParse outcome = RequestParse::incomplete;
    ApprovalRequest request; // filled when accepted
};

// Parses everything received so far on one connection. Pure; any bytes are safe.
ParsedRequest parseApprovalRequest(const QByteArray &buffer);
PendingApproval makePendingApproval(const ApprovalRequest &request, std::string id);

class ApprovalSocketServer {
public:
    struct Options {
        QString socketPath = approvalsSocketPath();
        // Only the single-instance lock holder may remove a socket file at the path (at start and stop);
        // a second instance must never unlink the first one's socket.
        bool ownsSocketFile = false;
        // Age after which a waiting connection is closed when the next connection arrives.
        std::chrono::milliseconds staleAfter = std::chrono::seconds(290);
        // How long a connection may take to deliver its request.
        std::chrono::milliseconds readDeadline = std::chrono::seconds(3);
        const Clock *clock = &Clock::system(); // the age of waiting requests
    };

    static constexpr qsizetype kReadChunk = 16384;
    static constexpr qsizetype kMaxRequestBytes = 262143;
    // Connections whose request is still being read, at most; more wait in the listen backlog.
    static constexpr std::size_t kMaxReading = 256;
    // What a waiting connection may send after its request: a short note, nothing more.
    static constexpr qsizetype kMaxNoteBytes = 1024;

    ApprovalSocketServer();
    explicit ApprovalSocketServer(Options options);
    ~ApprovalSocketServer(); // stops without calling onApprovalDropped: its owner may be gone
    ApprovalSocketServer(const ApprovalSocketServer &) = delete;
    ApprovalSocketServer &operator=(const ApprovalSocketServer &) = delete;

    // Set both before start(). They run on the server's one thread and must return quickly (every
    // other connection waits meanwhile): their owner queues the values to the main thread.
    std::function<void(const PendingApproval &)> onApproval;
    // A waiting request was given up (stale, its hook hung up, or stop()): no decision can reach it.
    std::function<void(const std::string &id)> onApprovalDropped;
    // A waiting request was settled in the agent itself (the OpenCode plugin says so on the waiting
    // connection): no decision can reach it. Unset: reported through onApprovalDropped.
    std::function<void(const std::string &id)> onApprovalAnswered;
    // A waiting request whose agent ended (its hook says so on the waiting connection): no decision
    // can reach it. Unset: reported through onApprovalDropped.
    std::function<void(const std::string &id)> onApprovalAgentEnded;

    // start(), respond() and stop() belong to the owner's thread (the main thread in the app); respond()
    // may also be called from inside onApproval.
    // Binds and listens and starts the thread; false (and logged) on failure.
    bool start();
    // Writes the decision to the connection waiting under `id` and closes it; unknown ids are ignored.
    // Answers whether the whole decision was written to a waiting hook.
    bool respond(const std::string &id, bool allow, const std::optional<std::string> &reason = std::nullopt);
    // Closes the connection waiting under `id` without a decision (the agent settled the request
    // itself), so its hook ends at once; onApprovalDropped is not called. Unknown ids are ignored.
    void release(const std::string &id);
    // Stops listening, joins the thread, removes our socket file and closes every connection.
    void stop();

    bool isListening() const { return m_listener.fd() >= 0; }
    std::size_t waitingCount() const;
    const QString &socketPath() const { return m_options.socketPath; }

private:
    struct Waiting {
        int fd;
        Clock::TimePoint at;
        int32_t agentPid = 0; // the asking agent, when its hook named it
        std::string agentStart;
    };

    void run();
    void stop(bool tellOwner);
    void wake();
    std::vector<std::string> purgeStale();

    Options m_options;
    unixsocket::Listener m_listener;
    unixsocket::WakePipe m_wakePipe;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_lock; // guards m_pending
    std::map<std::string, Waiting> m_pending;
};

} // namespace wenlow

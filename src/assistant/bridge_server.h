#pragma once
// The bridge socket: the sessions tool server (started by Claude Code during an assistant turn) asks the
// running application to type a prompt into a live session. One JSON request and one JSON reply per
// connection; only processes of our own user are served.
//
// One thread ("wenlow.bridge") runs a poll loop over the listening socket and every connection, each
// with its read deadline, so silent clients cost a descriptor each (at most kMaxConnections at once;
// past that the oldest idle one is dropped for a new one) and never a thread. A complete request hops to the main thread,
// where the handler runs; its answer comes back to the loop, which writes the reply.

#include "integrations/delivery_outcome.h"
#include "platform/unix_socket.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wenlow {

// ~/.wenlow/pill-bridge.sock, computed once per process.
const QString &pillBridgeSocketPath();

class PillBridgeServer {
public:
    // Called on the main thread with the session id and the prompt text exactly as received;
    // answers none when the prompt was delivered, else the reason it was not (the text the
    // client shows).
    using Handler = std::function<std::optional<std::string>(const std::string &sessionId, const std::string &text)>;
    // The same, for a delivery whose outcome comes later: the handler runs on the main thread and
    // calls `reply` once, from any thread, with what became of the prompt. The answer carries the
    // outcome's state beside its words ("state": "unconfirmed" or "still_delivering"; none for not
    // sent), so the client decides by the state.
    using Reply = std::function<void(DeliveryOutcome outcome)>;
    using AsyncHandler = std::function<void(const std::string &sessionId, const std::string &text, Reply reply)>;

    // Must be made on the main thread: the handler runs on the thread this object was made on.
    explicit PillBridgeServer(QString socketPath = pillBridgeSocketPath());
    // Ends every connection at once: one still being read is answered "bad request", one waiting
    // for the main thread "app shutting down".
    ~PillBridgeServer();
    PillBridgeServer(const PillBridgeServer &) = delete;
    PillBridgeServer &operator=(const PillBridgeServer &) = delete;

    void setOnSendPrompt(Handler handler);
    void setOnSendPromptAsync(AsyncHandler handler);
    bool hasHandler() const;

    // Opens the socket and starts the loop thread; failures are logged and leave the server off.
    // Only the instance-lock holder starts the bridge, so a stale socket file at the path is replaced;
    // a file that is not a socket is left alone (and the server stays off).
    void start();
    // Stops accepting and removes our socket file. Connections already read go on until they answer.
    void stop();
    // Stops accepting and closes the listening socket but leaves the file alone (it may belong to
    // another running instance).
    void stopListening();

    // How long a connection may take to deliver its request (kDeadlineMs unless set before start()).
    void setReadDeadline(std::chrono::milliseconds deadline) { m_readDeadline = deadline; }

    int listenFD() const { return m_listenFD.load(); }
    const QString &socketPath() const { return m_path; }

    static constexpr int kReadChunk = 16384;
    static constexpr int kMaxRequest = 65535;
    static constexpr int kDeadlineMs = 3000;
    // Connections held at once (being read or waiting for the main thread). When all are taken, a
    // new connection takes the place of the oldest idle one still being read.
    static constexpr std::size_t kMaxConnections = 256;
    // Connections accepted per turn of the loop at most (fewer than kMaxConnections).
    static constexpr std::size_t kAcceptsPerTurn = 64;
    // A handler that never replies does not hold its connection longer than this.
    static constexpr int kRelayLimitMs = 60000;

private:
    enum class ListenerCommand { none, closeKeepingFile, close };

    void loop();
    void relay(std::uint64_t id, const std::string &sessionId, const std::string &text);
    void closeListener(ListenerCommand how);
    // An answer as it goes out: the state and, unless delivered, the words.
    struct Answer {
        DeliveryState state = DeliveryState::delivered;
        std::string words;
    };
    using WireReply = std::function<void(Answer)>;
    using WireHandler = std::function<void(const std::string &sessionId, const std::string &text, WireReply reply)>;
    static void reply(int fd, const Answer &answer);
    static Answer notSent(std::string words) { return {DeliveryState::notSent, std::move(words)}; }

    // Shared with the handlers' reply callbacks, which may run after the server is gone.
    struct Mailbox {
        std::mutex mutex;
        std::condition_variable listenerDone;
        // Answers for the loop to write, keyed by the connection's serial (never reused, unlike a
        // descriptor number), and listener commands for the loop.
        std::vector<std::pair<std::uint64_t, Answer>> answers;
        ListenerCommand listenerCommand = ListenerCommand::none;
        unixsocket::WakePipe wake;
        bool closed = false;
        void post(std::uint64_t id, Answer answer);
    };

    QString m_path;
    std::chrono::milliseconds m_readDeadline{kDeadlineMs};
    std::atomic<int> m_listenFD{-1};
    unixsocket::Listener m_listener; // the loop's once it runs
    std::shared_ptr<Mailbox> m_mailbox;
    std::thread m_thread;
    std::atomic<bool> m_quitting{false};

    mutable std::mutex m_handlerMutex;
    WireHandler m_onSendPrompt;
    // Lives on the main thread; the handler is run through it. Dropping it drops every hop not yet run.
    std::unique_ptr<QObject> m_mainContext;
};

} // namespace wenlow

#pragma once
// The bridge socket: the sessions tool server (started by Claude Code during an assistant turn) asks the
// running application to type a prompt into a live session. One JSON request and one JSON reply per
// connection; only processes of our own user are served.

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace wenlow {

// ~/.wenlow/pill-bridge.sock, computed once per process.
const QString &pillBridgeSocketPath();

class PillBridgeServer {
public:
    // Called on the main thread with the session id and the prompt text exactly as received;
    // answers none when the prompt was handed over, else the reason it was not.
    using Handler = std::function<std::optional<std::string>(const std::string &sessionId, const std::string &text)>;

    // Must be made on the main thread: the handler runs on the thread this object was made on.
    explicit PillBridgeServer(QString socketPath = pillBridgeSocketPath());
    // Ends every connection at once: one still being read is answered "bad request", one waiting
    // for the main thread "app shutting down".
    ~PillBridgeServer();
    PillBridgeServer(const PillBridgeServer &) = delete;
    PillBridgeServer &operator=(const PillBridgeServer &) = delete;

    void setOnSendPrompt(Handler handler);
    bool hasHandler() const;

    // Opens the socket and starts the accept thread; failures are logged and leave the server off.
    void start();
    // Stops accepting and removes the socket file. Connections already read go on until they answer.
    void stop();
    // Stops accepting and closes the listening socket but leaves the file alone (it may belong to
    // another running instance).
    void stopListening();

    int listenFD() const { return m_listenFD.load(); }
    const QString &socketPath() const { return m_path; }

    static constexpr int kReadChunk = 16384;
    static constexpr int kMaxRequest = 65535;
    static constexpr int kDeadlineMs = 3000;

private:
    void acceptLoop();
    void handleConnection(int fd);
    std::optional<std::string> relay(const std::string &sessionId, const std::string &text);
    static void reply(int fd, bool ok, const std::optional<std::string> &error);
    void closeListener();

    QString m_path;
    std::atomic<int> m_listenFD{-1};
    int m_wakePipe[2] = {-1, -1};
    std::thread m_acceptThread;

    mutable std::mutex m_handlerMutex;
    Handler m_onSendPrompt;

    // Lives on the main thread; the handler is run through it. Dropping it drops every hop not yet run.
    std::unique_ptr<QObject> m_mainContext;

    std::mutex m_workersMutex;
    std::condition_variable m_workersDone;
    int m_workers = 0;
    // Connections whose request is still being read; cut short when the server goes.
    std::set<int> m_reading;
};

} // namespace wenlow

#pragma once
// The small Unix-socket layer every local socket of the application goes through: the approvals
// server, the bridge server and the OpenCode control client. One place decides the rules those
// sockets live by: an owner-only folder and socket file, the peer's uid checked on every connection,
// paths that fit the address field, writes that never raise SIGPIPE, a wake pipe for poll loops, and
// the stop rule (only the owner of the socket file removes it, and only its own inode).

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstddef>
#include <string>

#include <sys/types.h>

struct sockaddr_un;

namespace wenlow::unixsocket {

// Longest socket path accepted by every peer of the application's sockets (the address field holds
// 104 bytes with its terminating zero on the agents' other platform).
inline constexpr std::size_t kMaxPathBytes = 103;

// Fills `addr` with `path`; false when the path is empty or longer than kMaxPathBytes.
bool fillAddress(sockaddr_un &addr, const QByteArray &path);

// True when the process at the other end of a connected socket runs as our own (effective) user.
bool peerIsOwnUser(int fd);

// One non-blocking send that never raises SIGPIPE; the result of send(2).
ssize_t sendNoSignal(int fd, const char *data, std::size_t size);

// Creates the folder of a socket when missing (0700) and checks it is ours and closed to others;
// `why` says what is wrong otherwise. The application folder goes through paths::ensureAppFolder().
bool ensurePrivateFolder(const QString &folder, std::string *why = nullptr);

// A self-pipe that wakes a poll loop from another thread.
class WakePipe {
public:
    WakePipe() = default;
    ~WakePipe() { close(); }
    WakePipe(const WakePipe &) = delete;
    WakePipe &operator=(const WakePipe &) = delete;

    bool open();
    void close();
    bool isOpen() const { return m_fds[0] >= 0; }
    int readFD() const { return m_fds[0]; }
    void wake();  // async-signal-safe and thread-safe
    void drain(); // on the loop's thread, once woken

private:
    int m_fds[2] = {-1, -1};
};

// A listening socket at a path. Only an owner (the single-instance lock holder) removes a socket
// file: at listen() a stale socket of an earlier run, at close() its own socket and nothing that
// replaced it. A file at the path that is not a socket is never removed (the bind then fails).
class Listener {
public:
    Listener() = default;
    ~Listener() { close(); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Binds and listens (non-blocking, close-on-exec, the system's largest backlog), the socket file
    // owner-only from its first moment. Failures are logged as "<logPrefix>: ..." and answer false.
    bool listen(const QString &path, bool ownsSocketFile, const char *logPrefix);
    // Closes the socket; an owner removes its own socket file.
    void close();
    // Closes the socket but leaves the file (it may be a live instance's).
    void closeKeepingFile();

    int fd() const { return m_fd; }
    const QString &path() const { return m_path; }

private:
    int m_fd = -1;
    QString m_path;
    bool m_owns = false;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// Accepts one pending connection (non-blocking, close-on-exec) from our own user. Answers the
// descriptor, -1 with errno EAGAIN when none waits, or -1 and errno for a failure. A connection
// of another user is closed unread and the next one is tried.
int acceptOwnUser(int listenFD);

enum class ConnectError { none, pathTooLong, socketFailed, noListener, noFile, foreignPeer, other };

// Connects to the socket at `path` (blocking, close-on-exec), the connect bounded by `timeLimit`,
// and checks the listener runs as our own user. Answers the descriptor or -1 with `error` set.
int connectOwnUser(const QString &path, std::chrono::milliseconds timeLimit, ConnectError &error, int &err);

} // namespace wenlow::unixsocket

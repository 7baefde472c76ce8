/*
 * Shared Unix-socket plumbing: address filling, the peer-uid check, private-folder checks, a
 * self-pipe for poll loops, a listener that removes only its own socket file, and owner-checked
 * accept and connect. Listener::listen checks the path and folder, then binds. acceptOwnUser and
 * connectOwnUser filter each connection with peerIsOwnUser.
 */
#include "platform/unix_socket.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace wenlow::unixsocket {

// The structure is zeroed first so the path stays NUL-terminated. The length must fit both
// kMaxPathBytes and sun_path less its terminator, whichever is smaller.
bool fillAddress(sockaddr_un &addr, const QByteArray &path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) > kMaxPathBytes ||
        static_cast<std::size_t>(path.size()) >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    return true;
}

bool peerIsOwnUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A credential block of the wrong size counts as a foreign peer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == ::geteuid();
}

ssize_t sendNoSignal(int fd, const char *data, std::size_t size) {
    // MSG_DONTWAIT makes even a blocking socket, such as connectOwnUser's, return EAGAIN instead
    // of waiting. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal.
    return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool ensurePrivateFolder(const QString &folder, std::string *why) {
    auto refuse = [&](const char *text) {
        if (why) *why = text;
        return false;
    };
    if (QDir::cleanPath(folder) == QDir::cleanPath(paths::appFolder())) {
        if (!paths::ensureAppFolder()) return refuse("the folder is not ours or cannot be made private (0700)");
        return true;
    }
    const QByteArray native = QFile::encodeName(folder);
    // mkdir with 0700 makes a new folder private, and EEXIST is fine. mkpath creates missing
    // parents with default modes, and the checks below still judge the result.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST && !QDir().mkpath(folder))
        return refuse("the folder cannot be created");
    struct stat st {};
    // lstat, so a symbolic link at the path is refused as not a folder.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse("the path is not a folder");
    if (st.st_uid != ::geteuid()) return refuse("the folder belongs to another user");
    // Only write access by group or others is refused; read access is allowed.
    if ((st.st_mode & 022) != 0) return refuse("others may write into the folder");
    return true;
}

bool WakePipe::open() {
    if (isOpen()) return true;
    // Non-blocking, so wake() never stalls on a full pipe and drain() stops once the pipe is
    // empty.
    return ::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void WakePipe::close() {
    for (int &fd : m_fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void WakePipe::wake() {
    if (m_fds[1] >= 0) {
        const char c = 1;
        // A failed write to a full pipe is harmless: a wake is already pending.
        [[maybe_unused]] const auto n = ::write(m_fds[1], &c, 1);
    }
}

void WakePipe::drain() {
    char sink[64];
    while (m_fds[0] >= 0 && ::read(m_fds[0], sink, sizeof sink) > 0) {
    }
}

bool Listener::listen(const QString &path, bool ownsSocketFile, const char *logPrefix) {
    // An open listener answers true without comparing `path`.
    if (m_fd >= 0) return true;
    const std::string prefix(logPrefix);
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un addr{};
    if (!fillAddress(addr, native)) {
        logLine(prefix + ": socket path longo demais");
        return false;
    }
    std::string why;
    if (!ensurePrivateFolder(QFileInfo(path).absolutePath(), &why)) {
        logLine(prefix + ": refusing to listen in " + QFile::encodeName(QFileInfo(path).absolutePath()).toStdString() +
                ": " + why);
        return false;
    }
    if (ownsSocketFile) {
        // A socket left by an earlier run of ours; anything that is not a socket stays.
        struct stat st {};
        // Only a socket is unlinked, so a regular file at the path makes bind fail below.
        if (::lstat(native.constData(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(native.constData());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        logLine(prefix + ": socket() falhou: " + std::to_string(errno));
        return false;
    }
    // The socket file takes its mode from the socket inode at bind: owner-only from the first moment.
    ::fchmod(fd, 0600);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        logLine(prefix + ": bind/listen falhou: " + std::to_string(errno));
        ::close(fd);
        return false;
    }
    ::chmod(native.constData(), 0600);
    struct stat st {};
    // Device and inode identify this socket file, so close() can tell it apart from a file bound
    // later at the same path.
    if (::lstat(native.constData(), &st) == 0) {
        m_dev = st.st_dev;
        m_ino = st.st_ino;
    }
    m_fd = fd;
    m_path = path;
    m_owns = ownsSocketFile;
    return true;
}

void Listener::closeKeepingFile() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void Listener::close() {
    const bool wasOpen = m_fd >= 0;
    closeKeepingFile();
    // Unlinks only when this call closed an open socket and the listener owns the file.
    if (!wasOpen || !m_owns) return;
    const QByteArray native = QFile::encodeName(m_path);
    struct stat st {};
    // Only our own socket file: another instance may have bound the path since.
    if (::lstat(native.constData(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
        ::unlink(native.constData());
}

int acceptOwnUser(int listenFD) {
    for (;;) {
        const int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Also covers EAGAIN when no connection waits; errno is left for the caller.
        if (fd < 0) return -1;
        if (peerIsOwnUser(fd)) return fd;
        ::close(fd); // another user's process: closed unread
    }
}

int connectOwnUser(const QString &path, std::chrono::milliseconds timeLimit, ConnectError &error, int &err) {
    error = ConnectError::none;
    err = 0;
    sockaddr_un addr{};
    if (!fillAddress(addr, QFile::encodeName(path))) {
        error = ConnectError::pathTooLong;
        return -1;
    }
    // Blocking, unlike the listener's sockets, so connect waits up to the SO_SNDTIMEO limit. For
    // 2500 ms that is 2 s and 500000 µs.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        error = ConnectError::socketFailed;
        return -1;
    }
    // Bounds the connect, which waits while the listener's backlog is full.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeLimit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeLimit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        err = errno;
        // ECONNREFUSED means a socket file with no listener; ENOENT means there is no file at the
        // path.
        error = err == ECONNREFUSED ? ConnectError::noListener : err == ENOENT ? ConnectError::noFile : ConnectError::other;
        ::close(fd);
        return -1;
    }
    // Reached only after the connection is made: another user's listener is refused here and its
    // descriptor closed.
    if (!peerIsOwnUser(fd)) {
        error = ConnectError::foreignPeer;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace wenlow::unixsocket

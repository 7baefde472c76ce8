#pragma once
// A private PulseAudio server for the voice tests: its own socket and runtime folder, and a
// microphone that is a pipe the test writes 48 kHz stereo 16-bit samples into.

#include "voice_test_util.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wenlow::test {

class PulseTestServer {
public:
    PulseTestServer() : m_dir(QStringLiteral("/tmp/wenlow-pulse-XXXXXX")) {}
    ~PulseTestServer() { stop(); }

    static QString executable() { return QStandardPaths::findExecutable(QStringLiteral("pulseaudio")); }
    QString socket() const { return m_dir.path() + QStringLiteral("/native"); }
    // Points this process's libpulse at the server (before or after it runs).
    void useFromThisProcess() const { qputenv("PULSE_SERVER", ("unix:" + socket()).toUtf8()); }

    // Whether the server takes connections at its socket (a socket file left behind by one that
    // ended does not).
    bool listening() const {
        const QByteArray name = socket().toLocal8Bit();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, name.constData(), sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }

    // Starts the server (again, after a stop or kill: at the same socket) and opens the microphone
    // pipe; false when either does not come up in time.
    bool start() {
        if (m_fifo >= 0)
            ::close(m_fifo);
        m_fifo = -1;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        env.insert(QStringLiteral("HOME"), m_dir.path());
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.setStandardOutputFile(QProcess::nullDevice());
        const QString pipe = m_dir.path() + QStringLiteral("/mic");
        QFile::remove(pipe);  // a server that was killed leaves its pipe, which the next would not take
        // Modules load in this order: the socket listens only once the microphone is there, so a
        // client that connects as soon as it can never finds the server without one.
        m_server.start(executable(),
                       {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
                        "--log-level=error",
                        "-L", "module-pipe-source file=" + pipe + " format=s16le rate=48000 channels=2 source_name=pipemic",
                        "-L", "module-always-sink",
                        "-L", "module-native-protocol-unix socket=" + socket() + " auth-anonymous=1"});
        if (!m_server.waitForStarted(60'000))
            return false;
        if (!spinUntil([&] { return listening() && QFileInfo::exists(pipe); }, 60'000))
            return false;
        m_fifo = ::open(pipe.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
        return m_fifo >= 0;
    }

    void stop() {
        if (m_fifo >= 0)
            ::close(m_fifo);
        m_fifo = -1;
        if (m_server.state() == QProcess::NotRunning)
            return;
        m_server.terminate();
        if (!m_server.waitForFinished(10'000))
            m_server.kill();
        m_server.waitForFinished(10'000);
    }

    // Ends the server at once, as a crash does: its socket file stays behind.
    void kill() {
        m_server.kill();
        m_server.waitForFinished(10'000);
    }

    // The server's process, to hold it (SIGSTOP) as a server too busy to answer.
    qint64 pid() const { return m_server.processId(); }

    // The write end of the microphone pipe.
    int microphone() const { return m_fifo; }

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    int m_fifo = -1;
};

// Writes 10 ms of quiet into the microphone pipe every 10 ms, as a device delivers sound; on request,
// a loud passage in between.
class LiveMicrophone {
public:
    explicit LiveMicrophone(int fifo) : m_fifo(fifo) {
        ::fcntl(fifo, F_SETFL, ::fcntl(fifo, F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this] { run(); });
    }
    ~LiveMicrophone() {
        m_quit = true;
        m_thread.join();
    }
    // Says something loud for the next `ms`.
    void sayLoud(int ms) { m_loudPieces = ms / 10; }
    // Whether all of it is said and the server has taken it from the pipe.
    bool loudTaken() const {
        int pending = 0;
        return m_loudPieces == 0 && ::ioctl(m_fifo, FIONREAD, &pending) == 0 && pending == 0;
    }

private:
    static constexpr int kPiece = 480 * 2 * 2;  // 10 ms of 48 kHz stereo
    void write(const std::vector<int16_t> &samples) {
        const char *p = reinterpret_cast<const char *>(samples.data());
        size_t left = samples.size() * 2;
        while (left > 0 && !m_quit) {
            const ssize_t n = ::write(m_fifo, p, left);
            if (n > 0) {
                p += n;
                left -= size_t(n);
            } else if (++m_full > 1000) {
                // The server has not read for a second (nobody records): what does not fit is lost,
                // as sound is.
                return;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            m_full = 0;
        }
    }
    void run() {
        const std::vector<int16_t> quiet(kPiece / 2, 0), loud(kPiece / 2, 12000);
        auto next = std::chrono::steady_clock::now();
        while (!m_quit) {
            if (m_loudPieces > 0) {
                write(loud);
                --m_loudPieces;
            } else {
                write(quiet);
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    int m_fifo;
    std::atomic<int> m_loudPieces{0};
    int m_full = 0;  // writes in a row that found the pipe full
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

} // namespace wenlow::test

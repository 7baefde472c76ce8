#pragma once
// A private PulseAudio server for the voice tests: its own socket and runtime folder, and a
// microphone that is a pipe the test writes 48 kHz stereo 16-bit samples into.

#include "voice_test_util.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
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

    // Starts the server and opens the microphone pipe; false when either does not come up in time.
    bool start() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        env.insert(QStringLiteral("HOME"), m_dir.path());
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.setStandardOutputFile(QProcess::nullDevice());
        const QString pipe = m_dir.path() + QStringLiteral("/mic");
        m_server.start(executable(),
                       {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
                        "--log-level=error", "-L", "module-native-protocol-unix socket=" + socket() + " auth-anonymous=1",
                        "-L", "module-pipe-source file=" + pipe + " format=s16le rate=48000 channels=2 source_name=pipemic",
                        "-L", "module-always-sink"});
        if (!m_server.waitForStarted(60'000))
            return false;
        if (!spinUntil([&] { return QFileInfo::exists(socket()) && QFileInfo::exists(pipe); }, 60'000))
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

    // The write end of the microphone pipe.
    int microphone() const { return m_fifo; }

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    int m_fifo = -1;
};

} // namespace wenlow::test

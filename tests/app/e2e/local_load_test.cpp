// The real `wenlow` on an Xvfb display under a burst of local requests: a thousand permission requests
// arrive at once on the approvals socket. The application's threads, child processes and descriptors
// are counted from /proc; the bridge, whose answer comes from the main thread, must still answer while
// the burst is being taken in. Loopback Unix sockets only; bounded in count and time.
#include "support/agents.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wenlow;
using wenlow::test::TempHome;
using wenlow::test::waitFor;
using namespace std::chrono_literals;

namespace {

int entries(const QString &folder) {
    return static_cast<int>(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// Processes whose parent is `pid`.
int childProcesses(qint64 pid) {
    int n = 0;
    const QStringList all = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &p : all) {
        if (!p.at(0).isDigit()) continue;
        QFile stat(QStringLiteral("/proc/") + p + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1).toLongLong() == pid) ++n;
    }
    return n;
}

int connectTo(const QString &path, bool nonBlocking) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(LocalLoadE2E, AThousandPermissionRequestsAtOnceKeepTheAppBoundedAndResponsive) {
    if (!test::Xvfb::available()) GTEST_SKIP() << "needs Xvfb";
    const QString app = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
    ASSERT_TRUE(QFileInfo(app).isExecutable()) << app.toStdString();
    constexpr int kRequests = 1000;
    // Room for the requests' descriptors here and in the application, which inherits the limit.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < rlim_t(3 * kRequests)) GTEST_SKIP() << "the descriptor limit is too low";
    const rlimit saved = limit;
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, rlim_t(3 * kRequests));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    struct Restore {
        rlimit r;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
    } restore{saved};

    TempHome home;
    home.settings().setValue(QStringLiteral("wenlow.onboardingCompleted"), true);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"TMUX", "TMUX_PANE", "WENLOW_SOCKET", "WENLOW_MOCK", "WENLOW_FORCE_ONBOARDING",
                             "WENLOW_EMPTY", "WENLOW_SELECT", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("WENLOW_RATE_URL"), QStringLiteral("http://127.0.0.1:9/rate"));
    env.insert(QStringLiteral("WENLOW_PRICES_URL"), QStringLiteral("http://127.0.0.1:9/prices"));
    test::Xvfb x;
    ASSERT_TRUE(x.running());
    env.insert(QStringLiteral("DISPLAY"), x.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    test::ChildProcess wenlow(app, {}, env);
    const qint64 pid = wenlow.process().processId();
    const QString approvals = home.file(QStringLiteral(".wenlow/ci.sock"));
    const QString bridge = home.file(QStringLiteral(".wenlow/pill-bridge.sock"));
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(approvals) && QFileInfo::exists(bridge); }, 120s))
        << wenlow.output().toStdString();
    const QString task = QStringLiteral("/proc/%1/task").arg(pid);
    const QString fd = QStringLiteral("/proc/%1/fd").arg(pid);
    std::this_thread::sleep_for(1s); // the first pass of the monitor settles
    const int threadsBefore = entries(task);
    const int fdsBefore = entries(fd);

    // The burst: every hook connects and sends its request at once, and waits for a decision.
    std::vector<int> hooks;
    hooks.reserve(kRequests);
    int refused = 0;
    for (int i = 0; i < kRequests; ++i) {
        const int c = connectTo(approvals, true);
        if (c < 0) {
            ++refused;
            continue;
        }
        const QByteArray request =
            QJsonDocument(QJsonObject{{"source", "claude"}, {"event", "PermissionRequest"},
                                      {"status", "waiting_for_approval"}, {"session_id", QString("burst-%1").arg(i)},
                                      {"cwd", "/tmp/burst"}, {"tool", "Bash"},
                                      {"tool_input", QJsonObject{{"command", QString("echo %1").arg(i)}}}})
                .toJson(QJsonDocument::Compact);
        [[maybe_unused]] auto n = ::send(c, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL);
        hooks.push_back(c);
    }
    struct CloseAll {
        std::vector<int> &fds;
        ~CloseAll() {
            for (int f : fds) ::close(f);
        }
    } closeAll{hooks};

    // While the burst is taken in, the bridge's answer (made on the main thread) still comes.
    const auto asked = std::chrono::steady_clock::now();
    const int b = connectTo(bridge, false);
    ASSERT_GE(b, 0);
    const QByteArray ask = R"({"action":"send_prompt","session_id":"no-such-session","text":"hi"})";
    ::send(b, ask.constData(), static_cast<size_t>(ask.size()), MSG_NOSIGNAL);
    QByteArray answer;
    int peakThreads = 0, peakChildren = 0;
    for (;;) {
        peakThreads = std::max(peakThreads, entries(task));
        peakChildren = std::max(peakChildren, childProcesses(pid));
        pollfd p{b, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buf[256];
            const ssize_t n = ::recv(b, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, n);
        }
        if (std::chrono::steady_clock::now() - asked > 60s) break;
    }
    const auto answeredAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ::close(b);
    // Keep watching a moment longer: the burst's chimes and workers would show up by now.
    for (int i = 0; i < 50; ++i) {
        peakThreads = std::max(peakThreads, entries(task));
        peakChildren = std::max(peakChildren, childProcesses(pid));
        std::this_thread::sleep_for(20ms);
    }
    const int fdsDuring = entries(fd);
    std::cout << "threads " << threadsBefore << " -> peak " << peakThreads << "; child processes peak " << peakChildren
              << "; descriptors " << fdsBefore << " -> " << fdsDuring << "; bridge answered after "
              << answeredAfter.count() << " ms\n";

    EXPECT_EQ(refused, 0) << "hooks refused at connect";
    EXPECT_EQ(answer, R"({"error":"session is no longer live","ok":false})");
    EXPECT_LT(answeredAfter, 10s) << "the main thread was held by the burst";
    EXPECT_LE(peakThreads, threadsBefore + 4) << "threads grew with the requests";
    EXPECT_LE(peakChildren, 1) << "one chime at a time";
    // One descriptor per waiting request is the protocol; nothing more per request.
    EXPECT_LE(fdsDuring, fdsBefore + kRequests + 16);
}

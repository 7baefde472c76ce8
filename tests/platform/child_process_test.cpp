// The spawning mechanics shared by runCommand and the terminal backends' runChild; their own tests
// cover output decoding, time limits and descriptor hygiene through those wrappers.
#include "platform/child_process.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono;
using wenlow::ChildProcessOptions;
using wenlow::ChildProcessResult;
using wenlow::runChildProcess;

namespace {

ChildProcessResult sh(const std::string &script, ChildProcessOptions options = {}) {
    return runChildProcess("/bin/sh", {"-c", script}, options);
}

// True once `pid` is neither running nor a zombie of ours.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// True once `pid` no longer runs: gone, or a zombie waiting for a parent that is not us.
bool notRunning(int pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) == "Z";
}

template <typename Pred>
bool within(milliseconds limit, Pred pred) {
    const auto end = steady_clock::now() + limit;
    while (!pred()) {
        if (steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// The SigBlk and SigIgn masks of a /proc/P/status text, without the two real-time signals glibc
// keeps for itself (32 and 33): its posix_spawn leaves those ignored when the parent handles them,
// and glibc installs its own handlers again in any program that needs them.
std::string signalMasks(const QByteArray &status) {
    std::string out;
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith("SigBlk:") && !line.startsWith("SigIgn:")) continue;
        const unsigned long long mask = line.mid(7).trimmed().toULongLong(nullptr, 16) & ~(3ULL << 31);
        out += line.left(7).toStdString() + std::to_string(mask) + " ";
    }
    return out;
}

std::string bigText(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

} // namespace

TEST(ChildProcess, StatusAndChannels) {
    ChildProcessOptions errorsToo;
    errorsToo.captureErrors = true;

    auto r = sh("echo out; echo err >&2; exit 3", errorsToo);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.output, "out\n");
    EXPECT_EQ(r.errors, "err\n");

    r = sh("echo out; echo err >&2"); // standard error not asked for
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, "out\n");
    EXPECT_EQ(r.errors, "");

    r = sh("echo before; kill -KILL $$");
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, -1);
    EXPECT_EQ(r.output, "before\n");

    r = runChildProcess("/no/such/program", {});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exitStatus, -1);
}

TEST(ChildProcess, LargeInputWhileTheChildWritesLargeOutputsDoesNotDeadlock) {
    // Several times what a pipe holds, echoed on both outputs while it is still being fed: the
    // child blocks on full output pipes unless they are read while its input is written.
    const std::string input = bigText(3 * 1024 * 1024);
    ChildProcessOptions options;
    options.input = input;
    options.captureErrors = true;
    options.maxOutput = 8 * 1024 * 1024;
    options.timeLimit = seconds(30);
    const auto r = sh("tee /dev/stderr", options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(r.output == input) << r.output.size();
    EXPECT_TRUE(r.errors == input) << r.errors.size();
}

TEST(ChildProcess, ChildThatClosesItsInputEarlyDoesNotEndUs) {
    // Writing the rest raises SIGPIPE, which would kill this test program were it not swallowed.
    ChildProcessOptions options;
    options.input = bigText(1024 * 1024);
    options.timeLimit = seconds(10);
    const auto r = sh("exec <&-; echo read-nothing", options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, "read-nothing\n");
}

TEST(ChildProcess, OutputBeyondTheCapIsDropped) {
    ChildProcessOptions options;
    options.maxOutput = 1000;
    options.timeLimit = seconds(20);
    const auto r = sh("head -c 2000000 /dev/zero; echo done >&2", options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output.size(), 1000u);
}

TEST(ChildProcess, StubbornChildAndItsHelpersAreKilledAndReapedAtTheLimit) {
    // The child ignores the polite signals and leaves a helper in its group holding the output open.
    ChildProcessOptions options;
    options.timeLimit = milliseconds(300);
    const auto start = steady_clock::now();
    const auto r = sh("trap '' TERM INT HUP; sleep 30 & echo $!; wait", options);
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitStatus, -1);
    ASSERT_GT(r.pid, 0);
    EXPECT_TRUE(gone(r.pid)) << "the child was left a zombie";
    const int helper = std::atoi(r.output.c_str());
    ASSERT_GT(helper, 0) << r.output;
    EXPECT_TRUE(within(seconds(60), [&] { return notRunning(helper); }));
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsAndNothingBlocked) {
    // This thread ignores SIGPIPE (as the application does) and blocks SIGUSR1; neither may carry over.
    struct sigaction ignore{}, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

    const auto r = runChildProcess("/bin/cat", {"/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);

    EXPECT_EQ(signalMasks(QByteArray::fromStdString(r.output)), "SigBlk:0 SigIgn:0 ");
}

TEST(ChildProcess, DetachedChildRunsOnWithoutUsAndIsReaped) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string report = dir.filePath(QStringLiteral("report")).toStdString();

    // This thread ignores SIGPIPE (as the application does); the player must not inherit that.
    struct sigaction ignore{}, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    // The child waits for a gate file that only appears after the call returned (or, should the call
    // wait for the child, after a watchdog gives up), then reports what it read on standard input,
    // its session and its signals.
    const std::string gate = dir.filePath(QStringLiteral("gate")).toStdString();
    std::atomic<bool> returned{false}, watchdogOpened{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1200 && !returned; ++i) std::this_thread::sleep_for(milliseconds(50));
        if (!returned) {
            watchdogOpened = true;
            QFile(QString::fromStdString(gate)).open(QIODevice::WriteOnly);
        }
    });
    const int pid = wenlow::startDetachedChildProcess(
        "/bin/sh", {"-c",
                    "until [ -e \"$1\" ]; do sleep 0.02; done; read line; read -r _ _ _ _ _ sid _ < /proc/self/stat; "
                    "{ echo \"[$line] $sid\"; cat /proc/self/status; } > \"$0\"",
                    report, gate});
    returned = true;
    watchdog.join();
    ::sigaction(SIGPIPE, &oldPipe, nullptr);

    EXPECT_FALSE(watchdogOpened) << "it waited for the child";
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(gone(pid));
    QFile(QString::fromStdString(gate)).open(QIODevice::WriteOnly);
    EXPECT_TRUE(within(seconds(60), [&] { return gone(pid); })) << "not reaped";

    QFile file(QString::fromStdString(report));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Empty standard input, a session of its own, no ignored signal.
    const QByteArray text = file.readAll();
    EXPECT_EQ(text.left(text.indexOf('\n')), "[] " + QByteArray::number(pid));
    EXPECT_EQ(signalMasks(text), "SigBlk:0 SigIgn:0 ");

    EXPECT_EQ(wenlow::startDetachedChildProcess("/no/such/program", {}), -1);
}

// A tied child reads what we send and then the end of its input as soon as we close our end: no other
// program we start (here through QProcess, which closes nothing of ours) holds it open.
TEST(ChildProcess, TiedChildReadsTheEndOfItsInputOnceWeCloseOurs) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string report = dir.filePath(QStringLiteral("report")).toStdString();
    const wenlow::TiedChildProcess child = wenlow::startTiedChildProcess(
        "/bin/sh", {"-c", "while read -r line; do echo \"$line\" >> \"$0\"; done; echo end >> \"$0\"", report});
    ASSERT_GT(child.pid, 0);
    ASSERT_GE(child.input, 0);
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("3600")});
    ASSERT_TRUE(other.waitForStarted());
    const char line[] = "one\n";
    ASSERT_EQ(::send(child.input, line, sizeof line - 1, MSG_NOSIGNAL), ssize_t(sizeof line - 1));
    ::close(child.input);
    EXPECT_TRUE(within(seconds(60), [&] { return gone(child.pid); })) << "still running, or not reaped";
    QFile file(QString::fromStdString(report));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "one\nend\n");
    other.kill();
    other.waitForFinished();

    EXPECT_EQ(wenlow::startTiedChildProcess("/no/such/program", {}).pid, -1);
}

#pragma once
// What the overlay's CPU benchmarks share: a private Xvfb (unless DISPLAY is set), xcompmgr switched
// per case, the application set up as it runs (renderer chosen before the application object, a
// throw-away settings file), and one measurement of a window sitting on screen for
// WENLOW_BENCH_SECONDS (default 30): CPU as a share of one core, frames drawn, resident memory and
// threads.

#include "platform/settings.h"
#include "shell/overlay_controller.h"
#include "shell/overlay_renderer.h"
#include "shell/x11_overlay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace wenlow::bench {

inline pid_t spawn(const std::vector<std::string> &args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int devnull = ::open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline void runEvents(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

inline int benchSeconds() {
    const int s = qEnvironmentVariableIntValue("WENLOW_BENCH_SECONDS");
    return s > 0 ? s : 30;
}

// A line of /proc/self/status as a number ("VmRSS:  68000 kB" gives 68000).
inline double procStatus(const std::string &key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
    return 0;
}

// The X server and compositor this program started (none when DISPLAY was given).
struct Servers {
    bool own = false;
    pid_t xvfb = 0;
    pid_t compositor = 0;
};
inline Servers g_servers;

// Starts or stops xcompmgr on our own server and waits until the change shows.
inline void setCompositor(bool on) {
    if (!g_servers.own) return;
    if (on && g_servers.compositor <= 0) {
        g_servers.compositor = spawn({"xcompmgr"});
    } else if (!on && g_servers.compositor > 0) {
        kill(g_servers.compositor, SIGTERM);
        waitpid(g_servers.compositor, nullptr, 0);
        g_servers.compositor = 0;
    }
    QElapsedTimer t;
    t.start();
    while (x11::compositorRunning() != on && t.elapsed() < 10000) runEvents(50);
}

// One iteration: the overlay's window on screen for the benchmark's time, nothing else happening.
inline void measureOnScreen(benchmark::State &state, OverlayController &overlay) {
    std::atomic<int> frames{0};
    QObject::connect(overlay.window(), &QQuickWindow::frameSwapped, overlay.window(), [&] { ++frames; },
                     Qt::DirectConnection);
    for (auto _ : state) {
        QElapsedTimer wall;
        wall.start();
        const double before = cpuSeconds();
        runEvents(benchSeconds() * 1000);
        const double used = cpuSeconds() - before;
        const double seconds = double(wall.elapsed()) / 1000.0;
        state.SetIterationTime(seconds);
        state.counters["cpu_percent_of_one_core"] = 100.0 * used / seconds;
        state.counters["frames_per_second"] = double(frames.load()) / seconds;
        state.counters["rss_mb"] = procStatus("VmRSS") / 1024.0;
        state.counters["threads"] = procStatus("Threads");
        state.counters["composited"] = overlay.composited() ? 1 : 0;
    }
}

// Starts a private Xvfb and points DISPLAY at it, unless DISPLAY is already set.
inline void startPrivateDisplay() {
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) return;
    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    if (pipe(fds) == 0) {
        const std::string size = qEnvironmentVariableIsSet("WENLOW_BENCH_SCREEN")
                                     ? qgetenv("WENLOW_BENCH_SCREEN").toStdString()
                                     : "1512x982";
        g_servers.xvfb =
            spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size + "x24", "-nolisten", "tcp"});
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    g_servers.own = g_servers.xvfb > 0;
}

// Stops the X server and compositor this program started.
inline void stopPrivateDisplay() {
    for (pid_t p : {g_servers.compositor, g_servers.xvfb})
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    g_servers = {};
}

// The program's main: its own Xvfb unless DISPLAY is set, the application as it runs, the benchmarks.
inline int runOverlayBenchmarks(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]).rfind("--benchmark_list_tests", 0) == 0;
    if (!listing) startPrivateDisplay();
    if (!listing) setenv("QT_QPA_PLATFORM", "xcb", 1);
    chooseQuickRenderer(); // as the application does, before the application object exists
    // Keep the user's settings untouched.
    QTemporaryDir config;
    setenv("XDG_CONFIG_HOME", config.path().toUtf8().constData(), 1);
    QApplication app(argc, argv);
    Settings settings(config.path() + QStringLiteral("/settings.json"));
    Settings::setShared(&settings);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Settings::setShared(nullptr);
    stopPrivateDisplay();
    return 0;
}

} // namespace wenlow::bench

// CPU use of the overlay while it sits on screen: collapsed with nothing moving, collapsed with the
// pulse of live sessions, and expanded over running sessions. Each case runs the real window on an
// X server for WENLOW_BENCH_SECONDS (default 30) and reports the process's CPU time as a share of
// one core. Without DISPLAY it starts its own Xvfb (with xcompmgr, as a desktop would have).
#include "model/demo_data.h"
#include "store/app_store.h"
#include "platform/settings.h"
#include "shell/overlay_controller.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QTemporaryDir>
#include <QQuickWindow>
#include <QThread>

#include <atomic>
#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace wenlow;

namespace {

pid_t spawn(const std::vector<std::string> &args) {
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

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void runEvents(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int benchSeconds() {
    const int s = qEnvironmentVariableIntValue("WENLOW_BENCH_SECONDS");
    return s > 0 ? s : 30;
}

std::vector<Session> runningSamples() {
    auto sessions = sampleSessions();
    for (auto &s : sessions) s.status = SessionStatus::running;
    return sessions;
}

enum class Scene { collapsedStill, collapsedPulse, expandedRunning };

void measure(benchmark::State &state, Scene scene) {
    AppStore store;
    if (scene != Scene::collapsedStill) store.setLiveSessions(scene == Scene::expandedRunning ? runningSamples() : sampleSessions());
    OverlayController overlay(&store);
    if (scene == Scene::expandedRunning) store.setExpanded(true);
    runEvents(1500); // let the window map and the spring settle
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
    }
}

} // namespace

BENCHMARK_CAPTURE(measure, collapsed_nothing_moving, Scene::collapsedStill)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, collapsed_live_pulse, Scene::collapsedPulse)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, expanded_running_list, Scene::expandedRunning)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    pid_t xvfb = 0, compositor = 0;
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]).rfind("--benchmark_list_tests", 0) == 0;
    if (!listing && qEnvironmentVariableIsEmpty("DISPLAY")) {
        // Xvfb picks a free display and writes its number to the pipe.
        int fds[2];
        if (pipe(fds) == 0) {
            const std::string size = qEnvironmentVariableIsSet("WENLOW_BENCH_SCREEN")
                                         ? qgetenv("WENLOW_BENCH_SCREEN").toStdString()
                                         : "1512x982";
            xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size + "x24", "-nolisten", "tcp"});
            close(fds[1]);
            std::string number;
            char c;
            while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
            close(fds[0]);
            if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
        }
        compositor = spawn({"xcompmgr"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (!listing) setenv("QT_QPA_PLATFORM", "xcb", 1);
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
    for (pid_t p : {compositor, xvfb})
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    return 0;
}

// CPU use of the assistant tab while it sits on screen with nothing to do: the expanded overlay on a
// session's detail page, once on the Metrics tab (nothing moves) and once on the assistant tab
// (the character breathes, blinks and its glow pulses), beside the collapsed overlay for
// comparison; each without and with a compositor. Each case runs the real window on an X server
// for WENLOW_BENCH_SECONDS (default 30) and reports the process's CPU time as a share of one core
// and the frames drawn. Without DISPLAY it starts its own Xvfb and starts or stops xcompmgr per case.
// Sessions are idle, so no status dot pulses; the overlay runs its ambient motion at the
// application's reduced frame rate.
#include "assistant/pill_agent_store.h"
#include "model/demo_data.h"
#include "store/app_store.h"
#include "platform/settings.h"
#include "shell/overlay_controller.h"
#include "shell/overlay_renderer.h"
#include "shell/x11_overlay.h"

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
#include <fstream>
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

std::vector<Session> idleSamples() {
    auto sessions = sampleSessions();
    for (auto &s : sessions) s.status = SessionStatus::idle;
    return sessions;
}

// A line of /proc/self/status as a number ("VmRSS:  68000 kB" gives 68000).
double procStatus(const std::string &key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
    return 0;
}

bool g_ownServer = false;
pid_t g_compositor = 0;

void waitFor(bool composited) {
    QElapsedTimer t;
    t.start();
    while (x11::compositorRunning() != composited && t.elapsed() < 10000) runEvents(50);
}

void setCompositor(bool on) {
    if (!g_ownServer) return;
    if (on && g_compositor <= 0) {
        g_compositor = spawn({"xcompmgr"});
    } else if (!on && g_compositor > 0) {
        kill(g_compositor, SIGTERM);
        waitpid(g_compositor, nullptr, 0);
        g_compositor = 0;
    }
    waitFor(on);
}

enum class Scene { collapsed, detailMetrics, pillTab };

void measure(benchmark::State &state, Scene scene, bool compositor) {
    setCompositor(compositor);
    AppStore store;
    PillAgentStore agents;
    const auto sessions = idleSamples();
    store.setLiveSessions(sessions);
    OverlayController overlay(&store, &agents);
    if (scene != Scene::collapsed) {
        store.setExpanded(true);
        store.select(QString::fromStdString(sessions[0].id));
        store.setTab(scene == Scene::pillTab ? DetailTab::pill : DetailTab::metrics);
    }
    runEvents(2500); // let the window map and the spring settle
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
        state.counters["composited"] = overlay.composited() ? 1 : 0;
    }
}

} // namespace

BENCHMARK_CAPTURE(measure, no_compositor_collapsed, Scene::collapsed, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, no_compositor_detail_metrics, Scene::detailMetrics, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, no_compositor_assistant_tab_idle, Scene::pillTab, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, collapsed, Scene::collapsed, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, detail_metrics, Scene::detailMetrics, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, assistant_tab_idle, Scene::pillTab, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    pid_t xvfb = 0;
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
        g_ownServer = xvfb > 0;
    }
    if (!listing) setenv("QT_QPA_PLATFORM", "xcb", 1);
    // The assistant tab's recorder and conversation in demo mode: no microphone, no Claude Code.
    setenv("WENLOW_MOCK", "1", 1);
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
    for (pid_t p : {g_compositor, xvfb})
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
    return 0;
}

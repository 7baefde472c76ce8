// CPU use of the overlay while it sits on screen: collapsed with nothing moving, collapsed and
// expanded with three idle sessions listed (only the pulse ring moves), collapsed with the pulse of
// running sessions, and expanded over six running sessions, each with and without a compositor. Each case runs the real window on an X server for WENLOW_BENCH_SECONDS (default 30)
// and reports the process's CPU time as a share of one core, the frames drawn, the resident memory
// and the threads. Without DISPLAY it starts its own Xvfb and starts or stops xcompmgr per case
// (with DISPLAY set the compositor is whatever runs there). The renderer is chosen as the
// application chooses it (software scene graph without hardware OpenGL); QT_QUICK_BACKEND or
// QSG_RHI_BACKEND override it.
#include "overlay_bench_support.h"

#include "model/demo_data.h"
#include "store/app_store.h"

using namespace wenlow;
using namespace wenlow::bench;

namespace {

std::vector<Session> runningSamples() {
    auto sessions = sampleSessions();
    for (auto &s : sessions) s.status = SessionStatus::running;
    return sessions;
}

std::vector<Session> idleThree() {
    auto sessions = sampleSessions();
    sessions.resize(3);
    for (auto &s : sessions) s.status = SessionStatus::idle;
    return sessions;
}

enum class Scene { collapsedStill, collapsedIdle, expandedIdle, collapsedPulse, expandedRunning };

void measure(benchmark::State &state, Scene scene, bool compositor) {
    setCompositor(compositor);
    AppStore store;
    if (scene == Scene::collapsedIdle || scene == Scene::expandedIdle) store.setLiveSessions(idleThree());
    else if (scene != Scene::collapsedStill) store.setLiveSessions(runningSamples());
    OverlayController overlay(&store);
    if (scene == Scene::expandedRunning || scene == Scene::expandedIdle) store.setExpanded(true);
    runEvents(1500); // let the window map and the spring settle
    measureOnScreen(state, overlay);
}

} // namespace

BENCHMARK_CAPTURE(measure, collapsed_nothing_moving, Scene::collapsedStill, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, collapsed_three_idle, Scene::collapsedIdle, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, expanded_three_idle, Scene::expandedIdle, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, collapsed_six_running, Scene::collapsedPulse, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, expanded_six_running, Scene::expandedRunning, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, no_compositor_collapsed_nothing_moving, Scene::collapsedStill, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, no_compositor_collapsed_three_idle, Scene::collapsedIdle, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, no_compositor_expanded_three_idle, Scene::expandedIdle, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, no_compositor_collapsed_six_running, Scene::collapsedPulse, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, no_compositor_expanded_six_running, Scene::expandedRunning, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char **argv) { return runOverlayBenchmarks(argc, argv); }

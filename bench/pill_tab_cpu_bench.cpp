// CPU use of the assistant tab while it sits on screen with nothing to do: the expanded overlay on a
// session's detail page, once on the Metrics tab (nothing moves) and once on the assistant tab
// (the character breathes, blinks and its glow pulses), beside the collapsed overlay for
// comparison; each without and with a compositor. Each case runs the real window on an X server
// for WENLOW_BENCH_SECONDS (default 30) and reports the process's CPU time as a share of one core
// and the frames drawn. Without DISPLAY it starts its own Xvfb and starts or stops xcompmgr per case.
// Sessions are idle, so no status dot pulses; the overlay runs its ambient motion at the
// application's reduced frame rate.
#include "overlay_bench_support.h"

#include "assistant/pill_agent_store.h"
#include "model/demo_data.h"
#include "store/app_store.h"

using namespace wenlow;
using namespace wenlow::bench;

namespace {

std::vector<Session> idleSamples() {
    auto sessions = sampleSessions();
    for (auto &s : sessions) s.status = SessionStatus::idle;
    return sessions;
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
    measureOnScreen(state, overlay);
}

} // namespace

BENCHMARK_CAPTURE(measure, no_compositor_collapsed, Scene::collapsed, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, no_compositor_detail_metrics, Scene::detailMetrics, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, no_compositor_assistant_tab_idle, Scene::pillTab, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, collapsed, Scene::collapsed, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, detail_metrics, Scene::detailMetrics, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(measure, assistant_tab_idle, Scene::pillTab, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char **argv) {
    // The assistant tab's recorder and conversation in demo mode: no microphone, no Claude Code.
    setenv("WENLOW_MOCK", "1", 1);
    return runOverlayBenchmarks(argc, argv);
}

// One session-monitor pass over 20 live Claude Code sessions whose transcripts did not grow since
// the previous pass: choosing each transcript, the incremental read that finds nothing new,
// building the sessions, ordering them and rewriting the snapshot file. The process scan is
// measured on its own (process_scan_bench).
#include "monitoring/claude_session_source.h"
#include "monitoring/session_monitor.h"
#include "monitoring/snapshot.h"
#include "platform/paths.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

using namespace wenlow;

constexpr int kSessions = 20;

struct Fixture {
    QTemporaryDir home;
    std::vector<LiveProcess> processes;
    SessionMonitor::SourceMap sources;

    Fixture() {
        paths::setHomeDirOverride(home.path());
        const QString sample = QStringLiteral(WENLOW_SOURCE_DIR "/tests/monitoring/data/claude-print-session.jsonl");
        for (int i = 0; i < kSessions; ++i) {
            const std::string cwd = "/home/me/src/project-" + std::to_string(i);
            const QString folder =
                home.path() + "/.claude/projects/" + QString::fromStdString(ClaudeSessionSource::projectDirectoryName(cwd));
            QDir().mkpath(folder);
            const QString id = QStringLiteral("session-%1").arg(i);
            QFile::copy(sample, folder + "/" + id + ".jsonl");
            // Half the processes are named by the hook's session map, half found as the newest transcript.
            if (i % 2 == 0) {
                QDir().mkpath(home.path() + "/.wenlow/session-map");
                QFile map(home.path() + QStringLiteral("/.wenlow/session-map/claude-%1.json").arg(1000 + i));
                map.open(QIODevice::WriteOnly);
                map.write(QStringLiteral("{\"session_id\": \"%1\", \"cwd\": \"%2\", \"ts\": 1.0}")
                              .arg(id, QString::fromStdString(cwd))
                              .toUtf8());
            }
            processes.push_back({1000 + i, AgentKind::claude, cwd});
        }
        sources[AgentKind::claude] = std::make_shared<ClaudeSessionSource>();
    }
    ~Fixture() { paths::setHomeDirOverride({}); }
};

void BM_MonitorPassUnchanged(benchmark::State &state) {
    Fixture f;
    const std::string root = SessionMonitor::assistantWorkspaceRoot();
    // The first pass reads every transcript; the measured ones find nothing new.
    SessionMonitor::collectSessions(f.processes, f.sources, 5.4, PriceTable{}, root);
    std::size_t count = 0;
    for (auto _ : state) {
        std::vector<Session> sessions = SessionMonitor::collectSessions(f.processes, f.sources, 5.4, PriceTable{}, root);
        writeSessionsSnapshot(sessions);
        count = sessions.size();
        benchmark::DoNotOptimize(sessions);
    }
    state.counters["sessions"] = double(count);
}
BENCHMARK(BM_MonitorPassUnchanged)->Unit(benchmark::kMicrosecond);

void BM_MonitorPassUnchangedWithoutSnapshot(benchmark::State &state) {
    Fixture f;
    const std::string root = SessionMonitor::assistantWorkspaceRoot();
    SessionMonitor::collectSessions(f.processes, f.sources, 5.4, PriceTable{}, root);
    for (auto _ : state) {
        std::vector<Session> sessions = SessionMonitor::collectSessions(f.processes, f.sources, 5.4, PriceTable{}, root);
        benchmark::DoNotOptimize(sessions);
    }
}
BENCHMARK(BM_MonitorPassUnchangedWithoutSnapshot)->Unit(benchmark::kMicrosecond);

// The snapshot's JSON text alone, without the file system.
void BM_SnapshotBytes(benchmark::State &state) {
    Fixture f;
    const std::vector<Session> sessions =
        SessionMonitor::collectSessions(f.processes, f.sources, 5.4, PriceTable{}, SessionMonitor::assistantWorkspaceRoot());
    const TimePoint now = std::chrono::system_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(sessionsSnapshotBytes(sessions, now));
}
BENCHMARK(BM_SnapshotBytes)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv); // translation lookups in the labels
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
